/*
 * Runs one small job at a time, a hard link or a stamp of a path, on a helper thread while the
 * calling thread goes on with its own work. A start call leaves pointers to its arguments in plain
 * members and post() raises posted_; work() sees the count move, does the job, stores the answer
 * and raises done_ to match, which the finish call waits for. The two counters order access to the
 * plain members, so each start needs its finish before the next start. With no thread, the start
 * calls do the job themselves and the counters stay at zero.
 */
#include "native/engine/commit/annotation_linker.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

namespace velquist::native::engine {

namespace {

// The wait before a sleep, measured by the clock: what one pause costs varies from
// a few nanoseconds to tens (in a virtual machine), so a count of them does not say
// how long a spin lasts.
constexpr std::chrono::microseconds spin_before_sleep{50};
constexpr int spins_before_yield = 2000;
// Pauses between looks at the clock.
constexpr int spins_per_look = 32;

// The link in /proc/self/fd that leads to the file a descriptor holds.
struct Proc_link {
    explicit Proc_link(int fd) noexcept {
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    // Room enough for any descriptor: 14 characters of prefix, at most 11 for an int with its
    // sign, and the terminating null make 26.
    char path[32]{};
};

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

bool linker_thread_pays(unsigned cores) { return cores == 0 || cores >= 3; }

Annotation_linker::Annotation_linker(bool with_thread) {
    if (!with_thread) {
        return;
    }
    try {
        thread_ = std::thread{[this] { work(); }};
    } catch (const std::exception&) {
        // No thread: the consumer links the annotation itself.
    }
}

Annotation_linker::~Annotation_linker() {
    if (!thread_.joinable()) {
        return;
    }
    {
        // Set under the mutex so that the thread cannot test its wait condition, miss quit_, and
        // then sleep through the notification.
        const std::lock_guard lock{mutex_};
        quit_.store(true);
    }
    posted_signal_.notify_one();
    thread_.join();
}

Naming naming_in(int directory_fd) noexcept {
    if (::linkat(directory_fd, "", directory_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST) {
        return Naming::by_descriptor;
    }
    if (::linkat(AT_FDCWD, Proc_link{directory_fd}.path, directory_fd, ".", AT_SYMLINK_FOLLOW) !=
            0 &&
        errno == EEXIST) {
        return Naming::through_proc;
    }
    return Naming::none;
}

bool give_name(int fd, Naming naming, const Place& place) noexcept {
    switch (naming) {
        case Naming::by_descriptor:
            return ::linkat(fd, "", place.directory, place.name.c_str(), AT_EMPTY_PATH) == 0;
        // AT_SYMLINK_FOLLOW makes the link lead to the open file; without it linkat would try to
        // link the symbolic link in /proc itself.
        case Naming::through_proc:
            return ::linkat(AT_FDCWD, Proc_link{fd}.path, place.directory, place.name.c_str(),
                            AT_SYMLINK_FOLLOW) == 0;
        case Naming::none:
            break;
    }
    // No call was made to set errno, so it is set here for callers that read it after false.
    errno = EINVAL;
    return false;
}

bool link_in(const Waiting_copy& from, const Place& to) noexcept {
    if (from.unnamed >= 0) {
        return give_name(from.unnamed, from.naming, to);
    }
    return ::linkat(from.temporary.directory, from.temporary.name.c_str(), to.directory,
                    to.name.c_str(), 0) == 0;
}

void Annotation_linker::start(const Waiting_copy& from, const Place& to) noexcept {
    from_ = &from;
    to_ = &to;
    if (!thread_.joinable()) {
        linked_ = link_in(from, to);
        return;
    }
    post(Job::link);
}

bool Annotation_linker::finish() noexcept {
    wait_for_done();
    return linked_;
}

void Annotation_linker::start_stamp(const std::string& path) noexcept {
    stamp_path_ = &path;
    if (!thread_.joinable()) {
        stamp_ = stamp_at(path);
        return;
    }
    post(Job::stamp);
}

std::optional<Stamp> Annotation_linker::finish_stamp() noexcept {
    wait_for_done();
    return stamp_;
}

void Annotation_linker::post(Job job) noexcept {
    job_ = job;
    bool wake = false;
    {
        // With the count raised under the mutex, a thread about to sleep either sees it in its
        // wait condition or has already set sleeping_, which is read here. A thread still spinning
        // needs no notification.
        const std::lock_guard lock{mutex_};
        posted_.store(posted_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        wake = sleeping_;
    }
    if (wake) {
        posted_signal_.notify_one();
    }
}

void Annotation_linker::wait_for_done() noexcept {
    if (!thread_.joinable()) {
        return;
    }
    // Relaxed is enough, as the thread that waits is the one that posted.
    const std::uint64_t posted = posted_.load(std::memory_order_relaxed);
    for (int spin = 0; done_.load(std::memory_order_acquire) != posted; ++spin) {
        if (spin < spins_before_yield) {
            pause();
        } else {
            std::this_thread::yield();
        }
    }
}

void Annotation_linker::work() noexcept {
    std::uint64_t handled = 0;
    for (;;) {
        const auto sleep_at = std::chrono::steady_clock::now() + spin_before_sleep;
        // Counting from 1 puts the first look at the clock after 32 pauses, not at once. quit_ is
        // not looked at while spinning: the wait below finds it.
        for (int spin = 1; posted_.load(std::memory_order_acquire) == handled; ++spin) {
            pause();
            if (spin % spins_per_look == 0 && std::chrono::steady_clock::now() >= sleep_at) {
                break;
            }
        }
        if (posted_.load(std::memory_order_acquire) == handled) {
            std::unique_lock lock{mutex_};
            sleeping_ = true;
            posted_signal_.wait(lock, [this, handled] {
                return quit_.load() || posted_.load(std::memory_order_acquire) != handled;
            });
            sleeping_ = false;
            // A job posted before quitting is still done, since the count is tested here rather
            // than quit_.
            if (posted_.load(std::memory_order_acquire) == handled) {
                return;  // asked to quit, with nothing posted
            }
        }
        ++handled;
        if (job_ == Job::stamp) {
            stamp_ = stamp_at(*stamp_path_);
        } else {
            linked_ = link_in(*from_, *to_);
        }
        // The release store publishes linked_ or stamp_ to the acquire load in wait_for_done().
        // For the first job, posted_ goes from 0 to 1, handled follows to 1, and storing 1 here
        // ends the wait.
        done_.store(handled, std::memory_order_release);
    }
}

}  // namespace velquist::native::engine
