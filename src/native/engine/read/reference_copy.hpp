// A reference file as it was when it was hashed, so that a source file can be found
// to hold the same bytes without hashing it: a file that holds exactly the bytes of a
// hashed reference has that reference's digest. Comparing bytes costs a read of a
// file still in the page cache and a memcmp; hashing them costs MD5, a tenth as fast.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/read/md5.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {

class Reference_copy {
public:
    // The file named name in the directory held at directory_fd (which must stay open
    // while this is used), opened as file and hashed whole to hex_digest, when its
    // bytes can be read again to stand for that digest: a regular file whose size is
    // true (true_size) and was the length hashed. Nothing otherwise.
    static std::optional<Reference_copy> of(int directory_fd, std::string_view name,
                                            const mirror::Input_file& file, bool true_size,
                                            std::uint64_t length_hashed,
                                            std::string_view hex_digest);

    // Whether the file, read now, holds exactly content, and is still the file that
    // was hashed, unchanged since it was opened to be hashed: the same inode, size,
    // modification and change times before and after the read. Any failure to open or
    // read it answers false and is not reported: the caller hashes instead.
    bool holds(std::string_view content) const;

    // Its digest in lower-case hex, as md5 gives it.
    std::string digest() const;

    // The file read piece by piece alongside a content that is too long to be held at
    // once, with the same checks as holds(). A failure to open or read it, or a piece
    // that differs, answers false and is not reported; so does every call after it,
    // except read_back after a piece that differs.
    class Reading final : public Known_content {
    public:
        explicit Reading(const Reference_copy& copy);

        // Whether the file's next piece.size() bytes are piece, as all before them were.
        bool agrees(std::string_view piece) override;
        // Whether the file ends where the pieces that agreed did and is still the file
        // hashed, unchanged: the content was then exactly its bytes.
        bool ends() override;
        // Its bytes from `from` to `to`, of those that agreed, handed to take piece by
        // piece; true where they are the bytes that agreed, the file still unchanged
        // once they are read.
        bool read_back(std::uint64_t from, std::uint64_t to,
                       const std::function<void(std::string_view)>& take) override;
        std::string digest() const override { return copy_.digest(); }

    private:
        bool unchanged();

        const Reference_copy& copy_;
        Descriptor file_;
        std::uint64_t agreed_ = 0;  // the bytes found to be the content's
        bool usable_ = false;       // opened as the file hashed, and read without failure
        bool differs_ = false;      // a piece differed, or the file ended before it
    };

private:
    Reference_copy(int directory_fd, std::string_view name, const struct stat& status,
                   std::string_view hex_digest);

    int directory_fd_;
    // Kept small: an index holds one of these for each large reference file.
    std::string name_;
    std::uint64_t size_;
    std::uint64_t state_;  // its identity, size and times, mixed into one
    std::array<unsigned char, 16> digest_{};
};

}  // namespace velquist::native::engine
