// Worker threads that produce the results of a range of positions ahead of one
// consumer, which takes them strictly in position order. The workers stay at most
// a window of positions ahead of the consumer, so memory (and whatever the workers
// write ahead) stays bounded whatever the length of the range.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "native/engine/stop.hpp"

namespace velquist::native::engine {

// The most positions in flight, however many workers there are.
inline constexpr std::size_t window_cap = 1024;

inline std::size_t window_for(unsigned workers) {
    return std::min<std::size_t>(window_cap, 16 * std::size_t{std::max(workers, 1U)});
}

// What a worker thread owns: its number, from 0 to one less than the number of
// workers, and its scratch space.
struct Worker {
    unsigned index;
    std::vector<char> buffer;
};

template <typename Result>
class Ordered_pipeline {
public:
    // produce(position, worker) makes the result of one position on the calling
    // worker, whose buffer holds buffer_size bytes. A worker number is one thread's
    // for as long as the pipeline runs.
    using Produce = std::function<Result(std::size_t position, Worker& worker)>;

    Ordered_pipeline(std::size_t begin, std::size_t end, unsigned workers, std::size_t buffer_size,
                     Produce produce)
        : slots_(window_for(workers)),
          next_claimed_{begin},
          next_taken_{begin},
          end_{end},
          produce_{std::move(produce)} {
        // No more threads than positions in flight: the rest could only wait.
        const std::size_t thread_count =
            std::min({std::size_t{std::max(workers, 1U)}, end - begin, slots_.size()});
        // Allocated here, so that a failure to allocate is the constructor's.
        workers_.reserve(thread_count);
        for (std::size_t index = 0; index < thread_count; ++index) {
            workers_.push_back(
                Worker{static_cast<unsigned>(index), std::vector<char>(buffer_size)});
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
        workers_.resize(std::max<std::size_t>(threads_.size(), 1), Worker{0, {}});
    }

    ~Ordered_pipeline() { stop(); }
    Ordered_pipeline(const Ordered_pipeline&) = delete;
    Ordered_pipeline& operator=(const Ordered_pipeline&) = delete;

    // The result of the next position, waiting for it; what produce threw for that
    // position is thrown here instead. Only before stop, and only within the range.
    // Once the running job is asked to stop, throws Stop_requested instead of waiting.
    Result take() {
        if (threads_.empty()) {
            if (wake_on_stop_.requested()) {
                throw Stop_requested{};
            }
            return produce_(next_taken_++, workers_.front());
        }
        Slot slot;
        bool worker_waits = false;
        {
            std::unique_lock<std::mutex> lock{mutex_};
            Slot& next = slots_[next_taken_ % slots_.size()];
            consumer_waits_ = true;
            produced_.wait(lock, [this, &next] { return next.ready || wake_on_stop_.requested(); });
            consumer_waits_ = false;
            if (!next.ready) {
                throw Stop_requested{};
            }
            slot = std::move(next);
            next = Slot{};
            ++next_taken_;
            worker_waits = workers_waiting_ > 0 && free_slots() >= wake_batch();
        }
        // Waiting workers are woken together once a batch of slots is free: a wake-up
        // for every slot taken makes every entry cost a round trip through the kernel
        // while the consumer is the slower side.
        if (worker_waits) {
            room_.notify_all();
        }
        if (slot.failure) {
            std::rethrow_exception(slot.failure);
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
        room_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // After stop: visit(result) for every result produced and not taken, in position
    // order. Failed positions are passed over.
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
    struct Slot {
        std::optional<Result> result;
        std::exception_ptr failure;
        bool ready = false;
    };

    // From the thread that asks the job to stop. Taking the lock once orders the wake-ups
    // after any wait that checked the request before it was made.
    void wake_all() {
        { const std::lock_guard<std::mutex> lock{mutex_}; }
        produced_.notify_all();
        room_.notify_all();
    }

    // Under the lock.
    std::size_t free_slots() const { return slots_.size() - (next_claimed_ - next_taken_); }
    std::size_t wake_batch() const { return std::max<std::size_t>(1, slots_.size() / 8); }

    void work(Worker& worker) {
        for (;;) {
            std::size_t position = 0;
            {
                std::unique_lock<std::mutex> lock{mutex_};
                ++workers_waiting_;
                room_.wait(lock, [this] {
                    return stopping_ || next_claimed_ == end_ || wake_on_stop_.requested() ||
                           next_claimed_ < next_taken_ + slots_.size();
                });
                --workers_waiting_;
                if (stopping_ || next_claimed_ == end_ || wake_on_stop_.requested()) {
                    return;
                }
                position = next_claimed_++;
            }
            Slot made;
            try {
                made.result.emplace(produce_(position, worker));
            } catch (...) {
                made.failure = std::current_exception();
            }
            made.ready = true;
            bool awaited = false;
            {
                std::lock_guard<std::mutex> lock{mutex_};
                slots_[position % slots_.size()] = std::move(made);
                awaited = consumer_waits_ && position == next_taken_;
            }
            // Only the position the consumer waits for is worth waking it for.
            if (awaited) {
                produced_.notify_one();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable produced_;  // the consumer waits here for its next position
    std::condition_variable room_;      // workers wait here for room in the window
    std::vector<Slot> slots_;           // position p lives in slot p % size
    std::size_t next_claimed_;
    std::size_t next_taken_;
    std::size_t end_;
    bool stopping_ = false;
    bool consumer_waits_ = false;
    std::size_t workers_waiting_ = 0;
    // After the mutex and the conditions it wakes, so that it goes before them.
    Stop_wake wake_on_stop_{[this] { wake_all(); }};
    Produce produce_;
    std::vector<Worker> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace velquist::native::engine
