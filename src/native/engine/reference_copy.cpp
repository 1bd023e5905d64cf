/*
 * Compares bytes in memory with a reference file that was hashed earlier, so that equal bytes can
 * take over its digest. A copy records the path, identity, size and times from the status of the
 * file that was hashed. To compare, it opens the path again, checks that the same unchanged file
 * is there, reads it piece by piece against the content and checks the status once more.
 */
#include "native/engine/reference_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "native/engine/buffer.hpp"

namespace velquist::native::engine {

namespace {

// The piece of the reference read at a time; made once for each thread that compares.
constexpr std::size_t compare_piece = std::size_t{64} * 1024;

// One buffer a thread, so comparisons on several threads need no lock; the next comparison on the
// same thread overwrites it.
Buffer& thread_piece() {
    thread_local Buffer piece(compare_piece);
    return piece;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Owns fd and closes it on destruction; a negative one, from a failed open, is held but not
// closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_{fd} {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

// Whether the file at fd holds content from its start to its end.
bool reads_as(int fd, std::string_view content) {
    Buffer& piece = thread_piece();
    std::size_t done = 0;
    for (;;) {
        // One byte more than is left is asked for, so that a longer file shows itself. With 10
        // bytes of content, 11 are wanted first: 11 read means too long, while 10 read leads to a
        // second read of 1 byte, which must find the end.
        const std::size_t want = std::min(piece.size(), content.size() - done + 1);
        const ssize_t got = ::pread(fd, piece.data(), want, static_cast<off_t>(done));
        if (got < 0) {
            return false;
        }
        const auto length = static_cast<std::size_t>(got);
        if (length == 0) {
            return done == content.size();
        }
        // The length is tested first: it keeps memcmp inside content, and done from passing
        // content.size(), which the unsigned subtractions rely on.
        if (length > content.size() - done ||
            std::memcmp(piece.data(), content.data() + done, length) != 0) {
            return false;
        }
        done += length;
    }
}

}  // namespace

std::optional<Reference_copy> Reference_copy::of(const std::string& path,
                                                 const mirror::Input_file& file, bool true_size,
                                                 std::uint64_t length_hashed, std::string digest) {
    const struct stat& status = file.status();
    // A file stated as 4096 bytes of which 5000 were hashed changed in between, so its digest does
    // not belong to this status.
    if (!true_size || !S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) != length_hashed) {
        return std::nullopt;
    }
    return Reference_copy{path, status, std::move(digest)};
}

Reference_copy::Reference_copy(std::string path, const struct stat& status, std::string digest)
    : path_{std::move(path)},
      device_{status.st_dev},
      inode_{status.st_ino},
      size_{status.st_size},
      modified_{status.st_mtim},
      changed_{status.st_ctim},
      digest_{std::move(digest)} {}

bool Reference_copy::unchanged(const struct stat& status) const {
    // The change time is compared too, since a program can set the modification time back after a
    // write.
    return S_ISREG(status.st_mode) && status.st_dev == device_ && status.st_ino == inode_ &&
           status.st_size == size_ && same_time(status.st_mtim, modified_) &&
           same_time(status.st_ctim, changed_);
}

bool Reference_copy::holds(std::string_view content) const {
    if (content.size() != static_cast<std::size_t>(size_)) {
        return false;
    }
    // Whatever has come to stand at the path since, nothing here waits on it.
    const Descriptor file{::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat status {};
    // The order matters: status is filled by fstat before it is judged, and nothing is read unless
    // it is still the same regular file.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !unchanged(status) ||
        !reads_as(file.get(), content)) {
        return false;
    }
    // A change made while it was read shows in its times.
    return ::fstat(file.get(), &status) == 0 && unchanged(status);
}

}  // namespace velquist::native::engine
