// The old files handed over by the commit: every descriptor is closed by the time the
// piece is gone, and the descriptors it holds stay under a quarter of the limit, so a
// run under a low RLIMIT_NOFILE does not run out of them; a drain closes all handed
// over before it returns, so that their files' room is free for a copy tried again,
// and removes every name handed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/commit/retired_files.hpp"

namespace velquist::native::engine {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The threads started at once, and those in all once a file is retired.
struct Threads {
    unsigned at_start;
    unsigned freeing;
};
constexpr Threads thread_counts[] = {{0, 0}, {1, 0}, {8, 0}, {2, 16}};

std::string named(const Threads& threads) {
    return "threads " + std::to_string(threads.at_start) + "/" + std::to_string(threads.freeing);
}

TEST(EngineRetiredFiles, ClosesEveryDescriptorUnderALowLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (const Threads& threads : thread_counts) {
        rlimit low = saved;
        low.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        std::vector<int> handed;
        {
            Retired_files retired{threads.at_start, threads.freeing};
            // Far more than the limit allows open at once.
            for (int k = 0; k < 1000; ++k) {
                const int fd = ::open("/", O_PATH | O_CLOEXEC);
                ASSERT_GE(fd, 0) << named(threads) << ", descriptor " << k;
                handed.push_back(fd);
                retired.free_later(engine::Descriptor{fd});
            }
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        for (const int fd : handed) {
            // Numbers are reused: none is open once all are closed.
            EXPECT_FALSE(is_open(fd)) << named(threads) << ", fd " << fd;
        }
    }
}

// closed() is what tells a failed copy whether room came back while it ran: it counts
// every descriptor a thread closed, so after a drain it has moved by all handed over
// since; without threads each is closed before retire returns, and it stays put. The
// names handed over among them are all gone after the drain, and are not counted:
// removing a second name frees nothing.
TEST(EngineRetiredFiles, DrainReturnsOnceAllIsDoneAndCountsWhatTheThreadsClosed) {
    engine_test::Scratch scratch;
    const int directory = ::open(scratch.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    for (const Threads& threads : thread_counts) {
        Retired_files retired{threads.at_start, threads.freeing};
        retired.wait_until_freed();
        EXPECT_EQ(retired.closed(), 0U) << named(threads);
        for (int round = 1; round <= 20; ++round) {
            std::vector<int> handed;
            std::vector<std::string> names;
            for (int k = 0; k < 50; ++k) {
                const int fd = ::open("/", O_PATH | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                handed.push_back(fd);
                retired.free_later(engine::Descriptor{fd});
                if (k % 5 == 0) {
                    names.push_back("t" + std::to_string(threads.at_start) + "-" +
                                    std::to_string(round) + "-" + std::to_string(k));
                    engine_test::write_file(scratch.root() / names.back(), "x");
                    retired.remove_name(directory, names.back());
                }
            }
            retired.wait_until_freed();
            for (const int fd : handed) {
                ASSERT_FALSE(is_open(fd)) << named(threads) << ", round " << round;
            }
            for (const std::string& name : names) {
                EXPECT_FALSE(std::filesystem::exists(scratch.root() / name))
                    << named(threads) << ", " << name;
            }
            EXPECT_EQ(retired.closed(), threads.at_start == 0 ? 0U : 50U * round)
                << named(threads) << ", round " << round;
        }
    }
    ::close(directory);
}


// Names alone wake no thread until a few are queued: a drain still finds every one of
// them gone however few were handed over, and so does the end of the piece without a
// drain, also where the descriptor limit leaves room for fewer queued than that.
TEST(EngineRetiredFiles, EveryNameIsRemovedHoweverFewAreQueued) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    engine_test::Scratch scratch;
    const int directory = ::open(scratch.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    struct Case {
        rlim_t descriptors;  // 0: the limit as it is
        int names;
        bool drained;  // wait_until_freed() before the piece goes
    };
    const Case cases[] = {{0, 1, true},  {0, 3, true},  {0, 8, true}, {0, 13, true},
                          {0, 3, false}, {0, 13, false}, {8, 1, true}, {8, 5, true},
                          {8, 5, false}};
    int made = 0;
    for (const Case& c : cases) {
        const std::string what = "limit " + std::to_string(c.descriptors) + ", " +
                                 std::to_string(c.names) + " names" +
                                 (c.drained ? ", drained" : ", not drained");
        std::vector<std::string> names;
        for (int k = 0; k < c.names; ++k) {
            names.push_back("n" + std::to_string(made++));
            engine_test::write_file(scratch.root() / names.back(), "x");
        }
        if (c.descriptors != 0) {
            rlimit low = saved;
            low.rlim_cur = c.descriptors;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        {
            Retired_files retired{2, 4};
            for (const std::string& name : names) {
                retired.remove_name(directory, name);
            }
            if (c.drained) {
                retired.wait_until_freed();
                for (const std::string& name : names) {
                    EXPECT_FALSE(std::filesystem::exists(scratch.root() / name))
                        << what << ", " << name;
                }
            }
        }
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        for (const std::string& name : names) {
            EXPECT_FALSE(std::filesystem::exists(scratch.root() / name)) << what << ", " << name;
        }
    }
    ::close(directory);
}

}  // namespace
}  // namespace velquist::native::engine
