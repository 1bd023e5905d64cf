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

constexpr const char* some_digest = "0123456789abcdeffedcba9876543210";

// The reference ref.jpg of the scratch folder, held as the scan holds it.
struct Reference_file {
    Scratch scratch;
    std::string path = (scratch.root() / "ref.jpg").string();
    Descriptor directory{::open(scratch.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};

    Reference_file() { write_file(path, reference_bytes()); }

    std::optional<Reference_copy> copy(int directory_fd, bool true_size,
                                       std::uint64_t length_hashed) const {
        mirror::Input_file file{path};
        return Reference_copy::of(directory_fd, "ref.jpg", file, true_size, length_hashed,
                                  some_digest);
    }
    std::optional<Reference_copy> copy() const {
        return copy(directory.get(), true, reference_bytes().size());
    }
};

// What the source holds, and what befell the reference after it was hashed: only the
// same bytes in the same, untouched file stand for its digest.
TEST(EngineReferenceCopy, HoldsOnlyTheSameBytesOfTheUntouchedFile) {
    std::string other = reference_bytes();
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
        {"rewritten in place with the same bytes", reference_bytes(),
         [](const std::string& path) { write_file(path, reference_bytes()); }, false},
        {"replaced by another file of the same bytes", reference_bytes(),
         [](const std::string& path) {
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
             ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
             ASSERT_EQ(::symlink((path + ".moved").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const Case& c : cases) {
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

// A file whose size says nothing of its bytes, whose bytes hashed were not its size,
// or whose directory could not be held, cannot stand for its digest.
TEST(EngineReferenceCopy, OnlyAFileOfTrueSizeHashedWholeInAHeldDirectoryIsKept) {
    const Reference_file reference;
    const int held = reference.directory.get();
    const std::uint64_t size = reference_bytes().size();
    EXPECT_TRUE(reference.copy(held, true, size));
    EXPECT_FALSE(reference.copy(held, false, size));
    EXPECT_FALSE(reference.copy(-1, true, size));
    EXPECT_FALSE(reference.copy(held, true, size - 1));
}

}  // namespace
}  // namespace velquist::native::engine
