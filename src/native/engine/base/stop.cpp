#include "native/engine/base/stop.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace velquist::native {

namespace {

std::atomic<Stop_request*> active{nullptr};

// The signal that wakes a thread out of a waiting call: its handler does nothing and,
// installed without SA_RESTART, makes that call fail with EINTR. Installed only once a
// stop is asked: before, the signal keeps its default action.
int wake_signal() { return SIGRTMIN; }

extern "C" void on_wake(int /*signal_number*/) {}

void install_wake_handler() {
    struct sigaction action {};
    action.sa_handler = on_wake;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    ::sigaction(wake_signal(), &action, nullptr);
}

// Every thread but the caller's, as the kernel lists them.
void wake_other_threads() {
    const pid_t process = ::getpid();
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        const auto thread = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (thread > 0 && thread != self) {
            ::syscall(SYS_tgkill, process, thread, wake_signal());
        }
    }
    ::closedir(tasks);
}

}  // namespace

void Stop_request::request() noexcept {
    requested_.store(true, std::memory_order_release);
    {
        const std::lock_guard<std::mutex> lock{mutex_};
        for (const std::function<void()>* wake : wakes_) {
            (*wake)();
        }
    }
    install_wake_handler();
    wake_other_threads();
}

namespace engine {

Active_stop::Active_stop(Stop_request* stop) noexcept {
    active.store(stop);
    mirror::watch_interrupt(stop != nullptr ? &stop->requested_ : nullptr);
}

Active_stop::~Active_stop() {
    mirror::watch_interrupt(nullptr);
    active.store(nullptr);
}

void stop_if_requested() { mirror::check_interrupt(); }

Stop_wake::Stop_wake(std::function<void()> wake) : stop_{active.load()}, wake_{std::move(wake)} {
    if (stop_ != nullptr) {
        const std::lock_guard<std::mutex> lock{stop_->mutex_};
        stop_->wakes_.push_back(&wake_);
    }
}

Stop_wake::~Stop_wake() {
    if (stop_ != nullptr) {
        const std::lock_guard<std::mutex> lock{stop_->mutex_};
        auto& wakes = stop_->wakes_;
        wakes.erase(std::remove(wakes.begin(), wakes.end(), &wake_), wakes.end());
    }
}

}  // namespace engine
}  // namespace velquist::native
