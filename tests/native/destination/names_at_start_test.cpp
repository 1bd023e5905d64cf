// The names a destination directory held when the run began: a name among them may
// be there still, one that was not is not looked up; and where the directory could
// not be listed, or is not held at all, every name may be there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "engine_fixture.hpp"
#include "native/engine/destination/names_at_start.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::Scratch;
using engine_test::write_file;

TEST(EngineNamesAtStart, OnlyTheNamesListedAtTheStartMayBeThere) {
    Scratch scratch;
    const fs::path directory = scratch.root() / "JPEGImages";
    fs::create_directory(directory);
    const std::string odd = "odd \xff\t name.jpg";
    for (const std::string& name : {std::string{"a.jpg"}, std::string{"b.xml"}, odd}) {
        write_file(directory / name, "x");
    }
    fs::create_directory(directory / "d.jpg");
    const engine::Pinned_directory held{directory.string(),
                                        ::open(directory.c_str(), O_PATH | O_DIRECTORY)};
    const engine::Names_at_start at_start{held};
    write_file(directory / "late.jpg", "made after the start");

    struct Case {
        std::string name;
        bool may_hold;
    };
    const Case cases[] = {
        {"a.jpg", true},     {"b.xml", true}, {odd, true},      {"d.jpg", true},
        {"c.jpg", false},    {"a.jp", false}, {"A.jpg", false}, {"a.jpg ", false},
        {"late.jpg", false}, {"", false},     {".", false},     {"..", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(at_start.may_hold(c.name), c.may_hold) << '"' << c.name << '"';
    }
}

TEST(EngineNamesAtStart, AnyNameMayBeThereWhereNothingWasListed) {
    Scratch scratch;
    const fs::path file = scratch.root() / "not a directory";
    write_file(file, "x");
    const engine::Pinned_directory unpinned{(scratch.root() / "dest").string(), -1};
    const engine::Pinned_directory unreadable{file.string(), ::open(file.c_str(), O_PATH)};
    for (const engine::Pinned_directory* directory : {&unpinned, &unreadable}) {
        const engine::Names_at_start at_start{*directory};
        for (const std::string name : {"a.jpg", "never.xml", ""}) {
            EXPECT_TRUE(at_start.may_hold(name)) << directory->path() << ", " << name;
        }
    }
}

}  // namespace
}  // namespace velquist::native
