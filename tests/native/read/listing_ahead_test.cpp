// The source images listed ahead: what is taken is what os.listdir gives at that
// moment's directory, its failure is the one listdir throws, met only when taken, and
// a listing never taken does not hold up the run that drops it.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "engine_fixture.hpp"
#include "native/engine/read/listing_ahead.hpp"
#include "native/mirror/host_error.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::Scratch;
using engine_test::write_file;

std::set<std::string> names_of(const mirror::Names& names) {
    std::set<std::string> all;
    for (std::size_t i = 0; i < names.size(); ++i) {
        all.emplace(names[i]);
    }
    return all;
}

TEST(EngineListingAhead, TakesWhatListdirGives) {
    Scratch scratch;
    const fs::path directory = scratch.root() / "JPEGImages";
    fs::create_directory(directory);
    std::set<std::string> expected;
    for (int k = 0; k < 300; ++k) {
        const std::string name = "image" + std::to_string(k) + ".jpg";
        expected.insert(name);
        write_file(directory / name, "x");
    }
    expected.insert("odd \xff name.jpg");
    write_file(directory / "odd \xff name.jpg", "x");
    fs::create_directory(directory / "sub.jpg");
    expected.insert("sub.jpg");
    engine::Listing_ahead listing{directory.string()};
    const mirror::Names names = listing.take();
    EXPECT_EQ(names_of(names), expected);
    EXPECT_EQ(names.size(), expected.size());
}

// Listed ahead, and changed before it is taken: what is taken is what the directory
// holds when taken, as the module's listdir at that step gives it. The pause gives the
// listing time to be made first; were it not, it would list the change all the same.
TEST(EngineListingAhead, ChangedBeforeItIsTakenItIsListedAgain) {
    struct Case {
        const char* what;
        void (*change)(const fs::path& directory);
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"a name added", [](const fs::path& d) { write_file(d / "c.jpg", "c"); },
         {"a.jpg", "b.jpg", "c.jpg"}},
        {"a name removed", [](const fs::path& d) { fs::remove(d / "b.jpg"); }, {"a.jpg"}},
        {"renamed away, another made in its place",
         [](const fs::path& d) {
             fs::rename(d, d.string() + ".moved");
             fs::create_directory(d);
             write_file(d / "z.jpg", "z");
         },
         {"z.jpg"}},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const fs::path directory = scratch.root() / "JPEGImages";
        fs::create_directory(directory);
        write_file(directory / "a.jpg", "a");
        write_file(directory / "b.jpg", "b");
        engine::Listing_ahead listing{directory.string()};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c.change(directory);
        EXPECT_EQ(names_of(listing.take()), c.expected) << c.what;
    }
}

TEST(EngineListingAhead, ItsFailureIsListdirsAndComesWhenTaken) {
    Scratch scratch;
    write_file(scratch.root() / "a file", "x");
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(scratch.root() / "missing").string(), ENOENT},
        {(scratch.root() / "a file").string(), ENOTDIR},
    };
    for (const Case& c : cases) {
        engine::Listing_ahead listing{c.path};  // constructing it throws nothing
        try {
            listing.take();
            ADD_FAILURE() << c.path << ": listed";
        } catch (const mirror::Host_error& error) {
            EXPECT_EQ(error.error_number(), c.error) << c.path;
            EXPECT_EQ(error.last_line(), "OSError: [Errno " + std::to_string(c.error) + "] " +
                                             std::strerror(c.error) + ": '" + c.path + "'")
                << c.path;
        }
    }
}

TEST(EngineListingAhead, ListingsNeverTakenAreDroppedAndOneTakenStillListsItAll) {
    Scratch scratch;
    const fs::path directory = scratch.root() / "many";
    fs::create_directory(directory);
    for (int k = 0; k < 20000; ++k) {
        write_file(directory / std::to_string(k), "");
    }
    for (int round = 0; round < 20; ++round) {
        engine::Listing_ahead dropped{directory.string()};
    }
    // The listings dropped above end on their own; one taken still lists it all.
    engine::Listing_ahead listing{directory.string()};
    EXPECT_EQ(listing.take().size(), 20000U);
}

}  // namespace
}  // namespace velquist::native
