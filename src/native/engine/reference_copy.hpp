// A reference file as it was when it was hashed, so that a source file can be found
// to hold the same bytes without hashing it: a file that holds exactly the bytes of a
// hashed reference has that reference's digest. Comparing bytes costs a read of a
// file still in the page cache and a memcmp; hashing them costs MD5, a tenth as fast.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "native/mirror/file.hpp"

namespace velquist::native::engine {

class Reference_copy {
public:
    // The file at path, opened as file and hashed whole to digest, when its bytes can
    // be read again to stand for that digest: a regular file whose size is true
    // (true_size) and was the length hashed. Nothing otherwise.
    static std::optional<Reference_copy> of(const std::string& path,
                                            const mirror::Input_file& file, bool true_size,
                                            std::uint64_t length_hashed, std::string digest);

    // Whether the file, read now, holds exactly content, and is still the file that
    // was hashed, unchanged since it was opened to be hashed: the same inode, size,
    // modification and change times before and after the read. Any failure to open or
    // read it answers false and is not reported: the caller hashes instead.
    bool holds(std::string_view content) const;

    const std::string& digest() const { return digest_; }

private:
    Reference_copy(std::string path, const struct stat& status, std::string digest);

    bool unchanged(const struct stat& status) const;

    std::string path_;
    dev_t device_;
    ino_t inode_;
    off_t size_;
    struct timespec modified_;
    struct timespec changed_;
    std::string digest_;
};

}  // namespace velquist::native::engine
