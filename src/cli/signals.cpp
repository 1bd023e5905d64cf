#include "cli/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace velquist::cli {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The job's own way out: its threads unwind from their next chunk or wait, then it
// removes what it wrote ahead. Well under this even on a loaded machine.
constexpr std::chrono::seconds grace{5};
// After a second signal, the clean-up under way still gets this much.
constexpr std::chrono::seconds after_second{1};
// A thread may enter a waiting call after it was woken: the stop is asked again this
// often, which wakes it again.
constexpr std::chrono::milliseconds wake_interval{50};

// Made once and never destroyed: the signal thread may use it while the program exits.
struct State {
    native::Stop_request stop;
    std::mutex mutex;  // over signal_number, and held by whoever ends the program
    int signal_number = 0;
    sigset_t signals{};
    std::FILE* out = nullptr;
    int progress_fd = -1;
    const char* progress_end = "";
};

State& state() {
    static State* const made = new State;
    return *made;
}

// Under the state's mutex, which is never released: the process ends here.
[[noreturn]] void end_by(int signal_number, bool progress_left) {
    State& s = state();
    if (progress_left && s.progress_fd >= 0) {
        const ssize_t ignored = ::write(s.progress_fd, s.progress_end, std::strlen(s.progress_end));
        static_cast<void>(ignored);
    }
    // A job blocked in a write to it holds the stream: its lines cannot go out anyway.
    if (s.out != nullptr && ::ftrylockfile(s.out) == 0) {
        ::fflush_unlocked(s.out);
        ::funlockfile(s.out);
    }
    ::signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    // Delivered at once, with its default action, to the thread that unblocks it.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    static_cast<void>(std::raise(signal_number));
    std::_Exit(128 + signal_number);
}

void take_signals() {
    State& s = state();
    int first = 0;
    if (::sigwait(&s.signals, &first) != 0) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock{s.mutex};
        s.signal_number = first;
    }
    Clock::time_point deadline = Clock::now() + grace;
    bool second_seen = false;
    while (Clock::now() < deadline) {
        s.stop.request();
        const auto wait_ns = std::chrono::nanoseconds{wake_interval}.count();
        const timespec wait{0, static_cast<long>(wait_ns)};
        if (::sigtimedwait(&s.signals, nullptr, &wait) > 0 && !second_seen) {
            second_seen = true;
            deadline = std::min(deadline, Clock::now() + after_second);
        }
    }
    s.mutex.lock();
    end_by(first, true);
}

}  // namespace

void stop_on_signals(std::FILE* out, int progress_fd, const char* progress_end) {
    State& s = state();
    s.out = out;
    s.progress_fd = progress_fd;
    s.progress_end = progress_end;
    sigemptyset(&s.signals);
    for (const int signal_number : stop_signals) {
        struct sigaction previous {};
        // A signal the parent had ignored stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaddset(&s.signals, signal_number);
        }
    }
    if (sigisemptyset(&s.signals) != 0) {
        return;
    }
    // Blocked here, so in every thread started from here on: only sigwait takes them.
    ::pthread_sigmask(SIG_BLOCK, &s.signals, nullptr);
    try {
        std::thread{take_signals}.detach();
    } catch (const std::system_error&) {
        // No thread to take them: they keep their default action, and end the job at once.
        ::pthread_sigmask(SIG_UNBLOCK, &s.signals, nullptr);
    }
}

native::Stop_request& stop_requested() { return state().stop; }

void end_by_stop_signal() {
    State& s = state();
    s.mutex.lock();
    if (s.signal_number == 0) {
        s.mutex.unlock();
        return;
    }
    end_by(s.signal_number, false);
}

}  // namespace velquist::cli
