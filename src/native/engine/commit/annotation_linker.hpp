// A second committer: while the consumer links a pair's image onto its final name,
// this thread links the pair's annotation onto its own, in the other destination
// directory. Each link takes only its directory's lock, so the two overlap; with one
// thread they ran one after the other, and they were most of that thread's work on
// small files. In the same way, at the pair's turn, it stats the source annotation
// while the consumer stats the source image, to confirm what was read ahead
// (read/stamp.hpp): the two path lookups overlap instead of following each other.
//
// The ordering rule, kept by the consumer, which alone calls start() and finish():
// it hands over one annotation at a time, at its pair's turn (every earlier pair is
// at its final names), and takes the answer before the pair is reported or the next
// one is looked at. So at most one pair is ever partly in place, and it is the one
// being committed. Both links go only onto names that hold nothing (a link never
// replaces an entry), so either can be undone exactly by taking the name away again.
//
// The two threads hand over through atomics and spin for a while before sleeping: a
// pair takes tens of microseconds, about what a sleep and a wake-up would add. The
// thread is started only where the run has three cores or more: on fewer, its spin
// and the consumer's wait for it take the core that a worker needs, and the consumer
// links both copies itself (set A on 2 cores, medians of 5 runs: 1.16 s with the
// thread, 0.71 s without).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <optional>
#include <string>

#include "native/engine/destination/destination.hpp"
#include "native/engine/read/stamp.hpp"

namespace velquist::native::engine {

// How a file with no name (O_TMPFILE) is given one here: by its descriptor (linkat
// with AT_EMPTY_PATH, which takes the capability to look files up by descriptor),
// through its link in /proc/self/fd, or not at all (copies are then written under
// names of their own).
enum class Naming : unsigned char { none, by_descriptor, through_proc };

// How files with no name are named in the directory held by directory_fd, found
// without making anything: a link onto "." is refused as a name taken (EEXIST) only
// once the file to be linked was found.
Naming naming_in(int directory_fd) noexcept;

// The file with no name held by fd given the name place, as naming says; false, errno
// set and nothing changed, where place holds anything or the link fails.
bool give_name(int fd, Naming naming, const Place& place) noexcept;

// A copy waiting for its final name: the file with no name held by unnamed, named as
// naming says, or, where unnamed is -1, the file at temporary.
struct Waiting_copy {
    const Place& temporary;
    int unnamed;
    Naming naming;
};

// The copy linked onto to, a name that holds nothing, without the lock over the whole
// file system that a rename between directories takes. A copy at its temporary name
// stays there as well, a second name, for the caller to remove once the pair is in
// place. False, with nothing changed, where to holds anything (a link never replaces
// an entry) or the link fails.
bool link_in(const Waiting_copy& from, const Place& to) noexcept;

// Whether the linker gets a thread of its own, where the run may use cores cores (0:
// not known, as many as it takes).
bool linker_thread_pays(unsigned cores);

class Annotation_linker {
public:
    // Without its thread (not wanted, or none could start), start() does the work
    // itself and finish() only gives the answer.
    explicit Annotation_linker(bool with_thread);
    ~Annotation_linker();
    Annotation_linker(const Annotation_linker&) = delete;
    Annotation_linker& operator=(const Annotation_linker&) = delete;

    // Links from onto to, a name expected to hold nothing, as link_in does: on the
    // linker's thread. from and to must live until finish() returns.
    void start(const Waiting_copy& from, const Place& to) noexcept;
    // Waits for the link started last: true when the copy is at to (and still at its
    // temporary name, where it had one), false when nothing was changed.
    bool finish() noexcept;

    // What path leads to now, as stamp_at finds it: on the linker's thread. path must
    // live until finish_stamp() returns. Only between one finish and the next start.
    void start_stamp(const std::string& path) noexcept;
    // Waits for the stamp started last.
    std::optional<Stamp> finish_stamp() noexcept;

private:
    enum class Job : unsigned char { link, stamp };

    void post(Job job) noexcept;
    void wait_for_done() noexcept;
    void work() noexcept;

    // The job posted last and its answer: written by the consumer before it posts,
    // the answer by the thread before it marks the job done.
    Job job_ = Job::link;
    const Waiting_copy* from_ = nullptr;
    const Place* to_ = nullptr;
    bool linked_ = false;
    const std::string* stamp_path_ = nullptr;
    std::optional<Stamp> stamp_;
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable posted_signal_;
    bool sleeping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace velquist::native::engine
