/*
 * Checks when a kept reference file may still stand for the digest it was hashed to. The tests
 * write the same 150 KiB to ref.jpg in a scratch folder, take a Reference_copy of it, and vary
 * either what happens to the file or the arguments given. A copy is asked in two ways: holds()
 * takes a whole content at once, while a Reading is fed pieces in order and can give back what
 * agreed. The copy has to be taken before the file is disturbed, since it is the later change that
 * must be noticed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "engine_fixture.hpp"
#include "native/engine/base/descriptor.hpp"
#include "native/engine/read/reference_copy.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {
namespace {

using engine_test::Scratch;
using engine_test::write_file;

// Byte k is k * 7 mod 253: byte 1 is 7, byte 37 is 259 - 253 = 6. As 7 and 253 share no factor the
// pattern repeats after 253 bytes, so a piece taken from an offset wrong by a power of two does
// not match.
const std::string& reference_bytes() {
    static const std::string bytes = [] {
        std::string text(150 * 1024, '\0');
        for (std::size_t k = 0; k < text.size(); ++k) {
            text[k] = static_cast<char>((k * 7) % 253);
        }
        return text;
    }();
    return bytes;
}

// Not computed from the bytes here: it is handed to Reference_copy::of and expected back unchanged
// from digest().
constexpr const char* some_digest = "0123456789abcdeffedcba9876543210";

// The reference ref.jpg of the scratch folder, held as the scan holds it.
struct Reference_file {
    // Members are initialised in this order: the folder must exist before path and directory are
    // made from it, and the constructor body writes the file last.
    Scratch scratch;
    std::string path = (scratch.root() / "ref.jpg").string();
    Descriptor directory{::open(scratch.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};

    Reference_file() { write_file(path, reference_bytes()); }

    // The Input_file is closed on return, so the copy must have taken what it needs from it by
    // then. An empty result means the file cannot be kept.
    std::optional<Reference_copy> copy(int directory_fd, bool true_size,
                                       std::uint64_t length_hashed) const {
        mirror::Input_file file{path};
        return Reference_copy::of(directory_fd, "ref.jpg", file, true_size, length_hashed,
                                  some_digest);
    }
    // The arguments under which a copy is expected: a held folder, a true size, and all 153600
    // bytes hashed.
    std::optional<Reference_copy> copy() const {
        return copy(directory.get(), true, reference_bytes().size());
    }
};

// What the source holds, and what befell the reference after it was hashed: only the
// same bytes in the same, untouched file stand for its digest.
TEST(EngineReferenceCopy, HoldsOnlyTheSameBytesOfTheUntouchedFile) {
    std::string other = reference_bytes();
    // The last byte is 153599 * 7 mod 253 = 196 and becomes 197. The length stays the same, so a
    // comparison must reach the very end to see it.
    other.back() = static_cast<char>(other.back() + 1);
    // The function afterwards runs between taking the copy and asking it; a null one leaves the
    // file alone.
    struct Case {
        const char* what;
        std::string content;
        std::function<void(const std::string& path)> afterwards;
        bool holds;
    };
    // The row that is one byte short drops the first byte, so its content differs in length and is
    // shifted throughout.
    const Case cases[] = {
        {"the same bytes", reference_bytes(), nullptr, true},
        {"another last byte", other, nullptr, false},
        {"one byte short", reference_bytes().substr(1), nullptr, false},
        {"rewritten in place with the same bytes", reference_bytes(),
         [](const std::string& path) { write_file(path, reference_bytes()); }, false},
        {"replaced by another file of the same bytes", reference_bytes(),
         [](const std::string& path) {
             // The rename puts another inode with equal bytes under the name, which a comparison
             // of contents alone would accept.
             write_file(path + ".new", reference_bytes());
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false},
        {"grown", reference_bytes(),
         [](const std::string& path) { write_file(path, reference_bytes() + "x"); }, false},
        {"removed", reference_bytes(),
         [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, false},
        // Opened without waiting for a writer.
        {"a named pipe now", reference_bytes(),
         [](const std::string& path) {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
         },
         false},
        {"a link to the same file now", reference_bytes(),
         [](const std::string& path) {
             // The name still leads to the original inode, but through a link, and that must be
             // refused too.
             ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink((path + ".moved").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        // A new folder and file for each row, since a row may remove or replace them.
        const Reference_file reference;
        const std::optional<Reference_copy> copy = reference.copy();
        ASSERT_TRUE(copy) << c.what;
        EXPECT_EQ(copy->digest(), some_digest);
        if (c.afterwards) {
            c.afterwards(reference.path);
        }
        EXPECT_EQ(copy->holds(c.content), c.holds) << c.what;
    }
}

// Read piece by piece: the file's own bytes agree to its end; a piece that differs, or
// runs past the end, is the last that agrees, though what agreed before it can still be
// read back; a file touched meanwhile neither ends as hashed nor reads back.
TEST(EngineReferenceCopy, ReadingAgreesPieceByPieceAndReadsBackWhatAgreed) {
    const std::string& bytes = reference_bytes();
    const std::size_t half = bytes.size() / 2;
    // Gives nothing when read_back refuses, so that pieces handed over before a refusal are not
    // taken for a result.
    const auto read_back = [](Reference_copy::Reading& reading, std::uint64_t from,
                              std::uint64_t to) -> std::optional<std::string> {
        std::string taken;
        if (!reading.read_back(from, to, [&taken](std::string_view piece) { taken += piece; })) {
            return std::nullopt;
        }
        return taken;
    };
    {
        const Reference_file reference;
        const std::optional<Reference_copy> copy = reference.copy();
        Reference_copy::Reading reading{*copy};
        EXPECT_TRUE(reading.agrees(std::string_view{bytes}.substr(0, half)));
        EXPECT_TRUE(reading.agrees(std::string_view{bytes}.substr(half)));
        // The range from 100 crosses the border between the two pieces at 76800. Comparing inside
        // EXPECT_TRUE keeps a failure from printing both long texts.
        EXPECT_TRUE(read_back(reading, 100, bytes.size()) == bytes.substr(100));
        EXPECT_TRUE(reading.ends());
        EXPECT_EQ(reading.digest(), some_digest);
    }
    for (const bool past_the_end : {false, true}) {
        const Reference_file reference;
        const std::optional<Reference_copy> copy = reference.copy();
        Reference_copy::Reading reading{*copy};
        std::string piece = bytes.substr(half);
        if (past_the_end) {
            // All the file's own bytes agree here, but 76801 are offered where 76800 remain.
            piece += "x";
        } else {
            piece.back() = static_cast<char>(piece.back() + 1);
        }
        EXPECT_TRUE(reading.agrees(std::string_view{bytes}.substr(0, half)));
        EXPECT_FALSE(reading.agrees(piece)) << past_the_end;
        // Even an empty piece is refused now: one disagreement is final for this Reading.
        EXPECT_FALSE(reading.agrees("")) << past_the_end;
        EXPECT_FALSE(reading.ends()) << past_the_end;
        EXPECT_TRUE(read_back(reading, 10, half) == bytes.substr(10, half - 10)) << past_the_end;
        EXPECT_FALSE(read_back(reading, 0, bytes.size() + 1)) << past_the_end;
    }
    {
        const Reference_file reference;
        const std::optional<Reference_copy> copy = reference.copy();
        Reference_copy::Reading reading{*copy};
        EXPECT_TRUE(reading.agrees(bytes));
        // The same bytes are written again after all of them agreed, so it is the touch that must
        // be noticed, not the content.
        write_file(reference.path, bytes);
        EXPECT_FALSE(reading.ends());
        EXPECT_FALSE(read_back(reading, 0, half));
    }
    {
        const Reference_file reference;
        const std::optional<Reference_copy> copy = reference.copy();
        // Removed after the copy was taken but before the Reading is made. The refusal shows at
        // the first agrees(), and even the empty range from 0 to 0 does not read back.
        ASSERT_EQ(::unlink(reference.path.c_str()), 0);
        Reference_copy::Reading reading{*copy};
        EXPECT_FALSE(reading.agrees(std::string_view{bytes}.substr(0, half)));
        EXPECT_FALSE(reading.ends());
        EXPECT_FALSE(read_back(reading, 0, 0));
    }
}

// A file whose size says nothing of its bytes, whose bytes hashed were not its size,
// or whose directory could not be held, cannot stand for its digest.
TEST(EngineReferenceCopy, OnlyAFileOfTrueSizeHashedWholeInAHeldDirectoryIsKept) {
    const Reference_file reference;
    const int held = reference.directory.get();
    const std::uint64_t size = reference_bytes().size();
    // This call is the control. The ones after it each change a single argument, so a refusal has
    // just that cause; the last claims 153599 bytes hashed of 153600.
    EXPECT_TRUE(reference.copy(held, true, size));
    EXPECT_FALSE(reference.copy(held, false, size));
    EXPECT_FALSE(reference.copy(-1, true, size));
    EXPECT_FALSE(reference.copy(held, true, size - 1));
}

}  // namespace
}  // namespace velquist::native::engine
