// The gallery's reading done while the run goes on: the thread that records the run's
// lines hands over each pair as its line is printed (its files are at their final
// names then), and a thread of the reader's inspects it while later pairs are matched
// and copied, so that after the run only the last few are left to read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/engine/base/stop.hpp"
#include "native/engine/report/pair_review.hpp"

namespace velquist::native::engine {

// What the reader read of the run's first pairs.
struct Gallery_reading {
    // The first pairs', in their order; those it could not open for want of a
    // descriptor are left empty.
    std::vector<Inspected_pair> inspected;
    std::vector<std::size_t> unread;  // those left empty
    // Their cards, made for place, when the reader was given one; those of the pairs
    // left empty are empty.
    std::optional<Card_place> place;
    std::vector<std::string> cards;
    // The same pairs by the files they copied to.
    Later_pairs later;
};

class Gallery_reader {
public:
    // A reader with its thread, or none where it would cost the run: on a single core,
    // or under a limit of open files low enough that the run could need the few
    // descriptors it holds. Never throws for want of a thread.
    // With a place, it makes the pairs' cards for it.
    static std::shared_ptr<Gallery_reader> start(std::optional<Card_place> place = std::nullopt);

    Gallery_reader(const Gallery_reader&) = delete;
    Gallery_reader& operator=(const Gallery_reader&) = delete;
    // Gives up what is left and waits for the thread.
    ~Gallery_reader();

    // On the one thread that hands pairs over, in the record's order from its first:
    // the record's next pair, whose files are at their final names, and which stays
    // where it is, unchanged, until finish returns. A push onto a list that the
    // thread looks at every few milliseconds: the run's thread wakes no other.
    void read(const Copied_pair& pair);

    // Waits until every pair handed over so far is read.
    void wait_until_read();

    // Takes no more pairs, ends the thread at its next pair, and gives what it read of
    // the first pairs, kept by the reader for the caller to complete; the pairs after
    // them are left for the caller. Nothing when stop is requested. Called again, it
    // gives the same.
    Gallery_reading& finish(const Stop_request* stop);

private:
    Gallery_reader() = default;
    void work() noexcept;

    std::mutex mutex_;
    std::condition_variable handed_signal_;
    std::condition_variable read_signal_;
    std::vector<const Copied_pair*> handed_;  // guarded by mutex_
    bool busy_ = false;                       // pairs taken and not read yet; guarded by mutex_
    bool draining_ = false;                   // guarded by mutex_
    bool finishing_ = false;                  // guarded by mutex_
    std::atomic<bool> given_up_{false};
    Gallery_reading reading_;  // the thread's until it is joined
    std::thread thread_;
};

}  // namespace velquist::native::engine
