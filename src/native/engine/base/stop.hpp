// Asking a running job to stop, from any thread, and the places where the job notices
// it: before each entry, in the consumer's wait for its next result, in a worker's wait
// for room, and between the chunks of a hash or a copy. A thread blocked in a call
// (an open of a named pipe, a read that nothing answers) is woken by whoever asks, with
// a signal that makes that call fail with EINTR; the job then unwinds as a failure
// would, removing what it wrote ahead.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "native/mirror/interrupt.hpp"

namespace velquist::native {

namespace engine {
class Active_stop;
class Stop_wake;
}

class Stop_request {
public:
    Stop_request() = default;
    Stop_request(const Stop_request&) = delete;
    Stop_request& operator=(const Stop_request&) = delete;

    bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }
    // Sets the request, wakes every wait that registered with it, and wakes every other
    // thread of the process out of a call that waits (a named pipe's open, a read that
    // nothing answers), which then fails with EINTR. Asked again, wakes them again: a
    // thread may have entered such a call since.
    void request() noexcept;

private:
    friend class engine::Active_stop;
    friend class engine::Stop_wake;
    std::atomic<bool> requested_{false};
    std::mutex mutex_;  // over wakes_, and held while they are called
    std::vector<const std::function<void()>*> wakes_;
};

namespace engine {

// Thrown where the job gives up because it was asked to stop: the mirrors' own, so that
// a read or a copy that they give up unwinds the job as the engine's waits do.
using Stop_requested = mirror::Interrupted;

// For the job's duration, the stop that the waits and chunk loops below answer to (they
// are handed no options), and the flag the mirrors' long calls watch. Not nested: one
// job runs at a time in a process.
class Active_stop {
public:
    explicit Active_stop(Stop_request* stop) noexcept;
    ~Active_stop();
    Active_stop(const Active_stop&) = delete;
    Active_stop& operator=(const Active_stop&) = delete;
};

// Throws Stop_requested when the running job was asked to stop.
void stop_if_requested();

// While it lives, wake() is called (from the thread that asks) when the running job is
// asked to stop; a wait on a condition checks requested() with its own predicate.
class Stop_wake {
public:
    explicit Stop_wake(std::function<void()> wake);
    ~Stop_wake();
    Stop_wake(const Stop_wake&) = delete;
    Stop_wake& operator=(const Stop_wake&) = delete;

    bool requested() const noexcept { return stop_ != nullptr && stop_->requested(); }

private:
    Stop_request* stop_;
    std::function<void()> wake_;
};

}  // namespace engine
}  // namespace velquist::native
