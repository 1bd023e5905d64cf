// The bytes of copies written ahead and not yet renamed into place. Temporaries take
// room on the destination's file system before the module would have used it, so
// their total is bounded, whatever the window: a worker over the budget leaves the
// copy to the consumer. Workers reserve and the consumer releases, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace velquist::native::engine {

class Write_ahead_budget {
public:
    static constexpr std::uint64_t default_limit = std::uint64_t{256} << 20;

    explicit Write_ahead_budget(std::uint64_t limit = default_limit) : limit_{limit} {}

    // True when bytes more fit; the first copy in flight always fits, however large.
    bool reserve(std::uint64_t bytes) {
        std::uint64_t in_flight = in_flight_.load();
        do {
            if (in_flight != 0 && in_flight + bytes > limit_) {
                return false;
            }
        } while (!in_flight_.compare_exchange_weak(in_flight, in_flight + bytes));
        return true;
    }
    void release(std::uint64_t bytes) { in_flight_.fetch_sub(bytes); }

    std::uint64_t in_flight() const { return in_flight_.load(); }
    std::uint64_t limit() const { return limit_; }

private:
    std::uint64_t limit_;
    std::atomic<std::uint64_t> in_flight_{0};
};

}  // namespace velquist::native::engine
