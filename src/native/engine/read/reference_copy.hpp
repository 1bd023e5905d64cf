// A reference file as it was when it was hashed, so that a source file can be found
// to hold the same bytes without hashing it: a file that holds exactly the bytes of a
// hashed reference has that reference's digest. Comparing bytes costs a read of a
// file still in the page cache and a memcmp; hashing them costs MD5, a tenth as fast.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
