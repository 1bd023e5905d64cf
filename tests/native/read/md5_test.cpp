#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/engine/read/md5.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {
namespace {

std::string write_temporary(const std::string& content) {
    char path[] = "/tmp/engine-md5-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return path;
}

std::string pattern_of(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k) {
        bytes[k] = static_cast<char>(k % 251);
    }
    return bytes;
}

// The digests are those of RFC 1321 and of Python's hashlib on the same bytes; each
// content is hashed through buffers smaller than, equal to and larger than it, so a
// chunk that is dropped, repeated or hashed past its end changes the digest.
TEST(EngineMd5, DigestDoesNotDependOnTheChunkSize) {
    struct Case {
        std::string content;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {pattern_of(600 * 1024 + 3), "5bdb40f74f801697cba6bc5e20346995"},
    };
    for (const Case& c : cases) {
        const std::string path = write_temporary(c.content);
        for (const std::size_t buffer_size : {std::size_t{1}, std::size_t{7}, hash_chunk_size}) {
            mirror::Input_file file{path};
            mirror::Whole_read contents{file};
            Buffer buffer(buffer_size);
            EXPECT_EQ(md5_hexdigest(contents, buffer), c.digest)
                << c.content.size() << " bytes through a buffer of " << buffer_size;
        }
        std::remove(path.c_str());
    }
}

// The prefix digest is that of the first 4096 bytes, whatever chunks bring them, and
// only files longer than that have one; the key is of those bytes, or of all of a file
// no longer. A file ruled out by the prefix gives no digest.
TEST(EngineMd5, PrefixDigestCoversTheFirst4096BytesOfLongerFiles) {
    struct Case {
        std::size_t size;
        bool has_prefix;
    };
    const Case cases[] = {{0, false}, {4095, false}, {4096, false}, {4097, true}, {70000, true}};
    const std::string head_digest = [] {
        const std::string path = write_temporary(pattern_of(prefix_size));
        mirror::Input_file file{path};
        mirror::Whole_read contents{file};
        Buffer buffer(hash_chunk_size);
        std::string digest = md5_hexdigest(contents, buffer);
        std::remove(path.c_str());
        return digest;
    }();
    const auto hex = [](const Prefix_digest& digest) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text;
        for (const unsigned char byte : digest) {
            text.push_back(digits[byte >> 4U]);
            text.push_back(digits[byte & 0x0fU]);
        }
        return text;
    };
    for (const Case& c : cases) {
        const std::string path = write_temporary(pattern_of(c.size));
        for (const std::size_t buffer_size : {std::size_t{1000}, std::size_t{4097}, std::size_t{8000}, hash_chunk_size}) {
            const std::string where =
                std::to_string(c.size) + " bytes through a buffer of " + std::to_string(buffer_size);
            Buffer buffer(buffer_size);
            std::string whole;
            {
                mirror::Input_file file{path};
                mirror::Whole_read contents{file};
                std::optional<Prefix_digest> prefix{Prefix_digest{}};
                Head_key key = 0;
                whole = md5_hexdigest(contents, buffer, &prefix, &key);
                ASSERT_EQ(prefix.has_value(), c.has_prefix) << where;
                if (prefix) {
                    EXPECT_EQ(hex(*prefix), head_digest) << where;
                }
                EXPECT_EQ(key, head_key_of(pattern_of(std::min(c.size, prefix_size)))) << where;
            }
            // Ruled out, left to be hashed, or given a digest found otherwise, which is
            // returned as it is, the rest unhashed.
            const std::string found_otherwise(32, 'f');
            const Prefix_verdict verdicts[] = {{false, {}}, {true, {}}, {true, found_otherwise}};
            for (const Prefix_verdict& verdict : verdicts) {
                mirror::Input_file file{path};
                mirror::Whole_read contents{file};
                std::optional<std::pair<std::uint64_t, Prefix_digest>> told;
                std::string content_told;
                const std::optional<std::string> digest = md5_hexdigest_unless_prefix(
                    contents, buffer,
                    [&](std::uint64_t length, const Prefix_digest& prefix,
                        std::string_view content) {
                        told.emplace(length, prefix);
                        content_told = content;
                        return verdict;
                    });
                // Only a content read whole into the buffer, with room left, can be ruled out.
                ASSERT_EQ(told.has_value(), c.has_prefix && c.size < buffer_size) << where;
                if (!told) {
                    EXPECT_EQ(digest, whole) << where;
                    continue;
                }
                EXPECT_EQ(told->first, c.size) << where;
                EXPECT_EQ(hex(told->second), head_digest) << where;
                EXPECT_EQ(content_told, pattern_of(c.size)) << where;
                const std::optional<std::string> expected =
                    !verdict.may_match       ? std::nullopt
                    : verdict.digest.empty() ? std::optional<std::string>{whole}
                                             : std::optional<std::string>{found_otherwise};
                EXPECT_EQ(digest, expected) << where;
            }
        }
        std::remove(path.c_str());
    }
}

// Known bytes as a reference file would give them, counting what is read back.
class Known_bytes final : public Known_content {
public:
    Known_bytes(std::string bytes, bool readable_back, std::uint64_t& read_back)
        : bytes_{std::move(bytes)}, readable_back_{readable_back}, read_back_{read_back} {}

    bool agrees(std::string_view piece) override {
        differs_ = differs_ || bytes_.size() - agreed_ < piece.size() ||
                   bytes_.compare(agreed_, piece.size(), piece) != 0;
        agreed_ += differs_ ? 0 : piece.size();
        return !differs_;
    }
    bool ends() override { return !differs_ && agreed_ == bytes_.size(); }
    bool read_back(std::uint64_t from, std::uint64_t to,
                   const std::function<void(std::string_view)>& take) override {
        if (!readable_back_ || to > agreed_) {
            return false;
        }
        read_back_ += to - from;
        // In uneven pieces, as a file may be read.
        for (std::uint64_t at = from; at < to; at += 777) {
            take(std::string_view{bytes_}.substr(at, std::min<std::uint64_t>(777, to - at)));
        }
        return true;
    }
    std::string digest() const override { return std::string(32, 'k'); }

private:
    std::string bytes_;
    bool readable_back_;
    std::uint64_t& read_back_;
    std::uint64_t agreed_ = 0;
    bool differs_ = false;
};

// A content too long for the buffer, compared with known bytes as it is read: only the
// same bytes to the end stand for their digest; a difference anywhere has the content
// hashed, what agreed read back from the known bytes where the buffer no longer holds
// it, or Read_again where they cannot give it.
TEST(EngineMd5, LongContentComparedWithKnownBytesIsHashedWhereItDiffers) {
    enum class Found { known_digest, true_digest, read_again };
    struct Case {
        const char* what;
        std::size_t differs_at;  // npos: nowhere
        long length_change;      // of the known bytes against the content
        bool readable_back;
        Found found;
        bool reads_back;
    };
    constexpr std::size_t nowhere = std::string::npos;
    const std::size_t size = 70000;
    const std::size_t buffer_size = 8000;
    const Case cases[] = {
        {"the same bytes", nowhere, 0, true, Found::known_digest, false},
        {"the same bytes, none readable back", nowhere, 0, false, Found::known_digest, false},
        {"another byte in the first buffer", 5000, 0, false, Found::true_digest, false},
        {"another byte in a later piece", 50000, 0, true, Found::true_digest, true},
        {"another last byte", size - 1, 0, true, Found::true_digest, true},
        {"another byte later, none readable back", 50000, 0, false, Found::read_again, true},
        {"one byte longer", nowhere, 1, true, Found::true_digest, true},
        {"one byte shorter", nowhere, -1, true, Found::true_digest, true},
    };
    const std::string content = pattern_of(size);
    const std::string path = write_temporary(content);
    Buffer buffer(buffer_size);
    const std::string whole = [&] {
        mirror::Input_file file{path};
        mirror::Whole_read contents{file};
        return md5_hexdigest(contents, buffer);
    }();
    std::optional<Prefix_digest> head;
    {
        const std::string head_path = write_temporary(content.substr(0, prefix_size + 1));
        mirror::Input_file file{head_path};
        mirror::Whole_read contents{file};
        md5_hexdigest(contents, buffer, &head);
        std::remove(head_path.c_str());
    }
    const auto not_told = [](std::uint64_t, const Prefix_digest&, std::string_view) {
        ADD_FAILURE() << "a long content was told as one read whole";
        return Prefix_verdict{true, {}};
    };
    for (const Case& c : cases) {
        std::string bytes = content;
        if (c.differs_at != nowhere) {
            bytes[c.differs_at] = static_cast<char>(bytes[c.differs_at] + 1);
        }
        if (c.length_change > 0) {
            bytes += "x";
        } else if (c.length_change < 0) {
            bytes.pop_back();
        }
        std::uint64_t read_back = 0;
        auto known = std::make_unique<Known_bytes>(bytes, c.readable_back, read_back);
        mirror::Input_file file{path};
        mirror::Whole_read contents{file};
        std::optional<Prefix_digest> told;
        std::optional<std::string> digest;
        bool read_again = false;
        try {
            digest = md5_hexdigest_unless_prefix(
                contents, buffer, not_told, [&](const Prefix_digest& prefix) {
                    EXPECT_FALSE(told) << c.what;
                    told = prefix;
                    return std::unique_ptr<Known_content>{std::move(known)};
                });
        } catch (const Read_again&) {
            read_again = true;
        }
        EXPECT_EQ(told, head) << c.what;
        EXPECT_EQ(read_again, c.found == Found::read_again) << c.what;
        if (c.found != Found::read_again) {
            EXPECT_EQ(digest, c.found == Found::known_digest ? std::string(32, 'k') : whole)
                << c.what;
        }
        if (c.readable_back) {
            EXPECT_EQ(read_back > 0, c.reads_back) << c.what;
        }
    }

    // Nothing to compare with, or a buffer that cannot hold the prefix: hashed alone.
    for (const std::size_t size_of_buffer : {std::size_t{1000}, buffer_size}) {
        Buffer other(size_of_buffer);
        mirror::Input_file file{path};
        mirror::Whole_read contents{file};
        bool asked = false;
        EXPECT_EQ(md5_hexdigest_unless_prefix(contents, other, not_told,
                                              [&](const Prefix_digest&) {
                                                  asked = true;
                                                  return std::unique_ptr<Known_content>{};
                                              }),
                  whole)
            << size_of_buffer;
        EXPECT_EQ(asked, size_of_buffer > prefix_size) << size_of_buffer;
    }
    std::remove(path.c_str());
}

// A prefix that no reference has rules a content out once just past it is read, the
// rest unread; a content that ends within the prefix is shown whole, and ruled out
// unhashed. Only a content read through a buffer that holds more than the prefix is
// ruled out so. Any other is read and hashed as without the check.
TEST(EngineMd5, PrefixThatRulesOutLeavesTheRestUnread) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{100}, prefix_size - 1, prefix_size,
                                   prefix_size + 1, std::size_t{70000}, std::size_t{600 * 1024}}) {
        const bool long_one = size > prefix_size;
        const std::string shown = pattern_of(long_one ? prefix_size : size);
        const std::string path = write_temporary(pattern_of(size));
        for (const std::size_t buffer_size :
             {std::size_t{1000}, prefix_size, std::size_t{8000}, hash_chunk_size}) {
            const std::string where =
                std::to_string(size) + " bytes through a buffer of " + std::to_string(buffer_size);
            Buffer buffer(buffer_size);
            std::optional<std::string> whole;
            {
                mirror::Input_file file{path};
                mirror::Whole_read contents{file};
                whole = md5_hexdigest(contents, buffer);
            }
            const bool consulted = buffer_size > prefix_size;
            for (const bool ruled_out : {false, true}) {
                mirror::Input_file file{path};
                mirror::Whole_read contents{file};
                std::optional<std::string> told;
                std::optional<Bytes_of> told_as;
                const std::optional<std::string> digest = md5_hexdigest_unless_prefix(
                    contents, buffer,
                    [](std::uint64_t, const Prefix_digest&, std::string_view) {
                        return Prefix_verdict{true, {}};
                    },
                    {},
                    [&](std::string_view bytes, Bytes_of what) {
                        EXPECT_FALSE(told.has_value()) << where << ": told twice";
                        told = bytes;
                        told_as = what;
                        return ruled_out;
                    });
                EXPECT_EQ(told.has_value(), consulted) << where;
                if (told) {
                    EXPECT_EQ(told, shown) << where;
                    EXPECT_EQ(told_as, long_one ? Bytes_of::head : Bytes_of::whole) << where;
                }
                if (consulted && ruled_out) {
                    EXPECT_EQ(digest, std::nullopt) << where;
                    EXPECT_EQ(contents.bytes_read(), long_one ? prefix_size + 1 : size) << where;
                } else {
                    EXPECT_EQ(digest, whole) << where << (ruled_out ? ", not ruled out" : "");
                    EXPECT_EQ(contents.bytes_read(), size) << where;
                }
            }
        }
        std::remove(path.c_str());
    }
}

TEST(EngineMd5, FailingReadIsTheFileReadError) {
    // Opens as a file of size 0, but reading at offset 0 fails: nothing is mapped there.
    mirror::Input_file file{"/proc/self/mem"};
    mirror::Whole_read contents{file};
    Buffer buffer(hash_chunk_size);
    try {
        md5_hexdigest(contents, buffer);
        FAIL() << "reading /proc/self/mem at 0 succeeded";
    } catch (const mirror::Host_error& failure) {
        EXPECT_EQ(failure.last_line(), "IOError: [Errno 5] Input/output error");
    }
}

}  // namespace
}  // namespace velquist::native::engine
