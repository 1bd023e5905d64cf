// The listing's arena of names: whatever bytes a name holds and however many there
// are, each position gives back its own name and type.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "native/mirror/names.hpp"

namespace {

namespace mirror = velquist::native::mirror;

struct Entry {
    std::string name;
    unsigned char type;
};

void expect_holds(const mirror::Names& names, const std::vector<Entry>& entries) {
    ASSERT_EQ(names.size(), entries.size());
    EXPECT_EQ(names.empty(), entries.empty());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(names[i], entries[i].name) << "position " << i;
        ASSERT_EQ(names.type(i), entries[i].type) << "position " << i;
    }
}

TEST(MirrorNames, EachPositionGivesItsOwnNameAndType) {
    // Names that are not UTF-8 or that hold bytes a text would not (a NUL cannot come
    // from a directory, but the arena is no C string), empty ones beside long ones, and
    // enough of them to span several blocks of offsets and several remappings.
    std::vector<Entry> entries = {
        {"", DT_REG},
        {std::string("\xff\xfe\x80.jpg"), DT_REG},
        {std::string("a\0b", 3), DT_FIFO},
        {std::string(255, 'x'), DT_LNK},
        {"", DT_DIR},
        {std::string("\xc3\x28"), DT_UNKNOWN},
    };
    for (std::size_t i = 0; i < 20000; ++i) {
        std::string name = std::to_string(i * 7919) + ".jpg";
        if (i % 997 == 0) {
            name = std::string(200 + i % 56, static_cast<char>(0x80 + i % 100));
        }
        entries.push_back({name, static_cast<unsigned char>(i % 13)});
    }
    entries.push_back({"", DT_SOCK});
    // A few blocks of the longest names a directory lists, one after the other.
    for (std::size_t i = 0; i < 1000; ++i) {
        entries.push_back({std::string(255, static_cast<char>('a' + i % 26)), DT_REG});
    }
    entries.push_back({"last", DT_REG});

    mirror::Names names;
    expect_holds(names, {});
    for (const Entry& entry : entries) {
        names.push_back(entry.name, entry.type);
    }
    expect_holds(names, entries);

    // Moved whole: the new owner gives the same, the old one nothing.
    mirror::Names moved = std::move(names);
    expect_holds(moved, entries);
    expect_holds(names, {});  // NOLINT(bugprone-use-after-move): left empty on purpose
    names.push_back("again", DT_REG);
    expect_holds(names, {{"again", DT_REG}});
    mirror::Names assigned;
    assigned.push_back("left behind", DT_REG);
    assigned = std::move(moved);
    expect_holds(assigned, entries);
    expect_holds(moved, {});  // NOLINT(bugprone-use-after-move): left empty on purpose
}

// Names longer than any directory lists, enough of them to overflow a block's offsets,
// are refused rather than given back wrong.
TEST(MirrorNames, NamesTooLongForABlockAreRefused) {
    mirror::Names names;
    const std::string name(1000, 'x');
    EXPECT_THROW(
        {
            for (int i = 0; i < 256; ++i) {
                names.push_back(name, DT_REG);
            }
        },
        std::length_error);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(names[i], name) << "position " << i;
    }
}

}  // namespace
