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
    Reading reading{*this};
    return reading.agrees(content) && reading.ends();
}

Reference_copy::Reading::Reading(const Reference_copy& copy) : copy_{copy} {
    struct stat status {};
    // Looked at before it is opened, as the workers look: opening a device has effects
    // of its own. Whatever comes to stand at the name after the look, nothing here
    // follows a link to it or waits on it.
    if (::fstatat(copy_.directory_fd_, copy_.name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || state_of(status) != copy_.state_) {
        return;
    }
    file_ = Descriptor{::openat(copy_.directory_fd_, copy_.name_.c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    usable_ = file_.held() && unchanged();
}

// A change made while it is read shows in its times afterwards.
bool Reference_copy::Reading::unchanged() {
    struct stat status {};
    return ::fstat(file_.get(), &status) == 0 && S_ISREG(status.st_mode) &&
           state_of(status) == copy_.state_;
}

bool Reference_copy::Reading::agrees(std::string_view piece) {
    Buffer& own = thread_piece();
    std::size_t done = 0;
    while (usable_ && !differs_ && done < piece.size()) {
        const std::size_t want = std::min(own.size(), piece.size() - done);
        const ssize_t got = ::pread(file_.get(), own.data(), want, static_cast<off_t>(agreed_));
        if (got < 0) {
            usable_ = false;
            break;
        }
        const auto length = static_cast<std::size_t>(got);
        differs_ = length == 0 || std::memcmp(own.data(), piece.data() + done, length) != 0;
        if (!differs_) {
            done += length;
            agreed_ += length;
        }
    }
    return usable_ && !differs_;
}

// Unchanged, the file is as long as when it was hashed, a file of true size.
bool Reference_copy::Reading::ends() {
    return usable_ && !differs_ && agreed_ == copy_.size_ && unchanged();
}

bool Reference_copy::Reading::read_back(std::uint64_t from, std::uint64_t to,
                                        const std::function<void(std::string_view)>& take) {
    if (!usable_ || from > to || to > agreed_) {
        return false;
    }
    Buffer& own = thread_piece();
    while (from < to) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(own.size(), to - from));
        const ssize_t got = ::pread(file_.get(), own.data(), want, static_cast<off_t>(from));
        if (got <= 0) {
            usable_ = false;
            return false;
        }
        take({own.data(), static_cast<std::size_t>(got)});
        from += static_cast<std::uint64_t>(got);
    }
    return unchanged();
}

}  // namespace velquist::native::engine
