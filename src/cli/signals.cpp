#include "cli/signals.hpp"

#include <unistd.h>

#include <csignal>

#include "cli/progress.hpp"

namespace velquist::cli {

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Stopping takes an entry's copy and the removal of the temporaries: well under this.
constexpr unsigned grace_seconds = 2;

// Touched by the handlers, so lock-free: the only atomics a handler may use.
std::atomic<bool> stop{false};
std::atomic<int> stop_signal{0};
int wipe_fd = -1;  // set before any handler is installed

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void wipe_line() {
    if (wipe_fd >= 0) {
        // ^C's echo goes with the line.
        const ssize_t ignored = ::write(wipe_fd, line_wipe, sizeof line_wipe - 1);
        static_cast<void>(ignored);
    }
}

// Only async-signal-safe calls in the handlers.

// Ends the program by the signal that asked to stop (by this one if none did): the
// signal, raised with its default action, is delivered once no handler runs.
extern "C" void end_now(int signal_number) {
    wipe_line();
    const int stopping = stop_signal.load();
    const int ending = stopping != 0 ? stopping : signal_number;
    ::signal(ending, SIG_DFL);
    static_cast<void>(std::raise(ending));
}

struct sigaction action_of(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // Calls under way go on as if there were no handler: a copy is not cut short.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : stop_signals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    sigaddset(&action.sa_mask, SIGALRM);
    return action;
}

void handle_with(void (*handler)(int)) {
    const struct sigaction action = action_of(handler);
    for (const int signal_number : stop_signals) {
        struct sigaction previous {};
        // A signal the parent had ignored stays ignored.
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            ::sigaction(signal_number, &action, nullptr);
        }
    }
}

extern "C" void ask_to_stop(int signal_number) {
    int none = 0;
    stop_signal.compare_exchange_strong(none, signal_number);
    stop.store(true);
    handle_with(end_now);
    const struct sigaction on_alarm = action_of(end_now);
    ::sigaction(SIGALRM, &on_alarm, nullptr);
    ::alarm(grace_seconds);
}

}  // namespace

void stop_on_signals(int progress_fd) {
    wipe_fd = progress_fd;
    handle_with(ask_to_stop);
}

const std::atomic<bool>& stop_requested() { return stop; }

void end_by_stop_signal() {
    const int signal_number = stop_signal.load();
    if (signal_number == 0) {
        return;
    }
    end_now(signal_number);
}

}  // namespace velquist::cli
