/*
 * Checks how the JPEG header reader sorts input into kinds and which frame size it reports. Byte
 * strings, from files on disk or built by hand, go through an in-memory file, because the reader
 * takes a descriptor and a size. Real pictures cover the good path and truncation at every length,
 * hand-made ones the marker rules, and a directory's descriptor the failing read.
 */
#include "native/engine/report/jpeg_header.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "native/engine/base/descriptor.hpp"

namespace velquist::native::engine {
namespace {

using Kind = Jpeg_header::Kind;

// A file that can't be opened fails the check but still returns an empty string, so the caller
// goes on and its own checks fail too.
std::string file_bytes(const std::string& path) {
    std::ifstream in{path, std::ios::binary};
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// The write leaves the file offset at the end, so these tests pass only if the reader doesn't
// start from the current offset.
Jpeg_header header_of(const std::string& bytes) {
    const Descriptor file{::memfd_create("jpeg", MFD_CLOEXEC)};
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // header can't do.
    EXPECT_GE(file.get(), 0);
    EXPECT_EQ(::write(file.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
    return read_jpeg_header(file.get(), bytes.size());
}

// The path is relative to the source directory, and the size is in pixels, width first.
struct Real_file {
    std::string path;
    unsigned width;
    unsigned height;
};

// Files that cjpeg wrote: the sample's baseline pictures, and progressive, arithmetic
// and restart-marker ones with a comment that holds the bytes FF D9.
const std::vector<Real_file>& real_files() {
    static const std::vector<Real_file> files = {
        {"examples/sample/source/JPEGImages/000001.jpg", 64, 48},
        {"examples/sample/source/JPEGImages/000002.jpg", 80, 60},
        {"examples/sample/source/JPEGImages/000005.jpg", 88, 66},
        {"tests/native/report/fixtures/progressive-37x23.jpg", 37, 23},
        {"tests/native/report/fixtures/arithmetic-37x23.jpg", 37, 23},
        {"tests/native/report/fixtures/comment-restart-37x23.jpg", 37, 23},
    };
    return files;
}

TEST(JpegHeader, ReadsTheFrameSizeOfRealFiles) {
    for (const Real_file& real : real_files()) {
        // The source directory is put in front so that the result doesn't depend on where the test
        // is run.
        const Jpeg_header header =
            header_of(file_bytes(std::string{VELQUIST_SOURCE_DIR} + "/" + real.path));
        EXPECT_EQ(header.kind, Kind::jpeg) << real.path;
        EXPECT_EQ(header.width, real.width) << real.path;
        EXPECT_EQ(header.height, real.height) << real.path;
    }
}

TEST(JpegHeader, EveryCutShortCopyOfARealFileIsTruncated) {
    for (const Real_file& real : real_files()) {
        const std::string whole =
            file_bytes(std::string{VELQUIST_SOURCE_DIR} + "/" + real.path);
        // From a lone FF to a file short of its last byte, the EOI's D9.
        for (std::size_t length = 1; length < whole.size(); ++length) {
            const Jpeg_header header = header_of(whole.substr(0, length));
            // ASSERT stops at the first bad length; otherwise one fault could print a failure for
            // nearly every byte of the file.
            ASSERT_EQ(header.kind, Kind::truncated) << real.path << " cut at " << length;
        }
        // Padding after the end-of-image marker, as some cameras write, is no cut.
        EXPECT_EQ(header_of(whole + std::string(100, '\0')).kind, Kind::jpeg) << real.path;
    }
}

TEST(JpegHeader, TellsWhatIsNotAJpegOrIsDamaged) {
    const std::string start = "\xFF\xD8";
    const std::string end = "\xFF\xD9";
    // A frame header of 3x2, 8-bit, one component.
    const std::string frame{"\xFF\xC0\x00\x0B\x08\x00\x02\x00\x03\x01\x01\x11\x00", 13};
    // The name labels failures because the bytes are mostly unprintable. Width and height are
    // expected to be 0 for every kind but jpeg.
    struct Case {
        const char* name;
        std::string bytes;
        Kind kind;
        unsigned width;
        unsigned height;
    };
    // Literals holding zero bytes carry an explicit count, since a string made from a bare literal
    // ends at the first zero. A segment's length includes its own two bytes: 00 06 covers four
    // bytes of payload, so the FF C0 and FF D9 inside it must not count as markers, and 00 01 is
    // impossible. 40 00 claims 16384 bytes where only "xyz" follows, which makes the file
    // truncated and not damaged.
    const std::vector<Case> cases = {
        {"empty", "", Kind::not_jpeg, 0, 0},
        {"png", "\x89PNG\r\n\x1A\n", Kind::not_jpeg, 0, 0},
        {"text", "<annotation/>", Kind::not_jpeg, 0, 0},
        {"smallest", start + frame + end, Kind::jpeg, 3, 2},
        {"fill bytes before a marker", start + "\xFF\xFF\xFF" + frame + end, Kind::jpeg, 3, 2},
        {"segment skipped by its length",
         start + std::string{"\xFF\xFE\x00\x06\xFF\xC0\xFF\xD9", 8} + frame + end, Kind::jpeg, 3,
         2},
        {"restart marker alone", start + "\xFF\xD0" + frame + end, Kind::jpeg, 3, 2},
        {"scan before any frame", start + std::string{"\xFF\xDA\x00\x02", 4} + frame + end,
         Kind::damaged, 0, 0},
        {"end before any frame", start + end + frame + end, Kind::damaged, 0, 0},
        {"no marker where one belongs", start + "AB" + frame + end, Kind::damaged, 0, 0},
        {"segment length below 2", start + std::string{"\xFF\xE0\x00\x01", 4} + frame + end,
         Kind::damaged, 0, 0},
        {"height set later by DNL",
         start + std::string{"\xFF\xC0\x00\x0B\x08\x00\x00\x00\x03\x01\x01\x11\x00", 13} + end,
         Kind::damaged, 0, 0},
        {"segment running past the end", start + std::string{"\xFF\xE1\x40\x00", 4} + "xyz",
         Kind::truncated, 0, 0},
    };
    for (const Case& c : cases) {
        const Jpeg_header header = header_of(c.bytes);
        EXPECT_EQ(header.kind, c.kind) << c.name;
        EXPECT_EQ(header.width, c.width) << c.name;
        EXPECT_EQ(header.height, c.height) << c.name;
    }
}

TEST(JpegHeader, AFailedReadIsUnreadable) {
    // A directory's descriptor reads with EISDIR.
    const Descriptor directory{::open(VELQUIST_SOURCE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Fatal, because with a bad descriptor the read would fail with EBADF and the check for EISDIR
    // below would mislead.
    ASSERT_GE(directory.get(), 0);
    // The size is only a claim by the caller; the failure has to come from the read itself, whose
    // errno the header keeps in its error field.
    const Jpeg_header header = read_jpeg_header(directory.get(), 4096);
    EXPECT_EQ(header.kind, Kind::unreadable);
    EXPECT_EQ(header.error, EISDIR);
}

}  // namespace
}  // namespace velquist::native::engine
