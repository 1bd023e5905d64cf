// open(path, "rb") and read(), with the IOErrors Python 2.7.18 raises.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "mirror_fixture.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"

namespace {

namespace mirror = velquist::native::mirror;

using velquist::native::mirror_test::failure_of;
using velquist::native::mirror_test::run_as_nobody;
using velquist::native::mirror_test::write_file;

// Opening happens in the constructor, so building the object is enough to provoke the error;
// nothing is read.
std::string open_failure(const std::string& path) {
    return failure_of([&path] { const mirror::Input_file file(path); });
}

class MirrorFile : public velquist::native::mirror_test::Scratch_directory {
protected:
    // A fatal assertion inside a helper returns from that helper alone. The wrapper macro makes
    // SetUp stop as well, so that no later step runs on a half-built directory.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Scratch_directory::SetUp());
        ASSERT_NO_FATAL_FAILURE(make_dir("dir"));
        ASSERT_NO_FATAL_FAILURE(write_file(at("file"), "content"));
        ASSERT_NO_FATAL_FAILURE(make_link("missing", "dangling"));
    }
};

TEST_F(MirrorFile, ReadsTheWholeFileInPieces) {
    std::string content;
    // Gives 23890 bytes: 18890 digits and 5000 commas. That takes at least 24 reads of 1000 bytes,
    // and the rising numbers make a lost or repeated piece show.
    for (int i = 0; i < 5000; ++i) {
        content += std::to_string(i) + ",";
    }
    ASSERT_NO_FATAL_FAILURE(write_file(at("numbers"), content));
    // Held in an optional so that the test can choose when the moved-from object is destroyed.
    std::optional<mirror::Input_file> file(std::in_place, at("numbers"));
    EXPECT_TRUE(S_ISREG(file->status().st_mode));
    EXPECT_EQ(file->status().st_size, static_cast<off_t>(content.size()));

    char piece[1000];
    // The first piece is read before the move, so the new owner must go on from that offset and
    // not from the start.
    std::string read(piece, file->read_some(piece, sizeof piece));
    // The moved-from file is destroyed first; it must leave the descriptor to the new owner.
    mirror::Input_file moved(std::move(*file));
    file.reset();
    for (std::size_t count; (count = moved.read_some(piece, sizeof piece)) > 0;) {
        read.append(piece, count);
    }
    EXPECT_EQ(read, content);
    // The end of the file is not an error, and asking again after it gives 0 again.
    EXPECT_EQ(moved.read_some(piece, sizeof piece), 0U);
}

TEST_F(MirrorFile, OpenFailuresNameThePath) {
    struct Case {
        const char* name;
        const char* message;
    };
    // On Linux a read-only open of a directory succeeds by itself, so the "dir" cases check that
    // Input_file still turns one away, with EISDIR. The "dangling" case reports the name of the
    // link, not that of its target.
    const Case cases[] = {
        {"missing", "[Errno 2] No such file or directory"},
        {"dangling", "[Errno 2] No such file or directory"},
        {"dir", "[Errno 21] Is a directory"},
        {"dir/", "[Errno 21] Is a directory"},
        {"file/x", "[Errno 20] Not a directory"},
    };
    for (const Case& c : cases) {
        const std::string path = at(c.name);
        EXPECT_EQ(open_failure(path), std::string("IOError: ") + c.message + ": '" + path + "'")
            << c.name;
    }
    // Passed without at(), so that the path really is empty.
    EXPECT_EQ(open_failure(""), "IOError: [Errno 2] No such file or directory: ''");
}

TEST_F(MirrorFile, OpenOfAnUnreadableFileAsAnotherUser) {
    ASSERT_NO_FATAL_FAILURE(write_file(at("locked"), "secret", 0600));
    // The other user must be able to search the directory. Otherwise the same errno could come
    // from there, and the mode 0600 of the file would go untested.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    std::optional<std::string> line;
    ASSERT_NO_FATAL_FAILURE(run_as_nobody([this] { return open_failure(at("locked")); }, line));
    // No line came back, so the switch of user did not take place and there is nothing to compare.
    if (!line) {
        GTEST_SKIP() << "setuid to 65534 is not permitted here";
    }
    EXPECT_EQ(*line, "IOError: [Errno 13] Permission denied: '" + at("locked") + "'");
}

// The errors are built directly from an errno, with no file involved. Only EINVAL brings the mode
// into the text; the other numbers give the usual message, and the path is quoted by the repr
// rules in both.
TEST(MirrorOpenError, EinvalNamesTheModeAsFileobjectDoes) {
    struct Case {
        int error;
        const char* mode;
        const char* path;
        const char* last_line;
    };
    const Case cases[] = {
        {EINVAL, "rb", "xEINVAL", "IOError: [Errno 22] invalid mode ('rb') or filename: 'xEINVAL'"},
        {EINVAL, "wb", "it's", "IOError: [Errno 22] invalid mode ('wb') or filename: \"it's\""},
        {ENOENT, "rb", "a", "IOError: [Errno 2] No such file or directory: 'a'"},
        {ENOSPC, "wb", "d/t", "IOError: [Errno 28] No space left on device: 'd/t'"},
    };
    for (const Case& c : cases) {
        const mirror::Host_error error = mirror::open_error(c.error, c.mode, c.path);
        EXPECT_EQ(error.last_line(), c.last_line);
        EXPECT_EQ(error.error_number(), c.error) << c.last_line;
    }
}

}  // namespace
