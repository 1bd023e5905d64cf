// The old files that the commits took off their final names, freed off the ordered
// thread, and the second names that linked copies leave behind. On a file system like
// ext4, freeing an inode (its blocks, its journal entries) costs far more than the
// rename or unlink that drops its last name, and a rename onto a name whose file goes
// with it costs ten times one onto a free name. The commit holds an O_PATH descriptor
// of the old file across the call that drops its name, so that the call only drops a
// name, and hands the descriptor here: the inode is freed when a thread of this piece
// closes it. A copy linked onto its final name keeps its temporary name until a thread
// of this piece removes it, so that the ordered thread does not wait on the lock of
// the directory the temporary is in, which a worker writing ahead holds often.
//
// The only names touched here are those temporaries, each a second name of a file
// that is at its final name already; the order in which the work is done changes
// nothing a run leaves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/engine/base/descriptor.hpp"

namespace velquist::native::engine {

// The most descriptors of old files held at once, waiting to be freed.
std::size_t retired_held_limit();

class Retired_files {
public:
    // threads == 0: what is handed over is done at once, on the calling thread.
    // Otherwise threads start at once, which is enough to remove names; the first file
    // retired starts as many more as make freeing_threads in all, since freeing files
    // that are on disk waits on the journal far longer and overlaps further.
    explicit Retired_files(unsigned threads, unsigned freeing_threads = 0);
    // Finishes everything handed over.
    ~Retired_files();
    Retired_files(const Retired_files&) = delete;
    Retired_files& operator=(const Retired_files&) = delete;

    // Takes over file, a descriptor of a file no longer at its name. Waits while too
    // many are held, so that the run stays well under its descriptor limit.
    void free_later(Descriptor file) noexcept;

    // Removes name in the directory held by directory: a temporary name left beside
    // the final name it was linked onto. directory must stay open until
    // wait_until_freed() has returned or this is gone. Waits, as free_later does, while
    // too much is queued.
    void remove_name(int directory, const std::string& name) noexcept;

    // Returns once every descriptor handed over is closed, and so the room of the
    // files they held is free again, and every name handed over is removed.
    void wait_until_freed() noexcept;

    // How many descriptors the threads of this piece have closed so far (those closed
    // where they were handed over are freed before retire returns). Room that a
    // failed write did not find may have come back when this changed across it.
    std::uint64_t closed() noexcept;

private:
    struct Work {
        Descriptor file;  // to close; none for a name to remove
        int directory;
        std::string name;
    };

    // Queues work, or does it at once where it cannot be queued.
    void hand_over(Work&& work) noexcept;
    // Under the lock, with threads: starts the threads that freeing needs, once.
    void start_freeing_threads() noexcept;
    static void finish(Work& work) noexcept;
    void work() noexcept;

    std::mutex mutex_;
    std::condition_variable has_work_;
    std::condition_variable has_room_;
    std::condition_variable drained_;
    std::deque<Work> queue_;
    std::size_t idle_ = 0;         // threads waiting for work
    std::size_t waking_ = 0;       // of those, woken and not running yet
    std::size_t closing_now_ = 0;  // taken off the queue, not done yet
    std::uint64_t closed_ = 0;
    std::size_t limit_;
    bool closing_ = false;
    const unsigned freeing_threads_;
    bool freeing_started_ = false;
    // Set once: whether any thread started, so that work is queued rather than done.
    bool threaded_ = false;
    std::vector<std::thread> threads_;  // grows under the lock, once
};

}  // namespace velquist::native::engine
