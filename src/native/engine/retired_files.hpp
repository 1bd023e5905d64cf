// The old files that the commits took off their final names, freed off the ordered
// thread. On a file system like ext4, freeing an inode (its blocks, its journal
// entries) costs far more than the rename or unlink that drops its last name, and a
// rename onto a name whose file goes with it costs ten times one onto a free name.
// The commit holds an O_PATH descriptor of the old file across the call that drops
// its name, so that the call only drops a name, and hands the descriptor here: the
// inode is freed when a thread of this piece closes it.
//
// Nothing here touches a name: whatever is handed over is off every name already, and
// the order in which the descriptors are closed changes nothing a run leaves.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velquist::native::engine {

class Retired_files {
public:
    // threads == 0: each retire() is finished at once, on the calling thread.
    explicit Retired_files(unsigned threads);
    // Finishes everything handed over.
    ~Retired_files();
    Retired_files(const Retired_files&) = delete;
    Retired_files& operator=(const Retired_files&) = delete;

    // Takes over fd, a descriptor of a file no longer at its name. Waits while too
    // many are held, so that the run stays well under its descriptor limit.
    void retire(int fd) noexcept;

    // Returns once every descriptor handed over is closed, and so the room of the
    // files they held is free again.
    void drain() noexcept;

    // How many descriptors the threads of this piece have closed so far (those closed
    // where they were handed over are freed before retire returns). Room that a
    // failed write did not find may have come back when this changed across it.
    std::uint64_t closed() noexcept;

private:
    void work() noexcept;

    std::mutex mutex_;
    std::condition_variable has_work_;
    std::condition_variable has_room_;
    std::condition_variable drained_;
    std::deque<int> queue_;
    unsigned idle_ = 0;            // threads waiting for work
    std::size_t closing_now_ = 0;  // taken off the queue, not closed yet
    std::uint64_t closed_ = 0;
    std::size_t limit_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velquist::native::engine
