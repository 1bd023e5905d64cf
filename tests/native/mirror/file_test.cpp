// open(path, "rb") and read(), with the IOErrors Python 2.7.18 raises.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"

namespace {

namespace mirror = velquist::native::mirror;

using velquist::native::mirror_test::failure_of;
using velquist::native::mirror_test::run_as_nobody;
using velquist::native::mirror_test::write_file;

std::string open_failure(const std::string& path) {
    return failure_of([&path] { const mirror::Input_file file(path); });
}

class MirrorFile : public velquist::native::mirror_test::Scratch_directory {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Scratch_directory::SetUp());
        ASSERT_NO_FATAL_FAILURE(make_dir("dir"));
        ASSERT_NO_FATAL_FAILURE(write_file(at("file"), "content"));
        ASSERT_NO_FATAL_FAILURE(make_link("missing", "dangling"));
    }
};

TEST_F(MirrorFile, ReadsTheWholeFileInPieces) {
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        content += std::to_string(i) + ",";
    }
    ASSERT_NO_FATAL_FAILURE(write_file(at("numbers"), content));
    std::optional<mirror::Input_file> file(std::in_place, at("numbers"));
    EXPECT_TRUE(S_ISREG(file->status().st_mode));
    EXPECT_EQ(file->status().st_size, static_cast<off_t>(content.size()));

    char piece[1000];
    std::string read(piece, file->read_some(piece, sizeof piece));
    // The moved-from file is destroyed first; it must leave the descriptor to the new owner.
    mirror::Input_file moved(std::move(*file));
    file.reset();
    for (std::size_t count; (count = moved.read_some(piece, sizeof piece)) > 0;) {
        read.append(piece, count);
    }
    EXPECT_EQ(read, content);
    EXPECT_EQ(moved.read_some(piece, sizeof piece), 0U);
}

TEST_F(MirrorFile, OpenFailuresNameThePath) {
    struct Case {
        const char* name;
        const char* message;
    };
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
    EXPECT_EQ(open_failure(""), "IOError: [Errno 2] No such file or directory: ''");
}

TEST_F(MirrorFile, OpenOfAnUnreadableFileAsAnotherUser) {
    ASSERT_NO_FATAL_FAILURE(write_file(at("locked"), "secret", 0600));
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    std::optional<std::string> line;
    ASSERT_NO_FATAL_FAILURE(run_as_nobody([this] { return open_failure(at("locked")); }, line));
    if (!line) {
        GTEST_SKIP() << "setuid to 65534 is not permitted here";
    }
    EXPECT_EQ(*line, "IOError: [Errno 13] Permission denied: '" + at("locked") + "'");
}

// A descriptor that answers reads from a script: each step hands out up to count
// bytes (of a running pattern), or fails with error. Past the script it is at its end.
class Scripted_descriptor final : public mirror::Read_descriptor {
public:
    struct Step {
        std::size_t count;
        int error;
    };
    Scripted_descriptor(std::optional<std::uint64_t> size, std::vector<Step> steps)
        : size_{size}, steps_{std::move(steps)} {}

    ssize_t read(char* buffer, std::size_t size) override {
        asked.push_back(size);
        if (next_ == steps_.size()) {
            return 0;
        }
        const Step step = steps_[next_++];
        if (step.error != 0) {
            errno = step.error;
            return -1;
        }
        const std::size_t count = std::min(size, step.count);
        for (std::size_t k = 0; k < count; ++k) {
            buffer[k] = static_cast<char>('a' + (given_ + k) % 26);
        }
        given_ += count;
        return static_cast<ssize_t>(count);
    }
    std::optional<std::uint64_t> seekable_size() override { return size_; }

    std::vector<std::size_t> asked;  // the size of every read, in order

private:
    std::optional<std::uint64_t> size_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::uint64_t given_ = 0;
};

// file.read() with no size, against fileobject.c's loop over fread: a failure after
// bytes of the same fread ends the read with those bytes (a partial read, which the
// module takes as the whole file); one at the start of an fread raises, except EAGAIN
// after earlier bytes; EINTR is read again. The pieces handed out are read() would
// return, and no read reaches past the fread that holds it. With Short_at_size::ends,
// the same, except that a read short of what was asked that brings what was read to
// the size the descriptor gave ends it, without the read that would return 0; a size
// that says nothing (0 in /proc, a page in /sys) is read to that read. (What grows right
// after that short read is then not seen: only a stat of the file before its bytes
// count can tell.)
TEST(MirrorWholeRead, EndsAndFailsWhereFileReadDoes) {
    constexpr std::size_t k8 = 8192;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> size;
        std::vector<Scripted_descriptor::Step> steps;
        std::uint64_t length;  // what read() returns
        const char* failure;   // or what it raises
        std::vector<std::size_t> asked;
        std::vector<std::size_t> asked_ending_short;  // with Short_at_size::ends
    };
    const Case cases[] = {
        {"a file of its size", 10, {{10, 0}}, 10, "", {11, 1}, {11}},
        {"a file short of its size, then at it", 10, {{4, 0}, {6, 0}}, 10, "", {11, 7, 1},
         {11, 7}},
        {"a file that fails after part of it", 10, {{4, 0}, {0, EIO}}, 4, "", {11, 7}, {11, 7}},
        {"a file that fails at once", 10, {{0, EIO}}, 0,
         "IOError: [Errno 5] Input/output error", {11}, {11}},
        {"a file of size 0 that holds bytes", 0, {{100, 0}}, 100, "", {k8, k8 - 100},
         {k8, k8 - 100}},
        {"a file whose size is more than it holds", 4096, {{5, 0}, {7, 0}}, 12, "",
         {4097, 4092, 4085}, {4097, 4092, 4085}},
        {"a size 0 file that fails at once", 0, {{0, EIO}}, 0,
         "IOError: [Errno 5] Input/output error", {k8}, {k8}},
        {"a failure right where the first fread ends", 0, {{k8, 0}, {0, EIO}}, k8,
         "IOError: [Errno 5] Input/output error", {k8, k8}, {k8, k8}},
        {"a failure inside the second fread", 0, {{k8, 0}, {100, 0}, {0, ENXIO}}, k8 + 100, "",
         {k8, k8, k8 - 100}, {k8, k8, k8 - 100}},
        {"EAGAIN after some bytes, where nothing seeks", std::nullopt, {{k8, 0}, {0, EAGAIN}}, k8,
         "", {k8, k8}, {k8, k8}},
        {"EAGAIN before any byte", std::nullopt, {{0, EAGAIN}}, 0,
         "IOError: [Errno 11] Resource temporarily unavailable", {k8}, {k8}},
        // The fread a signal cut short ends; the next is sized from what is left.
        {"EINTR, read again", 3, {{0, EINTR}, {2, 0}, {0, EINTR}, {1, 0}}, 3, "",
         {4, 4, 2, 4, 3}, {4, 4, 2, 4}},
        {"a file that grew past its size", 2, {{3, 0}, {5, 0}}, 8, "", {3, k8, k8 - 5},
         {3, k8, k8 - 5}},
    };
    for (const Case& c : cases) {
        for (const mirror::Short_at_size mode :
             {mirror::Short_at_size::reads_on, mirror::Short_at_size::ends}) {
            const bool ends = mode == mirror::Short_at_size::ends;
            const std::string name = std::string{c.name} + (ends ? ", ending short" : "");
            Scripted_descriptor descriptor{c.size, c.steps};
            mirror::Whole_read contents{descriptor, mode};
            std::string got;
            const std::string failure = failure_of([&] {
                char buffer[65536];
                for (std::size_t count; (count = contents.next(buffer, sizeof buffer)) > 0;) {
                    got.append(buffer, count);
                }
            });
            EXPECT_EQ(failure, c.failure) << name;
            EXPECT_EQ(got.size(), c.length) << name;
            EXPECT_EQ(contents.bytes_read(), c.length) << name;
            EXPECT_EQ(descriptor.asked, ends ? c.asked_ending_short : c.asked) << name;
            if (c.failure[0] == '\0') {
                char more[16];
                EXPECT_EQ(contents.next(more, sizeof more), 0U) << name << ": read past its end";
            }
        }
    }
}

// With nothing known of the size, each fread asks for as much as read() holds already
// (8 KiB at first), up to 512 KiB, and then 512 KiB each time.
TEST(MirrorWholeRead, BufferGrowsAsFileobjectGrowsIt) {
    Scripted_descriptor descriptor{std::nullopt,
                                   std::vector<Scripted_descriptor::Step>(10, {1U << 20, 0})};
    mirror::Whole_read contents{descriptor};
    std::vector<char> buffer(std::size_t{4} << 20);
    while (contents.next(buffer.data(), buffer.size()) > 0) {
    }
    // The last finds the end.
    const std::vector<std::size_t> calls = {8192,   8192,   16384,  32768,  65536,  131072,
                                            262144, 524288, 524288, 524288, 524288};
    EXPECT_EQ(descriptor.asked, calls);
}

// A real file read whole in small pieces, and one of /proc that reports the size 0,
// whichever way a short read at the size is taken.
TEST_F(MirrorFile, WholeReadOfRealFiles) {
    const std::string content(20000, 'q');
    ASSERT_NO_FATAL_FAILURE(write_file(at("big"), content));
    for (const mirror::Short_at_size mode :
         {mirror::Short_at_size::reads_on, mirror::Short_at_size::ends}) {
        for (const std::string& path : {at("big"), std::string{"/proc/self/status"}}) {
            mirror::Input_file file{path};
            mirror::Whole_read contents{file, mode};
            std::string got;
            char piece[777];
            for (std::size_t count; (count = contents.next(piece, sizeof piece)) > 0;) {
                got.append(piece, count);
            }
            EXPECT_EQ(contents.bytes_read(), got.size()) << path;
            if (path == at("big")) {
                EXPECT_EQ(got, content);
            } else {
                // Read to its end, well past the size 0 it reports.
                EXPECT_NE(got.find("Name:"), std::string::npos) << got;
                EXPECT_NE(got.find("voluntary_ctxt_switches:"), std::string::npos) << got;
            }
        }
    }
}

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
