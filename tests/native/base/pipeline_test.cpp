#include "native/engine/base/pipeline.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "native/engine/base/stop.hpp"

namespace velquist::native::engine {
namespace {

// Workers finish out of order (positions yield a varying number of times), yet every consumer sees
// the positions of its range in order, each once, for any number of workers (with none, the
// consumer makes each result itself, through a buffer of its own).
TEST(EnginePipeline, ResultsComeInPositionOrder) {
    struct Case {
        std::size_t begin;
        std::size_t end;
        unsigned workers;
        std::size_t yields = 50;  // the most a position yields
    };
    // Long ranges on many workers refill the window many times over: a worker that is
    // never handed room again would leave the consumer waiting.
    // Ranges whose end leaves the consumer fewer positions than it waits for at once (a
    // quarter of the window: 8 on two workers) must end as the others do.
    const Case cases[] = {{0, 300, 1},        {0, 300, 8},         {17, 300, 3},
                          {5, 5, 4},          {0, 2, 16},          {0, 20000, 1, 1},
                          {0, 20000, 32, 1},  {3, 5003, 15, 3},    {0, 300, 0},
                          {0, 3, 2},          {4, 13, 2},          {0, 37, 2, 400}};
    for (const Case& c : cases) {
        Ordered_pipeline<std::size_t> pipeline{
            c.begin, c.end, c.workers, 16, [&c](std::size_t position, Worker& worker) {
                for (std::size_t k = 0; k < (300 + position) % 7 * c.yields; ++k) {
                    std::this_thread::yield();
                }
                worker.buffer.at(15) = 'x';
                return position * 3;
            }};
        std::vector<std::size_t> taken;
        for (std::size_t position = c.begin; position < c.end; ++position) {
            taken.push_back(pipeline.take());
        }
        std::vector<std::size_t> expected;
        for (std::size_t position = c.begin; position < c.end; ++position) {
            expected.push_back(position * 3);
        }
        EXPECT_EQ(taken, expected) << c.begin << ".." << c.end << " on " << c.workers;
    }
}

// A position a worker leaves to its turn, or for which it could not have the memory, is
// made by the consumer, on its own thread and its own buffer, in its place among the
// others, whatever the number of workers.
TEST(EnginePipeline, LeftPositionsAreMadeAtTheirTurnOnTheConsumersThread) {
    for (const unsigned workers : {1U, 4U}) {
        const std::thread::id consumer_thread = std::this_thread::get_id();
        std::atomic<bool> worker_on_consumer{false};
        std::vector<std::size_t> made_at_turn;
        const auto produce = [&](std::size_t position, Worker&) -> std::optional<std::size_t> {
            if (std::this_thread::get_id() == consumer_thread) {
                worker_on_consumer.store(true);
            }
            if (position % 3 == 1) {
                return std::nullopt;
            }
            if (position % 7 == 2) {
                throw std::bad_alloc{};
            }
            return position * 3;
        };
        const auto at_turn = [&](std::size_t position, Worker& consumer) {
            EXPECT_EQ(std::this_thread::get_id(), consumer_thread);
            EXPECT_EQ(consumer.buffer.size(), 16U);
            made_at_turn.push_back(position);
            return position * 3;
        };
        Ordered_pipeline<std::size_t> pipeline{0, 200, workers, 16, produce, at_turn};
        std::vector<std::size_t> taken;
        std::vector<std::size_t> expected;
        std::vector<std::size_t> expected_at_turn;
        for (std::size_t position = 0; position < 200; ++position) {
            taken.push_back(pipeline.take());
            expected.push_back(position * 3);
            if (position % 3 == 1 || position % 7 == 2) {
                expected_at_turn.push_back(position);
            }
        }
        EXPECT_EQ(taken, expected) << workers << " workers";
        EXPECT_EQ(made_at_turn, expected_at_turn) << workers << " workers";
        EXPECT_FALSE(worker_on_consumer.load());
    }
}

TEST(EnginePipeline, FailureIsThrownAtItsPosition) {
    Ordered_pipeline<std::size_t> pipeline{0, 100, 6, 1, [](std::size_t position, Worker&) {
                                               if (position == 40) {
                                                   throw std::runtime_error{"position 40"};
                                               }
                                               return position;
                                           }};
    for (std::size_t position = 0; position < 40; ++position) {
        ASSERT_EQ(pipeline.take(), position);
    }
    EXPECT_THROW(
        {
            try {
                pipeline.take();
            } catch (const std::runtime_error& failure) {
                EXPECT_STREQ(failure.what(), "position 40");
                throw;
            }
        },
        std::runtime_error);
}

// The window bounds how far the workers run ahead of the consumer, and after stop
// every finished result not taken can still be visited.
TEST(EnginePipeline, WorkersStayWithinTheWindowAndStopLeavesTheRestVisible) {
    const unsigned workers = 4;
    const std::size_t window = window_for(workers);
    std::atomic<std::size_t> started{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> longest_lead{0};
    Ordered_pipeline<std::size_t> pipeline{
        0, 1000, workers, 1, [&](std::size_t position, Worker&) {
            started.fetch_add(1);
            const std::size_t lead = position - taken.load();
            std::size_t longest = longest_lead.load();
            while (lead > longest && !longest_lead.compare_exchange_weak(longest, lead)) {
            }
            return position;
        }};
    for (std::size_t position = 0; position < 500; ++position) {
        ASSERT_EQ(pipeline.take(), position);
        taken.store(position + 1);
    }
    // The consumer may have taken a position and not yet said so: one more of lead.
    EXPECT_LE(longest_lead.load(), window);

    // Workers refill the window in batches, so how far they get past 500 varies.
    while (started.load() <= 500) {
        std::this_thread::yield();
    }
    pipeline.stop();
    const std::size_t ahead = started.load();
    EXPECT_LE(ahead, 500 + window);
    std::vector<std::size_t> left;
    pipeline.for_each_left([&left](std::size_t result) { left.push_back(result); });
    std::vector<std::size_t> expected;
    for (std::size_t position = 500; position < ahead; ++position) {
        expected.push_back(position);
    }
    EXPECT_EQ(left, expected);
}

// A worker held up on one position does not keep the others from the room the consumer
// frees beyond the window's first end: position 20 is held until a position past that
// end is produced, which only the other workers, woken by the room, can do. The
// consumer takes nothing before the window is full, so that every other worker has
// gone idle by then (with fifteen workers, the 20 slots it frees are less than a
// batch). The hold gives up after a long while, so that a fault fails the test
// instead of hanging it.
TEST(EnginePipeline, AWorkerHeldUpLeavesTheRoomToTheOthers) {
    for (const unsigned workers : {2U, 4U, 15U}) {
        const std::size_t window = window_for(workers);
        std::atomic<std::size_t> started{0};
        std::atomic<bool> past_window_end{false};
        std::atomic<bool> gave_up{false};
        Ordered_pipeline<std::size_t> pipeline{
            0, 4 * window, workers, 1, [&](std::size_t position, Worker&) {
                started.fetch_add(1);
                if (position >= window) {
                    past_window_end.store(true);
                }
                if (position == 20) {
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
                    while (!past_window_end.load()) {
                        if (std::chrono::steady_clock::now() > until) {
                            gave_up.store(true);
                            break;
                        }
                        std::this_thread::sleep_for(std::chrono::milliseconds{1});
                    }
                }
                return position;
            }};
        while (started.load() < window) {
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        // Long enough for the workers to be waiting for room.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        for (std::size_t position = 0; position < 4 * window; ++position) {
            ASSERT_EQ(pipeline.take(), position);
        }
        EXPECT_FALSE(gave_up.load()) << workers << " workers";
    }
}

// A produce_many worker's claims: up to four held, waiting for one only when it holds
// none; false once it holds none and no more come.
bool claim_up_to_four(Ordered_pipeline<std::size_t>::Claims& claims,
                      std::vector<std::size_t>& held) {
    while (held.size() < 4) {
        const std::optional<std::size_t> position = claims.claim(held.empty());
        if (!position) {
            break;
        }
        held.push_back(*position);
    }
    return !held.empty();
}

// Holds a position until done() says so, or gives up after a long while (true then),
// so that a consumer that is never woken fails its test instead of hanging it.
template <typename Done>
bool gave_up_holding(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return false;
}

// A slow position does not hold up the turns of the ready ones before it. Position 17
// is made a while after the consumer has taken 16, so that the consumer sleeps on it;
// 18 and 19 follow at once, and each slow position is held until the consumer has taken
// every position before it, which a consumer that sleeps until a batch is ready never
// does (the batch is 4 on one worker). With one slow position on several workers, the
// others overtake it; where every worker holds one (one worker, or slow neighbours on
// as many), nothing more is handed in and only the time the consumer gives a batch
// ends its sleep. Held so at the range's last position, fewer than a batch are left;
// produce_many's workers hand in what else they hold before they are held.
TEST(EnginePipeline, ASlowPositionDoesNotHoldUpTheTurnsBeforeIt) {
    using Pipeline = Ordered_pipeline<std::size_t>;
    const std::size_t slept_on = 17;
    struct Case {
        unsigned workers;
        std::set<std::size_t> slow;
        std::size_t end = 200;
        bool many = false;
    };
    const Case cases[] = {{1, {20}},       {2, {20}},         {2, {20, 21}},
                          {4, {20}},       {15, {20}},        {2, {20}, 21},
                          {2, {20}, 200, true}, {3, {20, 21, 22}, 200, true}};
    for (const Case& c : cases) {
        std::atomic<std::size_t> taken{0};
        std::atomic<bool> gave_up{false};
        const auto make = [&](std::size_t position) {
            if (position == slept_on) {
                gave_up_holding([&] { return taken.load() >= position; });
                std::this_thread::sleep_for(std::chrono::milliseconds{50});
            }
            if (c.slow.count(position) == 1 &&
                gave_up_holding([&] { return taken.load() >= position; })) {
                gave_up.store(true);
            }
            return position * 3;
        };
        Pipeline::Many many;
        if (c.many) {
            many = {[&](Pipeline::Claims& claims, Worker&) {
                        std::vector<std::size_t> held;
                        while (claim_up_to_four(claims, held)) {
                            // In order, the slow ones last.
                            std::stable_partition(held.begin(), held.end(), [&](std::size_t p) {
                                return c.slow.count(p) == 0;
                            });
                            for (const std::size_t position : held) {
                                claims.made(position, make(position));
                            }
                            held.clear();
                        }
                    },
                    4};
        }
        Pipeline pipeline{0, c.end, c.workers, 1,
                          [&](std::size_t position, Worker&) { return make(position); },
                          {}, {}, many};
        for (std::size_t position = 0; position < c.end; ++position) {
            ASSERT_EQ(pipeline.take(), position * 3) << c.workers << " workers";
            taken.store(position + 1);
        }
        EXPECT_FALSE(gave_up.load()) << c.workers << " workers, slow from " << *c.slow.begin();
    }
}

// A stop ends the consumer's sleep whatever part of its batch is ready: position 6 is
// held until long after the stop, so that the take at 6 ends only by the stop. What
// was ready before it is taken first, on plain workers and on produce_many's.
TEST(EnginePipeline, StopEndsTheConsumersSleepForABatch) {
    using Pipeline = Ordered_pipeline<std::size_t>;
    for (const unsigned workers : {1U, 2U, 4U}) {
        for (const bool with_many : {false, true}) {
            Stop_request stop;
            const Active_stop active{&stop};
            std::atomic<bool> gave_up{false};
            const auto make = [&](std::size_t position) {
                if (position == 6 && gave_up_holding([&] { return stop.requested(); })) {
                    gave_up.store(true);
                }
                if (position == 6) {
                    std::this_thread::sleep_for(std::chrono::milliseconds{200});
                }
                return position;
            };
            Pipeline::Many many;
            if (with_many) {
                many = {[&](Pipeline::Claims& claims, Worker&) {
                            while (const std::optional<std::size_t> position = claims.claim(true)) {
                                claims.made(*position, make(*position));
                            }
                        },
                        2};
            }
            Pipeline pipeline{0, 1000, workers, 1,
                              [&](std::size_t position, Worker&) { return make(position); },
                              {}, {}, many};
            for (std::size_t position = 0; position < 6; ++position) {
                ASSERT_EQ(pipeline.take(), position);
            }
            std::thread asker{[&stop] {
                std::this_thread::sleep_for(std::chrono::milliseconds{50});
                stop.request();
            }};
            EXPECT_THROW(static_cast<void>(pipeline.take()), Stop_requested)
                << workers << " workers, produce_many " << with_many;
            asker.join();
            pipeline.stop();
            EXPECT_FALSE(gave_up.load());
        }
    }
}

// Workers that each hold several positions at once hand them in in any order (here
// the latest first); the consumer still takes them in position order, a position left
// to its turn or short of memory made there, a failure thrown at its own position
// only, and what produce_many throws failing the positions it held then, no others.
TEST(EnginePipeline, WorkersHoldingSeveralPositionsHandThemInInAnyOrder) {
    using Pipeline = Ordered_pipeline<std::size_t>;
    for (const unsigned workers : {1U, 2U, 7U}) {
        std::mutex mutex;
        std::set<std::size_t> failed_by_throw;
        Pipeline::Many many{[&](Pipeline::Claims& claims, Worker&) {
                                std::vector<std::size_t> held;
                                while (claim_up_to_four(claims, held)) {
                                    const std::size_t position = held.back();
                                    if (position % 97 == 50) {
                                        const std::lock_guard<std::mutex> lock{mutex};
                                        failed_by_throw.insert(held.begin(), held.end());
                                        throw std::runtime_error{"thrown"};
                                    }
                                    held.pop_back();
                                    if (position % 5 == 1) {
                                        claims.made(position, std::nullopt);
                                    } else if (position % 11 == 3) {
                                        claims.failed(position,
                                                      std::make_exception_ptr(std::bad_alloc{}));
                                    } else if (position % 13 == 7) {
                                        // Made before it is handed in, so that the
                                        // temporary it is copied from is gone by then.
                                        std::exception_ptr failure =
                                            std::make_exception_ptr(std::runtime_error{"failed"});
                                        claims.failed(position, std::move(failure));
                                    } else {
                                        claims.made(position, position * 3);
                                    }
                                }
                            },
                            4};
        std::vector<std::size_t> made_at_turn;
        Pipeline pipeline{
            0,
            600,
            workers,
            1,
            [](std::size_t position, Worker&) { return position * 3; },
            [&](std::size_t position, Worker&) {
                made_at_turn.push_back(position);
                return position * 3;
            },
            {},
            many};
        std::vector<std::size_t> expected_at_turn;
        for (std::size_t position = 0; position < 600; ++position) {
            std::string failure;
            std::size_t result = 0;
            try {
                result = pipeline.take();
            } catch (const std::runtime_error& error) {
                failure = error.what();
            }
            const bool thrown = [&] {
                const std::lock_guard<std::mutex> lock{mutex};
                return failed_by_throw.count(position) == 1;
            }();
            if (thrown) {
                EXPECT_EQ(failure, "thrown") << position;
            } else if (position % 5 == 1 || position % 11 == 3) {
                expected_at_turn.push_back(position);
                EXPECT_EQ(result, position * 3) << position;
            } else if (position % 13 == 7) {
                EXPECT_EQ(failure, "failed") << position;
            } else {
                EXPECT_EQ(failure, "") << position;
                EXPECT_EQ(result, position * 3) << position;
            }
        }
        EXPECT_EQ(made_at_turn, expected_at_turn) << workers << " workers";
        EXPECT_GE(failed_by_throw.size(), 6U) << "each of the six throws fails at least its own";
    }
}

// A worker number belongs to one thread: state kept per number is never shared.
// There are never more workers than positions in flight.
TEST(EnginePipeline, EachWorkerNumberIsOneThreads) {
    struct Case {
        unsigned workers;
        unsigned most_numbers;
    };
    const Case cases[] = {{6, 6}, {5000, static_cast<unsigned>(window_cap)}};
    for (const Case& c : cases) {
        std::mutex mutex;
        std::map<unsigned, std::set<std::thread::id>> threads_by_number;
        Ordered_pipeline<std::size_t> pipeline{
            0, 3000, c.workers, 1, [&](std::size_t position, Worker& worker) {
                std::this_thread::yield();
                const std::lock_guard<std::mutex> lock{mutex};
                threads_by_number[worker.index].insert(std::this_thread::get_id());
                return position;
            }};
        for (std::size_t position = 0; position < 3000; ++position) {
            ASSERT_EQ(pipeline.take(), position);
        }
        pipeline.stop();
        std::set<std::thread::id> all_threads;
        for (const auto& [number, threads] : threads_by_number) {
            EXPECT_LT(number, c.most_numbers) << c.workers;
            EXPECT_EQ(threads.size(), 1U) << "worker " << number;
            all_threads.insert(threads.begin(), threads.end());
        }
        EXPECT_EQ(all_threads.size(), threads_by_number.size());
    }
}

// Where the system gives fewer threads than workers asked for (a user's process
// limit), the threads that started do the work; with none, the consumer makes each
// result itself. Run in a child that has become user 65534 under RLIMIT_NPROC, which
// root is not held to.
TEST(EnginePipeline, RunsOnTheThreadsThatCouldStart) {
    enum Verdict { fine = 0, out_of_order = 1, too_many_threads = 2, not_nobody = 3,
                   threw = 4, no_consumer_work = 5 };
    for (const rlim_t limit : {rlim_t{1}, rlim_t{3}}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit processes{limit, limit};
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
                ::setrlimit(RLIMIT_NPROC, &processes) != 0) {
                ::_exit(not_nobody);
            }
            try {
                std::mutex mutex;
                std::set<std::thread::id> threads;
                Ordered_pipeline<std::size_t> pipeline{
                    0, 200, 8, 4, [&](std::size_t position, Worker& worker) {
                        worker.buffer.at(3) = 'x';
                        const std::lock_guard<std::mutex> lock{mutex};
                        threads.insert(std::this_thread::get_id());
                        return position + 1;
                    }};
                for (std::size_t position = 0; position < 200; ++position) {
                    if (pipeline.take() != position + 1) {
                        ::_exit(out_of_order);
                    }
                }
                pipeline.stop();
                // This user may have other processes here: fewer threads, never more.
                if (threads.size() > std::max<rlim_t>(limit - 1, 1)) {
                    ::_exit(too_many_threads);
                }
                if (limit == 1 && threads.count(std::this_thread::get_id()) == 0) {
                    ::_exit(no_consumer_work);
                }
            } catch (...) {
                ::_exit(threw);
            }
            ::_exit(fine);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        if (WEXITSTATUS(status) == not_nobody) {
            GTEST_SKIP() << "cannot become user 65534 under a process limit here";
        }
        EXPECT_EQ(WEXITSTATUS(status), fine) << "with at most " << limit << " processes";
    }
}

}  // namespace
}  // namespace velquist::native::engine
