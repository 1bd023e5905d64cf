// The workers' staging directories: made fresh under the run's token and locked while
// the run has them, or not used; left-overs of runs that are gone are removed, and
// nothing else is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "engine_fixture.hpp"
#include "native/engine/commit/staging.hpp"
#include "native/engine/job.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::Scratch;
using engine_test::write_file;

constexpr char token[] = "0123456789abcdef";

engine::Pinned_directory pinned(const fs::path& path) {
    fs::create_directories(path);
    return engine::Pinned_directory{path.string(),
                                    ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
}

struct Destination_dirs {
    explicit Destination_dirs(const fs::path& root)
        : jpg_dir{root / "dest" / "JPEGImages"},
          xml_dir{root / "dest" / "Annotations"},
          destination{pinned(jpg_dir), pinned(xml_dir)} {
        pair.tmp_jpg = destination.jpg.place(std::string{".velquist-"} + token + "-3.jpg.tmp");
        pair.tmp_xml = destination.xml.place(std::string{".velquist-"} + token + "-3.xml.tmp");
    }
    fs::path jpg_dir;
    fs::path xml_dir;
    engine::Destination destination;
    engine::Pair_paths pair;
};

std::string staging_name(unsigned worker, const char* suffix) {
    return std::string{".velquist-"} + token + "-worker" + std::to_string(worker) + suffix + ".tmp";
}

std::set<std::string> names_in(const fs::path& directory) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator{directory}) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(EngineStaging, StagesIntoFreshLockedDirectoriesAndRemovesThem) {
    Scratch scratch;
    const Destination_dirs d{scratch.root()};
    const fs::path jpg = d.jpg_dir / staging_name(1, ".jpg");
    const fs::path xml = d.xml_dir / staging_name(1, ".xml");
    {
        engine::Staging staging{d.destination, token, 2};
        const std::optional<engine::Pair_paths> staged = staging.staged(1, d.pair);
        ASSERT_TRUE(staged);
        EXPECT_EQ(staged->tmp_jpg.path, (jpg / d.pair.tmp_jpg.name).string());
        EXPECT_EQ(staged->tmp_xml.path, (xml / d.pair.tmp_xml.name).string());
        struct stat status {};
        ASSERT_EQ(::lstat(jpg.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0700U);
        // The run holds it: another open of it cannot take the lock, and a later run's
        // clean-up leaves it.
        const int other = ::open(jpg.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(other, 0);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
        engine::remove_stale_staging(d.destination);
        EXPECT_TRUE(fs::is_directory(jpg));
        EXPECT_TRUE(fs::is_directory(xml));
        // Beyond the workers it was made for, nothing is staged.
        EXPECT_FALSE(staging.staged(2, d.pair));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(jpg)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(xml)));
}

// Whatever already holds a staging name (here a link to a directory outside, under
// the very token of the run) is neither written through nor removed: that worker
// stages nothing.
TEST(EngineStaging, TakenNamesAreLeftAloneAndNothingIsStaged) {
    Scratch scratch;
    const Destination_dirs d{scratch.root()};
    const fs::path outside = scratch.root() / "outside";
    fs::create_directory(outside);
    write_file(outside / "kept", "kept");
    fs::create_directory_symlink(outside, d.jpg_dir / staging_name(0, ".jpg"));
    fs::create_directory_symlink(outside, d.xml_dir / staging_name(0, ".xml"));
    {
        engine::Staging staging{d.destination, token, 1};
        EXPECT_FALSE(staging.staged(0, d.pair));
        EXPECT_FALSE(staging.staged(0, d.pair));
    }
    EXPECT_TRUE(fs::is_symlink(d.jpg_dir / staging_name(0, ".jpg")));
    EXPECT_TRUE(fs::is_symlink(d.xml_dir / staging_name(0, ".xml")));
    EXPECT_EQ(names_in(outside), std::set<std::string>{"kept"});
}

// A run killed outright leaves its staging directories, with copies inside. A later
// run removes those of runs that are gone, and leaves all that is not plainly such a
// directory: a live run's (locked), a link, one of another mode, one holding anything
// but temporaries, names that only look alike.
TEST(EngineStaging, StaleStagingDirectoriesOfGoneRunsAreRemovedAndNothingElse) {
    Scratch scratch;
    const Destination_dirs d{scratch.root()};
    const fs::path outside = scratch.root() / "outside";
    fs::create_directory(outside);
    write_file(outside / ".velquist-0123456789abcdef-0.jpg.tmp", "not ours");

    const auto made = [](const fs::path& directory, mode_t mode = 0700) {
        fs::create_directory(directory);
        EXPECT_EQ(::chmod(directory.c_str(), mode), 0);
        return directory;
    };
    // Gone, each with the copies it was writing: removed.
    const fs::path gone_jpg = made(d.jpg_dir / ".velquist-00000000000000aa-worker0.jpg.tmp");
    write_file(gone_jpg / ".velquist-00000000000000aa-17.jpg.tmp", "half a copy");
    const fs::path gone_xml = made(d.xml_dir / ".velquist-00000000000000aa-worker12.xml.tmp");
    write_file(gone_xml / ".velquist-00000000000000aa-17.xml.tmp", "<a/>");
    made(d.jpg_dir / ".velquist-00000000000000bb-worker3.jpg.tmp");
    // Left.
    const fs::path live = made(d.jpg_dir / ".velquist-00000000000000cc-worker0.jpg.tmp");
    const int live_lock = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(live_lock, 0);
    ASSERT_EQ(::flock(live_lock, LOCK_EX | LOCK_NB), 0);
    fs::create_directory_symlink(outside, d.jpg_dir / ".velquist-00000000000000dd-worker0.jpg.tmp");
    made(d.jpg_dir / ".velquist-00000000000000ee-worker0.jpg.tmp", 0755);
    const fs::path holding = made(d.xml_dir / ".velquist-00000000000000ff-worker0.xml.tmp");
    write_file(holding / "notes.txt", "someone's");
    write_file(holding / ".velquist-00000000000000ff-2.xml.tmp", "<b/>");
    const fs::path with_link = made(d.xml_dir / ".velquist-0000000000000011-worker0.xml.tmp");
    fs::create_symlink(outside / ".velquist-0123456789abcdef-0.jpg.tmp",
                       with_link / ".velquist-0000000000000011-0.xml.tmp");
    for (const char* name :
         {".velquist-00000000000000aa-worker0.xml.tmp", ".velquist-00000000000000AA-worker0.jpg.tmp",
          ".velquist-0000000000000aa-worker0.jpg.tmp", ".velquist-00000000000000aa-workerx.jpg.tmp",
          ".velquist-00000000000000aa-worker0.jpg.tmp.old", "velquist-00000000000000aa-worker0.jpg.tmp"}) {
        made(d.jpg_dir / name);
    }
    write_file(d.jpg_dir / ".velquist-0000000000000022-worker0.jpg.tmp", "a file");
    const std::set<std::string> jpg_before = names_in(d.jpg_dir);
    const std::set<std::string> xml_before = names_in(d.xml_dir);

    engine::remove_stale_staging(d.destination);
    ::close(live_lock);

    std::set<std::string> jpg_expected = jpg_before;
    jpg_expected.erase(".velquist-00000000000000aa-worker0.jpg.tmp");
    jpg_expected.erase(".velquist-00000000000000bb-worker3.jpg.tmp");
    std::set<std::string> xml_expected = xml_before;
    xml_expected.erase(".velquist-00000000000000aa-worker12.xml.tmp");
    EXPECT_EQ(names_in(d.jpg_dir), jpg_expected);
    EXPECT_EQ(names_in(d.xml_dir), xml_expected);
    EXPECT_EQ(names_in(holding), (std::set<std::string>{"notes.txt"}));
    EXPECT_TRUE(fs::is_symlink(with_link / ".velquist-0000000000000011-0.xml.tmp"));
    EXPECT_EQ(names_in(outside), std::set<std::string>{".velquist-0123456789abcdef-0.jpg.tmp"});
}

// A run killed outright (SIGKILL) leaves its staging directories in DEST, with the
// copies written ahead in them where they were made under names (those made with no
// name go with the run). The next run removes them: afterwards DEST holds the pairs
// and nothing of either run's making.
TEST(EngineStaging, NextRunRemovesWhatAKilledRunLeft) {
    Scratch scratch;
    const fs::path root = scratch.root();
    for (const char* directory : {"src/JPEGImages", "src/Annotations", "test", "train"}) {
        fs::create_directories(root / directory);
    }
    for (int k = 0; k < 40; ++k) {
        const std::string n = std::to_string(k);
        write_file(root / "test" / ("r" + n + ".jpg"), "image " + n);
        write_file(root / "src" / "JPEGImages" / ("s" + n + ".jpg"), "image " + n);
        write_file(root / "src" / "Annotations" / ("s" + n + ".xml"), "<s" + n + "/>");
    }
    // Holds the killed run: its workers write ahead the pairs around it.
    write_file(root / "train" / "empty.jpg", "");
    const fs::path fifo = root / "src" / "JPEGImages" / "hold.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    write_file(root / "src" / "Annotations" / "hold.xml", "<hold/>");
    const Job_arguments arguments{(root / "src").string(), (root / "dest").string(),
                                  (root / "test").string(), (root / "train").string()};
    const auto left_in_dest = [&root] {
        std::set<std::string> left;
        for (const char* kind : {"JPEGImages", "Annotations"}) {
            std::error_code missing;
            for (const fs::directory_entry& entry :
                 fs::recursive_directory_iterator{root / "dest" / kind, missing}) {
                if (entry.path().filename().string().rfind(".velquist-", 0) == 0) {
                    left.insert(entry.path().lexically_relative(root).string());
                }
            }
        }
        return left;
    };

    // Older than the tick within which a file read ahead counts as changed at its turn:
    // the killed run's consumer then only commits what the workers staged, and waits at
    // the pipe, instead of copying the pairs before it at their turns.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::FILE* sink = std::fopen("/dev/null", "w");
        ::_exit(run_job(arguments, Job_options{8}, sink, sink));
    }
    // Copies written ahead, within generous time on a busy machine: in the staging
    // directories, or held by the run as files with no name in them.
    const std::string held_prefix = (root / "dest").string() + "/";
    const auto held_without_name = [child, &held_prefix] {
        std::size_t held = 0;
        const fs::path descriptors = "/proc/" + std::to_string(child) + "/fd";
        std::error_code gone;
        for (const fs::directory_entry& entry : fs::directory_iterator{descriptors, gone}) {
            std::error_code unreadable;
            const std::string target = fs::read_symlink(entry.path(), unreadable).string();
            held += target.rfind(held_prefix, 0) == 0 &&
                    target.find(".tmp/#") != std::string::npos && target.size() > 10 &&
                    target.substr(target.size() - 10) == " (deleted)";
        }
        return held;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::size_t copies_left = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        copies_left = held_without_name();
        for (const std::string& path : left_in_dest()) {
            copies_left += path.find(".tmp/") != std::string::npos ? 1 : 0;
        }
        if (copies_left >= 4) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GE(copies_left, 4U) << "the killed run wrote nothing ahead";
    ASSERT_FALSE(left_in_dest().empty());

    fs::remove(fifo);
    write_file(fifo, "not held now");
    std::FILE* sink = std::fopen("/dev/null", "w");
    EXPECT_EQ(run_job(arguments, Job_options{8}, sink, sink), 0);
    std::fclose(sink);
    EXPECT_EQ(left_in_dest(), std::set<std::string>{});
    for (int k = 0; k < 40; ++k) {
        const std::string n = std::to_string(k);
        EXPECT_TRUE(fs::is_regular_file(root / "dest" / "Annotations" / ("r" + n + ".xml"))) << n;
    }
}

}  // namespace
}  // namespace velquist::native
