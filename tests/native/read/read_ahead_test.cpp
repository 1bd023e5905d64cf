// What a worker may read before an entry's turn, and which sizes may rule a file out.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/read/read_ahead.hpp"
#include "native/engine/read/true_size.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {
namespace {

namespace fs = std::filesystem;
using engine_test::Scratch;
using engine_test::write_file;

// A tree with a watched directory (where pairs replace names) beside the source.
class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "src");
        fs::create_directories(root() / "dest" / "JPEGImages");
        fs::create_directories(root() / "elsewhere");
        ASSERT_NO_FATAL_FAILURE(write_file(root() / "src" / "plain.jpg", "plain"));
        ASSERT_NO_FATAL_FAILURE(write_file(root() / "dest" / "JPEGImages" / "r.jpg", "old r"));
        ASSERT_NO_FATAL_FAILURE(write_file(root() / "elsewhere" / "e.jpg", "e"));
        ASSERT_EQ(::mkfifo((root() / "src" / "pipe.jpg").c_str(), 0644), 0);
        fs::create_directory(root() / "src" / "folder.jpg");
        const std::vector<std::pair<const char*, std::string>> links = {
            {"src/to-elsewhere.jpg", "../elsewhere/e.jpg"},
            {"src/to-dest.jpg", "../dest/JPEGImages/r.jpg"},
            {"src/absolute-to-dest.jpg", (root() / "dest/JPEGImages/r.jpg").string()},
            {"src/through-link.jpg", "hop.jpg"},
            {"src/hop.jpg", "../dest/JPEGImages/r.jpg"},
            {"src/via-dest.jpg", "../dest/JPEGImages/../../elsewhere/e.jpg"},
            {"src/to-pipe.jpg", "pipe.jpg"},
            {"src/dangling.jpg", "nowhere.jpg"},
            {"dest/JPEGImages/out.jpg", "../../elsewhere/e.jpg"},
            {"src/to-link-in-dest.jpg", "../dest/JPEGImages/out.jpg"},
        };
        for (const auto& [link, target] : links) {
            fs::create_symlink(target, root() / link);
        }
    }

    const fs::path& root() const { return scratch_.root(); }
    std::string at(const char* relative) const { return (root() / relative).string(); }

    // Whether a file of this tree opened ahead keeps the O_NONBLOCK of its open.
    bool stays_nonblocking() const {
        struct statfs file_system {};
        return ::statfs(root().c_str(), &file_system) == 0 &&
               nonblocking_reads_alike_on(static_cast<long>(file_system.f_type));
    }

    Scratch scratch_;
};

TEST_F(ReadAhead, OpensOnlyRegularFilesNotReachedThroughAWatchedDirectory) {
    const Read_ahead watching{{{AT_FDCWD, at("dest/JPEGImages")}}, {at("src")}};
    const Read_ahead nothing_watched;
    struct Case {
        const char* path;
        bool ahead;            // opened by watching
        bool ahead_unwatched;  // opened by nothing_watched
        bool settled;          // by watching
    };
    const Case cases[] = {
        {"src/plain.jpg", true, true, true},
        {"src/to-elsewhere.jpg", true, true, true},
        {"src/to-dest.jpg", false, true, false},
        {"src/absolute-to-dest.jpg", false, true, false},
        {"src/through-link.jpg", false, true, false},
        {"src/via-dest.jpg", false, true, false},
        // Its target is outside, but the link itself is a name a pair may replace.
        {"src/to-link-in-dest.jpg", false, true, false},
        // Left to their turn for what they are, not for where they are.
        {"src/pipe.jpg", false, false, true},
        {"src/to-pipe.jpg", false, false, true},
        {"src/folder.jpg", false, false, true},
        {"src/dangling.jpg", false, false, true},
        {"src/missing.jpg", false, false, true},
    };
    for (const Case& c : cases) {
        const std::optional<mirror::Input_file> file = watching.open(at(c.path));
        EXPECT_EQ(file.has_value(), c.ahead) << c.path;
        if (file) {
            EXPECT_TRUE(S_ISREG(file->status().st_mode)) << c.path;
            EXPECT_EQ((::fcntl(file->fd(), F_GETFL) & O_NONBLOCK) != 0, stays_nonblocking())
                << c.path;
        }
        EXPECT_EQ(nothing_watched.open(at(c.path)).has_value(), c.ahead_unwatched) << c.path;
        EXPECT_EQ(watching.settled(at(c.path)), c.settled) << c.path;
    }
}

// The type the listing gave spares the look before the open, yet what the entry is
// when it is opened decides: listed as a regular file, a link, pipe or directory put
// there since is not opened ahead (nor followed), and listed as anything but a link
// or an untyped entry, it is left to its turn. An entry of a directory held open
// is opened alike, whether the name is looked up in the held directory (a regular
// file's) or along the joined path (the rest, and every one where none is held).
TEST_F(ReadAhead, ListedTypeSparesTheLookButNotTheCheck) {
    const Read_ahead watching{{{AT_FDCWD, at("dest/JPEGImages")}}, {at("src")}};
    const int src = ::open(at("src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    struct Case {
        const char* path;
        unsigned char listed_type;
        bool ahead;
    };
    const Case cases[] = {
        {"src/plain.jpg", DT_REG, true},
        {"src/plain.jpg", DT_UNKNOWN, true},
        {"src/to-elsewhere.jpg", DT_LNK, true},
        {"src/to-dest.jpg", DT_LNK, false},
        // Changed since the listing.
        {"src/to-elsewhere.jpg", DT_REG, false},
        {"src/to-dest.jpg", DT_REG, false},
        {"src/folder.jpg", DT_REG, false},
        {"src/missing.jpg", DT_REG, false},
        {"src/plain.jpg", DT_FIFO, false},
        {"src/plain.jpg", DT_DIR, false},
        {"src/plain.jpg", DT_CHR, false},
    };
    for (const Case& c : cases) {
        const std::string name = fs::path{c.path}.filename().string();
        for (const int held : {-2, src, -1}) {
            const std::optional<mirror::Input_file> file =
                held == -2 ? watching.open(at(c.path), c.listed_type)
                           : watching.open_entry(held, at("src"), name, c.listed_type);
            EXPECT_EQ(file.has_value(), c.ahead)
                << c.path << " listed as " << int{c.listed_type} << ", held " << held;
            if (file) {
                EXPECT_TRUE(S_ISREG(file->status().st_mode)) << c.path;
                EXPECT_EQ((::fcntl(file->fd(), F_GETFL) & O_NONBLOCK) != 0, stays_nonblocking())
                    << c.path;
                struct stat named {};
                ASSERT_EQ(::stat(at(c.path).c_str(), &named), 0) << c.path;
                EXPECT_EQ(file->status().st_ino, named.st_ino) << c.path;
            }
        }
    }
    ::close(src);
}

// A file opened ahead is read through a blocking descriptor where its file system
// could tell the two apart (the kernel's own files: /proc here), and the open's
// non-blocking one is kept only where it reads the same. Files of the two kinds in
// turn: each device's answer is looked up once, then remembered beside the other's.
TEST_F(ReadAhead, ADescriptorStaysNonBlockingOnlyWhereReadsIgnoreTheFlag) {
    const Read_ahead nothing_watched;
    const std::string plain = at("src/plain.jpg");
    for (const std::string& path :
         {plain, std::string{"/proc/self/status"}, plain, std::string{"/proc/version"}, plain}) {
        const std::optional<mirror::Input_file> file = nothing_watched.open(path);
        ASSERT_TRUE(file.has_value()) << path;
        const bool nonblocking = (::fcntl(file->fd(), F_GETFL) & O_NONBLOCK) != 0;
        EXPECT_EQ(nonblocking, path == plain && stays_nonblocking()) << path;
    }
    EXPECT_TRUE(nonblocking_reads_alike_on(EXT4_SUPER_MAGIC));
    EXPECT_TRUE(nonblocking_reads_alike_on(TMPFS_MAGIC));
    EXPECT_FALSE(nonblocking_reads_alike_on(PROC_SUPER_MAGIC));
    EXPECT_FALSE(nonblocking_reads_alike_on(TRACEFS_MAGIC));
    EXPECT_FALSE(nonblocking_reads_alike_on(0x65735546));  // FUSE
}

// A named pipe is not even opened ahead: an open by a reader would let a writer that
// waits for one go on, which the module would not do before the pipe's turn.
TEST_F(ReadAhead, ANamedPipeIsNotOpened) {
    const Read_ahead nothing_watched;
    for (const char* path : {"src/pipe.jpg", "src/to-pipe.jpg"}) {
        EXPECT_FALSE(nothing_watched.open(at(path)).has_value()) << path;
        const int writer = ::open(at("src/pipe.jpg").c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_EQ(writer, -1) << path << ": a reader holds the pipe open";
        EXPECT_EQ(errno, ENXIO) << path;
        if (writer >= 0) {
            ::close(writer);
        }
    }
}

// A source directory reached through a watched one leaves every entry to its turn.
TEST_F(ReadAhead, SourceReachedThroughAWatchedDirectoryIsReadAtItsTurn) {
    fs::create_symlink("../../src", root() / "dest" / "JPEGImages" / "src-link");
    const int held = ::open(at("dest/JPEGImages").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    const Read_ahead watching{{{held, "unused"}}, {at("dest/JPEGImages/src-link")}};
    EXPECT_FALSE(watching.open(at("dest/JPEGImages/src-link/plain.jpg")).has_value());
    const int src = ::open(at("src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(src, 0);
    EXPECT_FALSE(
        watching.open_entry(src, at("dest/JPEGImages/src-link"), "plain.jpg", DT_REG).has_value());
    ::close(src);
    EXPECT_FALSE(watching.settled(at("src/plain.jpg")));
    // A watched directory that does not exist (a dry run's) watches nothing.
    const Read_ahead missing{{{AT_FDCWD, at("dest/nothing")}}, {at("src")}};
    EXPECT_TRUE(missing.open(at("src/to-dest.jpg")).has_value());
    ::close(held);
}

TEST(TrueSize, OnlyRegularFilesOfFileSystemsThatReportTheirLengths) {
    Scratch scratch;
    ASSERT_NO_FATAL_FAILURE(write_file(scratch.root() / "f.jpg", "twelve bytes"));
    const True_size here{scratch.root().string()};
    const True_size proc_first{"/proc"};
    struct Case {
        std::string path;
        bool true_size;
    };
    const Case cases[] = {
        {(scratch.root() / "f.jpg").string(), true},
        {"/proc/version", false},
        {"/proc/self/status", false},
        {"/sys/kernel/mm/transparent_hugepage/enabled", false},
        {"/dev/null", false},
    };
    for (const Case& c : cases) {
        if (::access(c.path.c_str(), R_OK) != 0) {
            continue;
        }
        const mirror::Input_file file{c.path};
        EXPECT_EQ(here.holds_for(file), c.true_size) << c.path;
        EXPECT_EQ(proc_first.holds_for(file), c.true_size) << c.path << ", /proc first";
    }
    EXPECT_FALSE(sizes_are_true_on(PROC_SUPER_MAGIC));
    EXPECT_FALSE(sizes_are_true_on(SYSFS_MAGIC));
    EXPECT_TRUE(sizes_are_true_on(EXT4_SUPER_MAGIC));
    EXPECT_TRUE(sizes_are_true_on(TMPFS_MAGIC));
}


}  // namespace
}  // namespace velquist::native::engine
