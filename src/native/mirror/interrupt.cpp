/*
 * Holds the watched flag as one process-wide pointer, which check_interrupt polls.
 */
#include "native/mirror/interrupt.hpp"

namespace velquist::native::mirror {

namespace {

std::atomic<const std::atomic<bool>*> watched{nullptr};

}  // namespace

void watch_interrupt(const std::atomic<bool>* flag) noexcept { watched.store(flag); }

void check_interrupt() {
    // Loaded once, so a watch cleared after the null test cannot make the read below dereference
    // null.
    const std::atomic<bool>* flag = watched.load(std::memory_order_relaxed);
    if (flag != nullptr && flag->load(std::memory_order_acquire)) {
        throw Interrupted{};
    }
}

}  // namespace velquist::native::mirror
