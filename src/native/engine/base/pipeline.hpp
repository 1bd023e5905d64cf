// Worker threads that produce the results of a range of positions ahead of one
// consumer, which takes them strictly in position order. The workers stay at most
// a window of positions ahead of the consumer, so memory (and whatever the workers
// write ahead) stays bounded whatever the length of the range.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "native/engine/base/buffer.hpp"
#include "native/engine/base/stop.hpp"

namespace velquist::native::engine {

// The most positions in flight, however many workers there are.
inline constexpr std::size_t window_cap = 1024;

// The fewest positions in flight. Where the workers and the consumer share few cores,
// a worker waits for room whenever the consumer is off its core; a window this deep
// keeps the consumer from catching up with them when it comes back, where it would
// wait for each position in turn. Sets F and M on 2 cores, 2 workers: 0.74 and 0.79 of
// the time with 32 positions.
inline constexpr std::size_t fewest_in_flight = 128;

// The positions in flight for workers that each hold up to at_once at a time: room
// for every worker to hold as many and have the consumer still find more ahead.
inline std::size_t window_for(unsigned workers, std::size_t at_once = 1) {
    return std::min<std::size_t>(
        window_cap,
        std::max(fewest_in_flight,
                 std::max<std::size_t>(16, 4 * at_once) * std::size_t{std::max(workers, 1U)}));
}

// What a worker thread owns: its number, from 0 to one less than the number of
// workers, and its scratch space.
struct Worker {
    unsigned index;
    Buffer buffer;
};

// The ordering rule, kept here alone. Positions are claimed in order and taken in
// order, and at every moment
//     begin <= next_taken_ <= next_claimed_ <= min(end_, next_taken_ + window),
// where window is the number of slots. Position p, from its claim until it is taken,
// owns slot p % window and nothing else: a worker writes only the slots of the positions
// it claimed (one at a time, or up to at_once held at once with produce_many, each
// written once), the consumer reads and clears only the slot of next_taken_, both under
// the lock. A worker claims only while next_claimed_ < next_taken_ + window, so no two
// positions in flight share a slot.
//
// Hand-off: a worker that finds no room waits on its own condition, listed as idle.
// A worker that is not idle claims the next free slot as soon as it is done, so an
// idle one is woken only for room the awake ones would leave empty a while, and one
// at a time, never all of them: while more room is free than the awake ones fill with
// positions_per_wake each, the consumer wakes one once a batch of slots is free or
// when it has to wait, and each worker that claims a position wakes the next. Awake
// workers held up by a long file thus never leave the room to the end of the window
// unclaimed. The wake-ups are spread over the workers instead of costing the consumer
// a round trip through the kernel for each of them. A stop (the pipeline's own or the
// running job's) and the end of the range wake every wait at once.
//
// The consumer, once it has to wait, sleeps until a batch of positions from the one it
// waits for is ready (or the rest of the range, where that is shorter), not until that
// one alone is: where it is the faster side, a wake-up for each position would cost a
// round trip through the kernel and two context switches per entry. A position still in
// flight does not hold up the turns of the ready ones before it for long: the consumer
// is woken for them as soon as the others have overtaken it by a batch, and, where
// nothing is handed in (every worker on a long file), once held_up_limit has passed.
// The workers keep next_ready_, the end of the ready positions from next_taken_, and
// furthest_ready_, the end of the furthest one handed in, so that each hand-in judges
// the consumer's wake-up in constant time.
//
// How many free slots one awake worker is counted on to fill before another is woken.
inline constexpr std::size_t positions_per_wake = 4;
// The longest the consumer waits for a batch while positions before it are ready.
inline constexpr std::chrono::milliseconds held_up_limit{1};

template <typename Result>
class Ordered_pipeline {
public:
    // produce(position, worker) makes the result of one position on the calling
    // worker, whose buffer holds buffer_size bytes, or nothing where the position must
    // wait for its turn (a file that may not be read ahead). A worker number is one
    // thread's for as long as the pipeline runs. With no workers, the consumer makes
    // each result itself when it takes it.
    using Produce = std::function<std::optional<Result>(std::size_t position, Worker& worker)>;
    // at_turn(position, consumer) makes, on the consumer's thread and at the position's
    // turn, the result that produce left to it; consumer is a worker of the consumer's
    // own, its buffer made at its first use.
    using At_turn = std::function<Result(std::size_t position, Worker& consumer)>;
    // confirm(result, position) judges, on the consumer's thread and at the position's
    // turn, a result that a worker made ahead: false where what it read has changed
    // since, confirm then giving up what the result holds, and at_turn makes the
    // result again as the position's turn finds it.
    using Confirm = std::function<bool(Result& result, std::size_t position)>;

private:
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr failure;
        bool ready = false;
    };

public:
    class Claims;
    // A worker that makes several positions at once (hashes them side by side, say)
    // runs produce_many(claims, worker) instead of produce: it claims positions through
    // claims, at most at_once of them held at a time, and hands in each one's result
    // as soon as it has it, in any order. It returns once a claim that may wait gives
    // nothing, holding none. What it throws fails the positions it holds, at their
    // turns; it is then called again. produce still makes each result where there are
    // no workers.
    using Produce_many = std::function<void(Claims& claims, Worker& worker)>;
    struct Many {
        Produce_many produce;
        std::size_t at_once = 1;
    };

    // The positions one worker of produce_many holds.
    class Claims {
    public:
        // The next position, once there is room for it; with wait false (the worker
        // has positions in hand to go on with), nothing where there is none now.
        // Nothing once no position starts any more.
        std::optional<std::size_t> claim(bool wait) {
            std::optional<std::size_t> position = pipeline_.claim_next(worker_, wait);
            if (position) {
                held_.push_back(*position);
            }
            return position;
        }
        // A claimed position's result, or nothing where it waits for its turn.
        void made(std::size_t position, std::optional<Result> result) {
            Slot slot;
            slot.result = std::move(result);
            hand_in(position, std::move(slot));
        }
        // A claimed position whose making threw failure: thrown at its turn, except
        // that a failure to allocate leaves it to its turn where there is an at_turn.
        // Handed over from outside the handler that caught it, and with no other
        // reference to it left on the worker, so that the consumer's thread alone
        // ends it.
        void failed(std::size_t position, std::exception_ptr failure) {
            Slot slot;
            if (!pipeline_.at_turn_ || !is_bad_alloc(failure)) {
                slot.failure = std::move(failure);
            } else {
                failure = nullptr;
            }
            hand_in(position, std::move(slot));
        }
        std::size_t held() const { return held_.size(); }

    private:
        friend class Ordered_pipeline;
        Claims(Ordered_pipeline& pipeline, Worker& worker, std::size_t at_once)
            : pipeline_{pipeline}, worker_{worker} {
            held_.reserve(at_once);
        }

        static bool is_bad_alloc(const std::exception_ptr& failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::bad_alloc&) {
                return true;
            } catch (...) {
                return false;
            }
        }

        void hand_in(std::size_t position, Slot slot) {
            held_.erase(std::find(held_.begin(), held_.end(), position));
            slot.ready = true;
            pipeline_.hand_in(position, std::move(slot));
        }

        Ordered_pipeline& pipeline_;
        Worker& worker_;
        std::vector<std::size_t> held_;
    };

    Ordered_pipeline(std::size_t begin, std::size_t end, unsigned workers, std::size_t buffer_size,
                     Produce produce, At_turn at_turn = {}, Confirm confirm = {}, Many many = {})
        : slots_(window_for(workers, many.produce ? many.at_once : 1)),
          // No more threads than positions in flight: the rest could only wait.
          thread_count_{std::min({std::size_t{workers}, end - begin, slots_.size()})},
          waits_{std::make_unique<Wait[]>(std::max<std::size_t>(thread_count_, 1))},
          next_claimed_{begin},
          next_taken_{begin},
          next_ready_{begin},
          furthest_ready_{begin},
          end_{end},
          buffer_size_{buffer_size},
          produce_{std::move(produce)},
          at_turn_{std::move(at_turn)},
          confirm_{std::move(confirm)},
          many_{std::move(many)},
          per_wake_{std::max(positions_per_wake, many_.produce ? many_.at_once : 1)},
          consumer_batch_{std::max<std::size_t>(1, slots_.size() / 4)} {
        // Allocated here, so that a failure to allocate is the constructor's.
        workers_.reserve(thread_count_);
        idle_.reserve(thread_count_);
        try {
            for (std::size_t index = 0; index < thread_count_; ++index) {
                workers_.push_back(Worker{static_cast<unsigned>(index), Buffer(buffer_size)});
            }
        } catch (const std::bad_alloc&) {
            // No memory for more buffers: as many workers as got one.
        }
        try {
            for (Worker& worker : workers_) {
                threads_.emplace_back([this, &worker] { work(worker); });
            }
        } catch (const std::system_error&) {
            // The system gives no more threads (a process limit, say): the ones that
            // started do the work, and with none the consumer makes each result itself.
        } catch (...) {
            stop();
            throw;
        }
        if (workers_.empty() && end > begin) {
            workers_.push_back(Worker{0, Buffer(buffer_size)});
        }
        workers_.resize(std::max<std::size_t>(threads_.size(), 1), Worker{0, {}});
    }

    ~Ordered_pipeline() { stop(); }
    Ordered_pipeline(const Ordered_pipeline&) = delete;
    Ordered_pipeline& operator=(const Ordered_pipeline&) = delete;

    // The result of the next position, waiting for it, or made now where the worker
    // left it to its turn or it is not confirmed; what produce (or at_turn) threw for
    // that position is thrown here instead. With no workers, produce makes it here, at
    // its turn, and there is nothing to confirm. Only before stop, and only within the range. Once the running job
    // is asked to stop, throws Stop_requested instead of waiting.
    Result take() {
        if (threads_.empty()) {
            if (wake_on_stop_.requested()) {
                throw Stop_requested{};
            }
            const std::size_t position = next_taken_++;
            std::optional<Result> made = produce_or_leave(position, workers_.front());
            return made ? std::move(*made) : made_at_turn(position);
        }
        std::size_t position = 0;
        Slot slot;
        std::condition_variable* to_wake = nullptr;
        {
            std::unique_lock<std::mutex> lock{mutex_};
            Slot& next = slots_[next_taken_ % slots_.size()];
            if (!next.ready) {
                // About to wait anyway, the consumer loses nothing by handing over room
                // short of a batch that the awake workers leave unclaimed.
                if (free_slots() > awake() * per_wake_) {
                    if (std::condition_variable* idle = pop_idle()) {
                        idle->notify_one();
                    }
                }
                wait_for_batch(lock);
            }
            if (!next.ready) {
                throw Stop_requested{};
            }
            slot = std::move(next);
            next = Slot{};
            position = next_taken_++;
            // Once a batch of slots is free, not at every slot: while the consumer is the
            // slower side, a wake-up per slot taken would cost it a round trip through the
            // kernel per entry.
            if (free_slots() >= wake_batch() && free_slots() > awake() * per_wake_) {
                to_wake = pop_idle();
            }
        }
        if (to_wake != nullptr) {
            to_wake->notify_one();
        }
        if (slot.failure) {
            std::rethrow_exception(slot.failure);
        }
        if (!slot.result || (confirm_ && !confirm_(*slot.result, position))) {
            return made_at_turn(position);
        }
        return std::move(*slot.result);
    }

    // No position starts any more; returns once the workers have finished the ones
    // they had started.
    void stop() noexcept {
        {
            std::lock_guard<std::mutex> lock{mutex_};
            stopping_ = true;
        }
        wake_every_worker();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // After stop: visit(result) for every result produced and not taken, in position
    // order. Failed positions and those left to their turn are passed over.
    template <typename Visit>
    void for_each_left(Visit visit) {
        std::lock_guard<std::mutex> lock{mutex_};
        for (std::size_t position = next_taken_; position < next_claimed_; ++position) {
            Slot& slot = slots_[position % slots_.size()];
            if (slot.ready && slot.result) {
                visit(*slot.result);
            }
        }
    }

private:
    // What produce makes; left to the position's turn, where there is an at_turn, when
    // the memory for it could not be had (under an address-space limit, say): the
    // consumer may find it once the worker's is free.
    std::optional<Result> produce_or_leave(std::size_t position, Worker& worker) {
        try {
            return produce_(position, worker);
        } catch (const std::bad_alloc&) {
            if (!at_turn_) {
                throw;
            }
            return std::nullopt;
        }
    }

    Result made_at_turn(std::size_t position) {
        consumer_.buffer.resize(buffer_size_);
        return at_turn_(position, consumer_);
    }


    // One worker's wait for room.
    struct Wait {
        std::condition_variable room;
        bool idle = false;  // listed in idle_
    };

    // From the thread that asks the job to stop. Taking the lock once orders the wake-ups
    // after any wait that checked the request before it was made.
    void wake_all() {
        { const std::lock_guard<std::mutex> lock{mutex_}; }
        produced_.notify_all();
        wake_every_worker();
    }

    // Every worker, idle or not: each one's predicate decides whether it goes on.
    void wake_every_worker() {
        for (std::size_t index = 0; index < thread_count_; ++index) {
            waits_[index].room.notify_one();
        }
    }

    // Under the lock: the consumer's wait for its next position, until a batch is ready
    // from it, or a stop.
    void wait_for_batch(std::unique_lock<std::mutex>& lock) {
        auto held_up_at = std::chrono::steady_clock::now() + held_up_limit;
        while (!wake_on_stop_.requested() && !batch_ready()) {
            consumer_waits_ = true;
            if (produced_.wait_until(lock, held_up_at) == std::cv_status::timeout) {
                if (next_ready_ > next_taken_) {
                    break;
                }
                held_up_at = std::chrono::steady_clock::now() + held_up_limit;
            }
        }
        consumer_waits_ = false;
    }

    // Under the lock: whether the consumer, waiting for next_taken_, goes on now.
    bool batch_ready() const {
        if (next_ready_ == next_taken_) {
            return false;
        }
        // A batch, or the rest of the range; or fewer, overtaken by a batch.
        return next_ready_ - next_taken_ >= std::min(consumer_batch_, end_ - next_taken_) ||
               furthest_ready_ > next_ready_ + consumer_batch_;
    }

    // Under the lock.
    std::size_t free_slots() const { return slots_.size() - (next_claimed_ - next_taken_); }
    std::size_t wake_batch() const { return std::max<std::size_t>(1, slots_.size() / 8); }
    std::size_t awake() const { return running_ - idle_.size(); }
    bool finished() const {
        return stopping_ || next_claimed_ == end_ || wake_on_stop_.requested();
    }
    // The worker idle the shortest time, its cache the warmest, taken off the list.
    std::condition_variable* pop_idle() {
        if (idle_.empty()) {
            return nullptr;
        }
        Wait& wait = waits_[idle_.back()];
        idle_.pop_back();
        wait.idle = false;
        return &wait.room;
    }

    void work(Worker& worker) {
        // The buffer's pages made on this thread, alongside the other workers, before
        // a read has to stop at each of them.
        std::fill(worker.buffer.begin(), worker.buffer.end(), '\0');
        {
            const std::lock_guard<std::mutex> lock{mutex_};
            ++running_;
        }
        struct Leave {
            Ordered_pipeline& pipeline;
            ~Leave() {
                const std::lock_guard<std::mutex> lock{pipeline.mutex_};
                --pipeline.running_;
            }
        } leave{*this};
        if (many_.produce) {
            work_on_many(worker);
            return;
        }
        for (;;) {
            const std::optional<std::size_t> position = claim_next(worker, true);
            if (!position) {
                return;
            }
            Slot made;
            try {
                made.result = produce_or_leave(*position, worker);
            } catch (...) {
                made.failure = std::current_exception();
            }
            made.ready = true;
            hand_in(*position, std::move(made));
        }
    }

    void work_on_many(Worker& worker) {
        Claims claims{*this, worker, many_.at_once};
        for (;;) {
            std::exception_ptr failure;
            try {
                many_.produce(claims, worker);
                if (claims.held() == 0) {
                    return;
                }
                failure = std::make_exception_ptr(std::logic_error{"positions left unmade"});
            } catch (...) {
                failure = std::current_exception();
            }
            // A failure holding nothing ends the next position, so that each one ends one.
            if (claims.held() == 0 && !claims.claim(true)) {
                return;
            }
            while (claims.held() > 1) {
                claims.failed(claims.held_.back(), failure);
            }
            claims.failed(claims.held_.back(), std::move(failure));
        }
    }

    // The next position for the worker, once there is room for it (waiting for it only
    // when wait is true); nothing once no position starts any more.
    std::optional<std::size_t> claim_next(Worker& worker, bool wait) {
        Wait& own = waits_[worker.index];
        std::size_t position = 0;
        std::condition_variable* to_wake = nullptr;
        bool last = false;
        {
            std::unique_lock<std::mutex> lock{mutex_};
            while (wait && !finished() && free_slots() == 0) {
                // Listed again after a wake-up whose room another worker took first.
                if (!own.idle) {
                    own.idle = true;
                    idle_.push_back(worker.index);
                }
                own.room.wait(lock);
            }
            if (own.idle) {
                // Woken by a stop, or spuriously with room: not handed room by anyone.
                own.idle = false;
                idle_.erase(std::find(idle_.begin(), idle_.end(), worker.index));
            }
            if (finished() || free_slots() == 0) {
                return std::nullopt;
            }
            position = next_claimed_++;
            last = next_claimed_ == end_;
            if (!last && free_slots() > awake() * per_wake_) {
                to_wake = pop_idle();
            }
        }
        if (last) {
            // The idle workers have nothing left to claim: they go now.
            wake_every_worker();
        } else if (to_wake != nullptr) {
            to_wake->notify_one();
        }
        return position;
    }

    void hand_in(std::size_t position, Slot made) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock{mutex_};
            slots_[position % slots_.size()] = std::move(made);
            if (position == next_ready_) {
                do {
                    ++next_ready_;
                } while (next_ready_ < next_claimed_ && slots_[next_ready_ % slots_.size()].ready);
            }
            furthest_ready_ = std::max(furthest_ready_, position + 1);
            // Once, for the batch the consumer sleeps for.
            wake = consumer_waits_ && batch_ready();
            if (wake) {
                consumer_waits_ = false;
            }
        }
        if (wake) {
            produced_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable produced_;  // the consumer waits here for its next position
    std::vector<Slot> slots_;           // position p lives in slot p % size
    const std::size_t thread_count_;    // the most workers that may start
    std::unique_ptr<Wait[]> waits_;     // one per worker, by its number
    std::size_t next_claimed_;
    std::size_t next_taken_;
    std::size_t next_ready_;     // the first position from next_taken_ not ready
    std::size_t furthest_ready_; // one past the furthest position handed in
    std::size_t end_;
    bool stopping_ = false;
    bool consumer_waits_ = false;
    std::vector<unsigned> idle_;  // the workers waiting for room, the latest last
    std::size_t running_ = 0;     // the workers started and not finished
    // After the mutex and the conditions it wakes, so that it goes before them.
    Stop_wake wake_on_stop_{[this] { wake_all(); }};
    const std::size_t buffer_size_;
    Produce produce_;
    At_turn at_turn_;
    Confirm confirm_;
    Many many_;
    // How many free slots one awake worker is counted on to fill before another is woken.
    const std::size_t per_wake_;
    // How many ready positions the consumer, once it has to wait, waits for.
    const std::size_t consumer_batch_;
    Worker consumer_{0, {}};
    std::vector<Worker> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace velquist::native::engine
