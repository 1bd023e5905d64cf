// MD5 digests of whole files, streamed through a caller's buffer so that a file of
// any size is hashed in flat memory. Each thread hashes through a context of its own,
// made once and reused for every file it hashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/engine/base/buffer.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {

// The size of the buffer each worker streams its files through.
inline constexpr std::size_t hash_chunk_size = std::size_t{256} * 1024;

// How much of a file its prefix digest covers: two files of the same size whose
// prefix digests differ cannot be equal, and the rest of them need not be read.
inline constexpr std::size_t prefix_size = 4096;
using Prefix_digest = std::array<unsigned char, 16>;

// A cheap key of bytes: of a content's first prefix_size bytes, or of the whole of a
// content no longer than that. It rules a content out without hashing it: bytes whose
// keys differ are not the same.
using Head_key = std::size_t;
Head_key head_key_of(std::string_view bytes);

// A content's first prefix_size bytes, kept as its chunks bring them, for their key.
class Head_bytes {
public:
    // Takes what of the chunk of size bytes, read from offset, falls within them.
    void take(const char* chunk, std::size_t size, std::uint64_t offset);
    // The key of the first length bytes, or of all prefix_size where the content is longer.
    Head_key key(std::uint64_t length) const;

private:
    std::array<char, prefix_size> bytes_{};
};

// Fetches the algorithm for the whole process, so that no worker has to: called once
// before the hashing threads start. Throws bad_alloc when it cannot.
void prepare_md5();

// The bytes in lower-case hex, as hexdigest() gives them.
std::string lower_hex(const unsigned char* bytes, std::size_t length);

// md5.new(file.read()).hexdigest(): the digest of all that contents gives, in
// lower-case hex. buffer must not be empty; reads fail as file.read fails. When
// prefix is not null and the content is longer than prefix_size bytes, it is set to
// the digest of the first prefix_size of them, and head, when not null, to their key;
// when the content is no longer than that, head is set to the key of all its bytes.
std::string md5_hexdigest(mirror::Whole_read& contents, Buffer& buffer,
                          std::optional<Prefix_digest>* prefix = nullptr, Head_key* head = nullptr);

// What a content read whole is found to be, once its length and prefix are known.
struct Prefix_verdict {
    bool may_match;      // false: it can match nothing, and the rest is not hashed
    std::string digest;  // when not empty: its digest, found without hashing the rest
};

// Bytes whose digest is known, that a content too long to be held whole may turn out
// to be: compared with it piece by piece as it is read.
class Known_content {
public:
    virtual ~Known_content() = default;
    // Whether the next piece.size() known bytes are piece, as all before them were.
    virtual bool agrees(std::string_view piece) = 0;
    // Whether the known bytes end where the pieces that agreed did: the content that
    // ends there is then exactly them.
    virtual bool ends() = 0;
    // The known bytes from `from` to `to`, of those that agreed, handed to take piece by
    // piece; false where they cannot all be read as they were when they agreed.
    virtual bool read_back(std::uint64_t from, std::uint64_t to,
                           const std::function<void(std::string_view)>& take) = 0;
    // The digest of the known bytes, in lower-case hex.
    virtual std::string digest() const = 0;
};

// Thrown where a content that agreed with known bytes for a while and then differed
// cannot be hashed: what agreed has been read, and the known bytes that stood for it
// cannot be read back. The content must be read again from its start.
struct Read_again {};

// The same digest, for a file that may be ruled out by its length and its first
// prefix_size bytes, or found equal to a file already hashed: a content shorter than
// buffer and longer than prefix_size is read whole, then read_on is told its length,
// its prefix digest and the bytes themselves. When read_on rules it out, nothing is
// returned; when it gives the digest, that is returned; otherwise the rest is hashed.
// A content that fills buffer (longer than prefix_size) is shown to read_long_on, when
// given, with its prefix digest: when that gives known bytes, the content is compared
// with them as it is read, and where they agree to its end, their digest is returned,
// the content unhashed; where they differ, it is hashed, what agreed read back from the
// known bytes, or Read_again thrown where they cannot give it. Any other content is
// hashed as md5_hexdigest hashes it. Where rules_out is given and buffer holds more
// than prefix_size bytes, the first prefix_size + 1 bytes are read before the rest,
// and a content longer than prefix_size whose first prefix_size bytes rules_out rejects
// (told they are a head) is ruled out there, unread beyond them and unhashed; a content
// that ends within them is ruled out unhashed where rules_out rejects all its bytes
// (told they are whole).
enum class Bytes_of { head, whole };
std::optional<std::string> md5_hexdigest_unless_prefix(
    mirror::Whole_read& contents, Buffer& buffer,
    const std::function<Prefix_verdict(std::uint64_t length, const Prefix_digest& prefix,
                                       std::string_view content)>& read_on,
    const std::function<std::unique_ptr<Known_content>(const Prefix_digest& prefix)>& read_long_on =
        {},
    const std::function<bool(std::string_view bytes, Bytes_of what)>& rules_out = {});

}  // namespace velquist::native::engine
