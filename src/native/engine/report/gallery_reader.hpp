// The gallery's reading done while the run goes on: the thread that records the run's
// lines hands over each pair as its line is printed (its files are at their final
// names then), and a thread of the reader's inspects it while later pairs are matched
// and copied, so that after the run only the last few are left to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/engine/base/stop.hpp"
#include "native/engine/report/pair_inspector.hpp"

namespace velquist::native::engine {

class Gallery_reader {
public:
    // A reader with its thread, or none where it would cost the run: on a single core,
    // or under a limit of open files low enough that the run could need the few
    // descriptors it holds. Never throws for want of a thread.
    static std::shared_ptr<Gallery_reader> start();

    Gallery_reader(const Gallery_reader&) = delete;
    Gallery_reader& operator=(const Gallery_reader&) = delete;
    // Gives up what is left and waits for the thread.
    ~Gallery_reader();

    // On the one thread that hands pairs over: the record's pair at index, whose files
    // are at their final names. A push onto a queue; once in a batch, a wake-up.
    void read(std::size_t index, const Copied_pair& pair);

    // Waits until every pair handed over so far is read.
    void wait_until_read();

    struct Read {
        std::size_t index;
        Inspected_pair inspected;
    };
    // Takes no more pairs, ends the thread at its next pair, and gives what it inspected
    // (but those it could not open for want of a descriptor); the pairs not in it are
    // left for the caller. Nothing when stop is requested. Called once.
    std::vector<Read> finish(const Stop_request* stop);

private:
    Gallery_reader() = default;
    void work() noexcept;

    struct Handed {
        std::size_t index;
        Copied_pair files;  // the image's and the annotation's paths only
    };

    std::mutex mutex_;
    std::condition_variable handed_signal_;
    std::condition_variable read_signal_;
    std::deque<Handed> handed_;  // guarded by mutex_
    bool waiting_ = false;       // guarded by mutex_
    bool busy_ = false;          // pairs taken and not read yet; guarded by mutex_
    bool draining_ = false;      // guarded by mutex_
    bool finishing_ = false;     // guarded by mutex_
    std::atomic<bool> given_up_{false};
    std::vector<Read> read_;  // the thread's until it is joined
    std::thread thread_;
};

}  // namespace velquist::native::engine
