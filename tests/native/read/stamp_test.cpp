// When a read made ahead of its turn still counts at its turn.
#include "native/engine/read/stamp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace velquist::native::engine {
namespace {

// A read made ahead counts at its turn only for the same file, unchanged, last changed
// more than a tick before the read began: a change within that tick may have kept its
// stamp as it was.
TEST(ReadAheadStamp, CountsOnlyForTheSameUnchangedFileNotChangedWithinATick) {
    const timespec began{1000, 500000000};
    Stamp then{};
    then.identity = Identity{1, 2};
    then.size = 3;
    then.modified = {990, 1};
    then.changed = {990, 1};
    struct Case {
        const char* what;
        void (*change)(Stamp& stamp);
        bool counts;
    };
    const Case cases[] = {
        {"unchanged, changed long before", [](Stamp&) {}, true},
        {"another inode", [](Stamp& now) { now.identity.inode = 9; }, false},
        {"another device", [](Stamp& now) { now.identity.device = 9; }, false},
        {"another size", [](Stamp& now) { now.size = 4; }, false},
        {"modified since", [](Stamp& now) { now.modified.tv_nsec = 2; }, false},
        {"changed since", [](Stamp& now) { now.changed.tv_sec = 1001; }, false},
    };
    for (const Case& c : cases) {
        Stamp now = then;
        c.change(now);
        EXPECT_EQ(still_as_read(then, began, now), c.counts) << c.what;
    }
    EXPECT_FALSE(still_as_read(then, began, std::nullopt)) << "gone";
    // Last changed just before the read began, by either time: read again.
    for (timespec Stamp::*time : {&Stamp::modified, &Stamp::changed}) {
        Stamp racy = then;
        racy.*time = {1000, 499000000};
        EXPECT_FALSE(still_as_read(racy, began, racy));
    }
    // A file system of whole seconds rounds by up to two of them.
    Stamp whole{then};
    whole.modified = whole.changed = {999, 0};
    EXPECT_FALSE(still_as_read(whole, began, whole));
    whole.modified = whole.changed = {997, 0};
    EXPECT_TRUE(still_as_read(whole, began, whole));
}

// Only a worker's read of a file of true size, which is judged again at its turn, is
// spared its last read; the consumer's own reads are made at the turn, as the module
// makes them.
TEST(ReadAheadStamp, OnlyReadsJudgedAtTheirTurnEndShortAtTheirSize) {
    const Turn_thread turn;
    using mirror::Short_at_size;
    EXPECT_EQ(turn.short_at_size(true), Short_at_size::reads_on) << "the consumer's own read";
    EXPECT_EQ(turn.short_at_size(false), Short_at_size::reads_on);
    Short_at_size true_size = Short_at_size::reads_on;
    Short_at_size untrue_size = Short_at_size::ends;
    std::thread worker{[&] {
        true_size = turn.short_at_size(true);
        untrue_size = turn.short_at_size(false);
    }};
    worker.join();
    EXPECT_EQ(true_size, Short_at_size::ends) << "a worker's read of a file of true size";
    EXPECT_EQ(untrue_size, Short_at_size::reads_on) << "a worker's read of one of /proc, say";
}

}  // namespace
}  // namespace velquist::native::engine
