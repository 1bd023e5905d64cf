#include "native/engine/commit/retired_files.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace velquist::native::engine {

// A quarter of the descriptor limit at most: the workers' files, the pinned
// directories and the interpreter-free rest of the run keep the remainder.
std::size_t retired_held_limit() {
    constexpr std::size_t most = 512;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return most;
    }
    return std::clamp<std::size_t>(limit.rlim_cur / 4, 1, most);
}

namespace {

constexpr std::size_t wake_every = 8;

}  // namespace

Retired_files::Retired_files(unsigned threads, unsigned freeing_threads)
    : limit_{retired_held_limit()}, freeing_threads_{freeing_threads} {
    try {
        for (unsigned k = 0; k < threads; ++k) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::exception&) {
        // With fewer threads, or none, the work is done where it is handed over.
    }
    threaded_ = !threads_.empty();
}

void Retired_files::start_freeing_threads() noexcept {
    if (freeing_started_) {
        return;
    }
    freeing_started_ = true;
    try {
        while (threads_.size() < freeing_threads_) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::exception&) {
        // The threads already there free the files.
    }
}

Retired_files::~Retired_files() {
    {
        const std::lock_guard lock{mutex_};
        closing_ = true;
    }
    has_work_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    for (Work& work : queue_) {
        finish(work);
    }
}

void Retired_files::free_later(Descriptor file) noexcept {
    hand_over(Work{std::move(file), -1, {}});
}

void Retired_files::remove_name(int directory, const std::string& name) noexcept {
    try {
        hand_over(Work{Descriptor{}, directory, name});
    } catch (const std::exception&) {
        ::unlinkat(directory, name.c_str(), 0);
    }
}

void Retired_files::hand_over(Work&& work) noexcept {
    if (threaded_) {
        bool wake = false;
        try {
            std::unique_lock lock{mutex_};
            if (queue_.size() >= limit_ && idle_ > waking_) {
                // Full while every thread sleeps: one takes it over before this waits.
                ++waking_;
                has_work_.notify_one();
            }
            has_room_.wait(lock, [this] { return queue_.size() < limit_; });
            const bool frees = work.file.held();
            if (frees) {
                start_freeing_threads();
            }
            queue_.push_back(std::move(work));
            // A thread that is awake, or woken already, takes what is queued before
            // it waits again. A file to free wakes one when none is, since a copy may
            // wait for its room; names to remove wait until a few are queued (all of
            // them are taken when the queue drains, in wait_until_freed() or at the
            // end), and then one more is woken for every few queued, rather than one
            // wake-up (a system call on the committing thread) for each.
            const std::size_t batch = std::min(wake_every, limit_);
            wake = idle_ > waking_ &&
                   ((frees && idle_ == threads_.size()) || queue_.size() % batch == 0);
            waking_ += wake ? 1 : 0;
        } catch (const std::exception&) {
            finish(work);
            return;
        }
        if (wake) {
            has_work_.notify_one();
        }
        return;
    }
    finish(work);
}

void Retired_files::finish(Work& work) noexcept {
    if (work.file.held()) {
        work.file.close();
    } else {
        ::unlinkat(work.directory, work.name.c_str(), 0);
    }
}

void Retired_files::wait_until_freed() noexcept {
    std::unique_lock lock{mutex_};
    if (!queue_.empty()) {
        // Names queued short of a batch may have woken no thread.
        has_work_.notify_all();
    }
    drained_.wait(lock, [this] { return queue_.empty() && closing_now_ == 0; });
}

std::uint64_t Retired_files::closed() noexcept {
    const std::lock_guard lock{mutex_};
    return closed_;
}

void Retired_files::work() noexcept {
    std::unique_lock lock{mutex_};
    for (;;) {
        if (queue_.empty() && !closing_) {
            ++idle_;
            has_work_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            --idle_;
            waking_ -= waking_ > 0 ? 1 : 0;
        }
        if (queue_.empty()) {
            return;
        }
        Work work = std::move(queue_.front());
        queue_.pop_front();
        ++closing_now_;
        lock.unlock();
        has_room_.notify_one();
        const bool closes = work.file.held();
        finish(work);
        lock.lock();
        closed_ += closes ? 1 : 0;
        if (--closing_now_ == 0 && queue_.empty()) {
            drained_.notify_all();
        }
    }
}

}  // namespace velquist::native::engine
