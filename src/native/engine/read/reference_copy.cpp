#include "native/engine/read/reference_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "native/engine/base/buffer.hpp"
#include "native/engine/base/descriptor.hpp"
#include "native/engine/base/identity.hpp"
#include "native/engine/read/md5.hpp"

namespace velquist::native::engine {

namespace {

// The piece of the reference read at a time; made once for each thread that compares.
constexpr std::size_t compare_piece = std::size_t{64} * 1024;

Buffer& thread_piece() {
    thread_local Buffer piece(compare_piece);
    return piece;
}

// What stat says of a file that any change to its bytes or a new file in its place
// would change (its identity, size and times), in 64 bits: two states that differ agree
// by chance once in 2^64.
std::uint64_t state_of(const struct stat& status) {
    const Identity identity = Identity::of(status);
    const std::array<std::uint64_t, 7> fields{
        static_cast<std::uint64_t>(identity.device),
        static_cast<std::uint64_t>(identity.inode),
        static_cast<std::uint64_t>(status.st_size),
        static_cast<std::uint64_t>(status.st_mtim.tv_sec),
        static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
        static_cast<std::uint64_t>(status.st_ctim.tv_sec),
        static_cast<std::uint64_t>(status.st_ctim.tv_nsec),
    };
    return std::hash<std::string_view>{}(
        {reinterpret_cast<const char*>(fields.data()), sizeof fields});
}

int hex_value(char digit) { return digit <= '9' ? digit - '0' : digit - 'a' + 10; }

// Whether the file at fd holds content from its start to its end.
bool reads_as(int fd, std::string_view content) {
    Buffer& piece = thread_piece();
    std::size_t done = 0;
    for (;;) {
        const std::size_t want = std::min(piece.size(), content.size() - done + 1);
        const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(done));
        if (got < 0) {
            return false;
        }
        const auto length = static_cast<std::size_t>(got);
        if (length == 0) {
            return done == content.size();
        }
        if (length > content.size() - done ||
            std::memcmp(piece.data(), content.data() + done, length) != 0) {
            return false;
        }
        done += length;
    }
}

}  // namespace

std::optional<Reference_copy> Reference_copy::of(int directory_fd, std::string_view name,
                                                 const mirror::Input_file& file, bool true_size,
                                                 std::uint64_t length_hashed,
                                                 std::string_view hex_digest) {
    const struct stat& status = file.status();
    if (directory_fd < 0 || !true_size || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != length_hashed || hex_digest.size() != 32) {
        return std::nullopt;
    }
    return Reference_copy{directory_fd, name, status, hex_digest};
}

Reference_copy::Reference_copy(int directory_fd, std::string_view name, const struct stat& status,
                               std::string_view hex_digest)
    : directory_fd_{directory_fd},
      name_{name},
      size_{static_cast<std::uint64_t>(status.st_size)},
      state_{state_of(status)} {
    for (std::size_t k = 0; k < digest_.size(); ++k) {
        digest_[k] = static_cast<unsigned char>(hex_value(hex_digest[2 * k]) * 16 +
                                                hex_value(hex_digest[2 * k + 1]));
    }
}

std::string Reference_copy::digest() const { return lower_hex(digest_.data(), digest_.size()); }

bool Reference_copy::holds(std::string_view content) const {
    if (content.size() != size_) {
        return false;
    }
    struct stat status {};
    const auto is_the_file = [this, &status] {
        return S_ISREG(status.st_mode) && state_of(status) == state_;
    };
    // Looked at before it is opened, as the workers look: opening a device has effects
    // of its own. Whatever comes to stand at the name after the look, nothing here
    // follows a link to it or waits on it.
    if (::fstatat(directory_fd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !is_the_file()) {
        return false;
    }
    const Descriptor file{
        ::openat(directory_fd_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    const auto unchanged = [&file, &status, &is_the_file] {
        return ::fstat(file.get(), &status) == 0 && is_the_file();
    };
    // A change made while it is read shows in its times afterwards.
    return file.get() >= 0 && unchanged() && reads_as(file.get(), content) && unchanged();
}

}  // namespace velquist::native::engine
