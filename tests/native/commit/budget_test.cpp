// The write-ahead budget: what fits, what does not, and that no interleaving of
// reservations and releases on several threads takes more than the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "native/engine/commit/write_ahead_budget.hpp"

namespace velquist::native::engine {
namespace {

TEST(EngineBudget, ReservesUpToTheLimitAndTheFirstCopyAlwaysFits) {
    struct Step {
        bool reserve;  // or release
        std::uint64_t bytes;
        bool fits;  // for a reservation
    };
    const Step steps[] = {
        {true, 150, true},                      // the first, even over the limit of 100
        {true, 1, false},                       // nothing more while it is in flight
        {false, 150, false},                    // its copy renamed
        {true, 60, true},    {true, 40, true},  // exactly the limit
        {true, 1, false},    {false, 40, false}, {true, 41, false}, {true, 40, true},
    };
    Write_ahead_budget budget{100};
    int number = 0;
    for (const Step& step : steps) {
        ++number;
        if (step.reserve) {
            EXPECT_EQ(budget.reserve(step.bytes), step.fits) << "step " << number;
        } else {
            budget.release(step.bytes);
        }
    }
    EXPECT_EQ(budget.in_flight(), 100U);
}

TEST(EngineBudget, ThreadsNeverHoldMoreThanTheLimit) {
    constexpr std::uint64_t limit = 1000;
    Write_ahead_budget budget{limit};
    std::atomic<std::uint64_t> held{0};
    std::atomic<std::uint64_t> most_held{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < 20000; ++i) {
                const std::uint64_t bytes = 1 + (i * 7 + t * 13) % 300;
                if (!budget.reserve(bytes)) {
                    continue;
                }
                const std::uint64_t now = held.fetch_add(bytes) + bytes;
                std::uint64_t most = most_held.load();
                while (now > most && !most_held.compare_exchange_weak(most, now)) {
                }
                std::this_thread::yield();  // others reserve meanwhile, even on one core
                held.fetch_sub(bytes);
                budget.release(bytes);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_LE(most_held.load(), limit);
    EXPECT_GT(most_held.load(), 300U);  // several were in flight at once
    EXPECT_EQ(budget.in_flight(), 0U);
}

}  // namespace
}  // namespace velquist::native::engine
