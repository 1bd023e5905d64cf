// A second committer: while the consumer links a pair's image onto its final name,
// this thread links the pair's annotation onto its own, in the other destination
// directory. Each link takes only its directory's lock, so the two overlap; with one
// thread they ran one after the other, and they were most of that thread's work on
// small files.
//
// The ordering rule, kept by the consumer, which alone calls start() and finish():
// it hands over one annotation at a time, at its pair's turn (every earlier pair is
// at its final names), and takes the answer before the pair is reported or the next
// one is looked at. So at most one pair is ever partly in place, and it is the one
// being committed. Both links go only onto names that hold nothing (a link never
// replaces an entry), so either can be undone exactly by taking the name away again.
//
// The two threads hand over through atomics and spin for a while before sleeping: a
// pair takes tens of microseconds, about what a sleep and a wake-up would add. Where
// the run has fewer than three cores, the linker sleeps at once instead: its spin
// would take the core that the consumer or a worker needs (set A on 2 cores: 1.34 s
// spinning, 1.16 s not; on 3 cores 0.76 s spinning, 1.10 s not).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "native/engine/destination/destination.hpp"

namespace velquist::native::engine {

// The copy at from linked onto to, a name that holds nothing, without the lock over
// the whole file system that a rename between directories takes. from stays, a second
// name of the copy, for the caller to remove once the pair is in place. False, with
// nothing changed, where to holds anything (a link never replaces an entry) or the
// link fails.
bool link_in(const Place& from, const Place& to) noexcept;

// Whether the linker spins before it sleeps, where the run may use cores cores (0: not
// known, as many as it takes).
bool linker_spins(unsigned cores);

class Annotation_linker {
public:
    // Without its thread (not wanted, or none could start), start() and finish() do
    // the work themselves. spin: whether the thread spins for a while before it sleeps.
    explicit Annotation_linker(bool with_thread, bool spin = true);
    ~Annotation_linker();
    Annotation_linker(const Annotation_linker&) = delete;
    Annotation_linker& operator=(const Annotation_linker&) = delete;

    // Links from onto to, a name expected to hold nothing, as link_in does: on the
    // linker's thread. from and to must live until finish() returns.
    void start(const Place& from, const Place& to) noexcept;
    // Waits for the link started last: true when the copy is at to (and still at
    // from), false when nothing was changed.
    bool finish() noexcept;

private:
    void work() noexcept;

    const Place* from_ = nullptr;
    const Place* to_ = nullptr;
    bool linked_ = false;
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> quit_{false};
    const bool spin_;
    std::mutex mutex_;
    std::condition_variable posted_signal_;
    bool sleeping_ = false;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace velquist::native::engine
