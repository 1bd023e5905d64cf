// A stop asked from another thread: the consumer's wait ends, workers waiting for room
// give up, and a hash or a copy under way gives up at its next chunk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/base/pipeline.hpp"
#include "native/engine/base/stop.hpp"
#include "native/engine/read/md5.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/shutil.hpp"

namespace velquist::native::engine {
namespace {

using namespace std::chrono_literals;

// Position 5 is held until released; without a stop, take() at 5 waits for it. The
// release comes long after the stop, so a take() that only a result ends returns 5
// instead of throwing, and the test fails rather than hangs.
TEST(EngineStop, StopEndsTheConsumersWaitAndTheWorkersWaitForRoom) {
    // With many workers, most of them are idle in the window when the stop comes.
    for (const unsigned workers : {1U, 4U, 32U}) {
        Stop_request stop;
        const Active_stop active{&stop};
        std::atomic<bool> released{false};
        std::atomic<std::size_t> started_after_stop{0};
        Ordered_pipeline<std::size_t> pipeline{
            0, 100000, workers, 1, [&](std::size_t position, Worker&) {
                if (stop.requested()) {
                    ++started_after_stop;
                }
                while (position == 5 && !released.load()) {
                    std::this_thread::sleep_for(1ms);
                }
                return position;
            }};
        for (std::size_t position = 0; position < 5; ++position) {
            ASSERT_EQ(pipeline.take(), position);
        }
        // Late enough that every other worker is waiting for room by then.
        std::thread asker{[&stop] {
            std::this_thread::sleep_for(300ms);
            stop.request();
        }};
        std::thread releaser{[&released] {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (!released.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
            }
            released.store(true);
        }};
        bool stopped = false;
        try {
            static_cast<void>(pipeline.take());
        } catch (const Stop_requested&) {
            stopped = true;
        }
        EXPECT_TRUE(stopped) << workers;
        released.store(true);
        asker.join();
        releaser.join();
        pipeline.stop();
        // Those waiting for room when the stop came started nothing after it.
        EXPECT_EQ(started_after_stop.load(), 0U) << workers;
    }
}

// The hash and the copy of a file of several chunks, with a stop asked before: each
// gives up, by Stop_requested, instead of going through the file; asked nothing, they
// go through it.
TEST(EngineStop, HashAndCopyGiveUpBetweenChunks) {
    engine_test::Scratch scratch;
    const std::string source = (scratch.root() / "long.jpg").string();
    engine_test::write_file(source, std::string(std::size_t{3} << 20, 'x'));
    const std::string target = (scratch.root() / "copy.jpg").string();
    struct Case {
        const char* name;
        void (*work)(const std::string& source, const std::string& target);
    };
    const Case cases[] = {
        {"hash",
         [](const std::string& from, const std::string&) {
             mirror::Input_file file{from};
             mirror::Whole_read contents{file};
             Buffer buffer(hash_chunk_size);
             static_cast<void>(md5_hexdigest(contents, buffer));
         }},
        {"copy", [](const std::string& from, const std::string& to) {
             ::unlink(to.c_str());
             mirror::copy_to_new(from, to);
         }}};
    for (const Case& c : cases) {
        for (const bool asked : {false, true}) {
            Stop_request stop;
            const Active_stop active{&stop};
            if (asked) {
                stop.request();
            }
            bool gave_up = false;
            try {
                c.work(source, target);
            } catch (const Stop_requested&) {
                gave_up = true;
            }
            EXPECT_EQ(gave_up, asked) << c.name;
        }
    }
}

}  // namespace
}  // namespace velquist::native::engine
