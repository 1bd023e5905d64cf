/*
 * Checks when a Reference_copy may stand for the digest it was given. Each case writes a fixed 150
 * KiB pattern to a scratch file, takes a copy through copy_of, optionally disturbs the path, and
 * then asks holds about some content. The copy has to be taken before the disturbance, since it is
 * the later change that must be noticed. A second test covers the files for which no copy is made
 * at all.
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
#include "native/engine/reference_copy.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {
namespace {

using engine_test::Scratch;
using engine_test::write_file;

// Byte k is (k * 7) % 253, so k = 36 gives 252 and k = 37 gives 6. The pattern repeats every 253
// bytes, which is out of step with power-of-two blocks, so a block compared at the wrong offset
// differs.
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

// The hashed size passed is that of reference_bytes() whatever path holds, and the digest is a
// plain label, so callers must write those bytes first.
std::optional<Reference_copy> copy_of(const std::string& path, bool true_size = true) {
    mirror::Input_file file{path};
    return Reference_copy::of(path, file, true_size, reference_bytes().size(), "digest");
}

// What the source holds, and what befell the reference after it was hashed: only the
// same bytes in the same, untouched file stand for its digest.
TEST(EngineReferenceCopy, HoldsOnlyTheSameBytesOfTheUntouchedFile) {
    std::string other = reference_bytes();
    // The last byte goes from 196 to 197, so only a comparison that reaches the end sees it.
    other.back() = static_cast<char>(other.back() + 1);
    struct Case {
        const char* what;
        std::string content;
        std::function<void(const std::string& path)> afterwards;
        bool holds;
    };
    const Case cases[] = {
        {"the same bytes", reference_bytes(), nullptr, true},
        {"another last byte", other, nullptr, false},
        {"one byte short", reference_bytes().substr(1), nullptr, false},
        {"rewritten in place with the same bytes",
         reference_bytes(),
         [](const std::string& path) { write_file(path, reference_bytes()); },
         false},
        {"replaced by another file of the same bytes",
         reference_bytes(),
         [](const std::string& path) {
             write_file(path + ".new", reference_bytes());
             // A failed ASSERT leaves just this lambda; the case still goes on to holds.
             ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false},
        {"grown",
         reference_bytes(),
         [](const std::string& path) { write_file(path, reference_bytes() + "x"); },
         false},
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
             // The moved file keeps its inode and bytes, so following the link would find the very
             // same file.
             ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink((path + ".moved").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const std::string path = (scratch.root() / "ref.jpg").string();
        write_file(path, reference_bytes());
        const std::optional<Reference_copy> copy = copy_of(path);
        ASSERT_TRUE(copy) << c.what;
        EXPECT_EQ(copy->digest(), "digest");
        // A nullptr entry becomes an empty std::function, which would throw if called.
        if (c.afterwards) {
            c.afterwards(path);
        }
        EXPECT_EQ(copy->holds(c.content), c.holds) << c.what;
    }
}

// A file whose size says nothing of its bytes, or whose bytes hashed were not its
// size, cannot stand for its digest.
TEST(EngineReferenceCopy, OnlyAFileOfTrueSizeHashedWholeIsKept) {
    Scratch scratch;
    const std::string path = (scratch.root() / "ref.jpg").string();
    write_file(path, reference_bytes());
    EXPECT_TRUE(copy_of(path, true));
    EXPECT_FALSE(copy_of(path, false));
    mirror::Input_file file{path};
    // One byte fewer hashed than the file has, 153599 of 153600, is enough to refuse.
    EXPECT_FALSE(Reference_copy::of(path, file, true, reference_bytes().size() - 1, "digest"));
}

}  // namespace
}  // namespace velquist::native::engine
