/*
 * Publishes one stop request process-wide, which running code polls to throw Stop_requested, or
 * hooks with a wake that request() calls.
 */
#include "native/engine/stop.hpp"

#include <algorithm>

namespace velquist::native {

namespace {

std::atomic<Stop_request*> active{nullptr};

}  // namespace

void Stop_request::request() noexcept {
    // Set before the lock is taken, so a wake registered too late to be called finds requested()
    // already true.
    requested_.store(true, std::memory_order_release);
    const std::lock_guard<std::mutex> lock{mutex_};
    for (const std::function<void()>* wake : wakes_) {
        (*wake)();
    }
}

namespace engine {

Active_stop::Active_stop(Stop_request* stop) noexcept { active.store(stop); }

Active_stop::~Active_stop() { active.store(nullptr); }

void stop_if_requested() {
    const Stop_request* stop = active.load(std::memory_order_relaxed);
    if (stop != nullptr && stop->requested()) {
        throw Stop_requested{};
    }
}

Stop_wake::Stop_wake(std::function<void()> wake) : stop_{active.load()}, wake_{std::move(wake)} {
    if (stop_ != nullptr) {
        const std::lock_guard<std::mutex> lock{stop_->mutex_};
        stop_->wakes_.push_back(&wake_);
    }
}

Stop_wake::~Stop_wake() {
    if (stop_ != nullptr) {
        // Waits out a request() that is going through the wakes, so wake_ is not called once it is
        // destroyed.
        const std::lock_guard<std::mutex> lock{stop_->mutex_};
        auto& wakes = stop_->wakes_;
        wakes.erase(std::remove(wakes.begin(), wakes.end(), &wake_), wakes.end());
    }
}

}  // namespace engine
}  // namespace velquist::native
