// The workers' staging directories: made fresh under the run's token, or not used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "engine_fixture.hpp"
#include "native/engine/staging.hpp"
#include "native/mirror/str.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::Scratch;
using engine_test::write_file;

constexpr char token[] = "0123456789abcdef";

// Makes the two destination directories and the temporary names of pair 3, but no worker
// directory, which is left to Staging.
struct Destination {
    explicit Destination(const fs::path& root) {
        dataset.to_jpg_dir = (root / "dest" / "JPEGImages").string();
        dataset.to_xml_dir = (root / "dest" / "Annotations").string();
        fs::create_directories(dataset.to_jpg_dir);
        fs::create_directories(dataset.to_xml_dir);
        pair.tmp_jpg = dataset.to_jpg_dir + "/.velquist-" + token + "-3.jpg.tmp";
        pair.tmp_xml = dataset.to_xml_dir + "/.velquist-" + token + "-3.xml.tmp";
    }
    // The name expected for a worker's directory: worker 1 with ".jpg" gives
    // ".velquist-0123456789abcdef-worker1.jpg.tmp".
    std::string staging(const std::string& directory, unsigned worker, const char* suffix) const {
        return directory + "/.velquist-" + token + "-worker" + std::to_string(worker) + suffix +
               ".tmp";
    }
    engine::Dataset_paths dataset;
    engine::Pair_paths pair;
};

TEST(EngineStaging, StagesIntoFreshDirectoriesAndRemovesThem) {
    Scratch scratch;
    const Destination d{scratch.root()};
    const std::string jpg = d.staging(d.dataset.to_jpg_dir, 1, ".jpg");
    const std::string xml = d.staging(d.dataset.to_xml_dir, 1, ".xml");
    {
        // Two workers means indexes 0 and 1, so 1 is the last that can stage. The inner scope ends
        // the object's life before the checks that its directories are gone.
        engine::Staging staging{d.dataset, token, 2};
        const std::optional<engine::Pair_paths> staged = staging.staged(1, d.pair);
        ASSERT_TRUE(staged);
        // Staging keeps the temporary's file name and only puts the worker's directory in front of
        // it.
        EXPECT_EQ(staged->tmp_jpg, jpg + "/.velquist-" + token + "-3.jpg.tmp");
        EXPECT_EQ(staged->tmp_xml, xml + "/.velquist-" + token + "-3.xml.tmp");
        struct stat status {};
        // Unlike stat, lstat does not follow a link, so a link to a directory would fail the
        // S_ISDIR check.
        ASSERT_EQ(::lstat(jpg.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700U);
        // Beyond the workers it was made for, nothing is staged.
        EXPECT_FALSE(staging.staged(2, d.pair));
    }
    // symlink_status also reports a dangling link as present, which a plain exists on the path
    // would miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(jpg)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(xml)));
}

// Whatever already holds a staging name (here a link to a directory outside, under
// the very token of the run) is neither written through nor removed: that worker
// stages nothing.
TEST(EngineStaging, TakenNamesAreLeftAloneAndNothingIsStaged) {
    Scratch scratch;
    const Destination d{scratch.root()};
    const fs::path outside = scratch.root() / "outside";
    fs::create_directory(outside);
    // Gives the outside directory one entry, so the count at the end shows both a removal and an
    // addition.
    write_file(outside / "kept", "kept");
    for (const auto& [directory, suffix] :
         {std::pair{d.dataset.to_jpg_dir, ".jpg"}, std::pair{d.dataset.to_xml_dir, ".xml"}}) {
        fs::create_directory_symlink(outside, d.staging(directory, 0, suffix));
    }
    {
        engine::Staging staging{d.dataset, token, 1};
        EXPECT_FALSE(staging.staged(0, d.pair));
        // Asked again, because a first refusal must not lead to a later call using the taken name.
        EXPECT_FALSE(staging.staged(0, d.pair));
    }
    // Checked after the Staging is destroyed, so its cleanup is covered too: it must not remove
    // links it did not make.
    EXPECT_TRUE(fs::is_symlink(d.staging(d.dataset.to_jpg_dir, 0, ".jpg")));
    EXPECT_TRUE(fs::is_symlink(d.staging(d.dataset.to_xml_dir, 0, ".xml")));
    EXPECT_EQ(std::distance(fs::directory_iterator{outside}, fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace velquist::native
