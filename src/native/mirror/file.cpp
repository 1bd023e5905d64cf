#include "native/mirror/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "native/mirror/interrupt.hpp"

namespace velquist::native::mirror {

Host_error open_error(int error, const char* mode, std::string_view path) {
    // fileobject.c words EINVAL this way because fopen also fails so for a bad mode.
    if (error == EINVAL) {
        return Host_error("IOError",
                          "[Errno " + std::to_string(error) + "] invalid mode ('" +
                              std::string(mode) + "') or filename: " + str_repr(path),
                          error, {std::string{path}});
    }
    return environment_error("IOError", error, path);
}

namespace {

// fileobject.c's SMALLCHUNK (BUFSIZ) and BIGCHUNK.
constexpr std::uint64_t small_chunk = 8192;
constexpr std::uint64_t big_chunk = std::uint64_t{512} * 1024;

}  // namespace

Whole_read::Whole_read(Read_descriptor& descriptor, Short_at_size short_at_size)
    : descriptor_{descriptor}, short_at_size_{short_at_size} {
    start_call();
}

// new_buffersize(): the buffer the next call of fread fills up to.
void Whole_read::start_call() {
    const std::uint64_t current = call_end_;
    call_start_ = bytes_read_;
    size_ = descriptor_.seekable_size();
    if (size_ && *size_ > bytes_read_) {
        // One byte more, so that a file that grew is noticed.
        call_end_ = current + (*size_ - bytes_read_) + 1;
    } else if (current > small_chunk) {
        call_end_ = current <= big_chunk ? current + current : current + big_chunk;
    } else {
        call_end_ = current + small_chunk;
    }
}

std::size_t Whole_read::next(char* buffer, std::size_t size) {
    while (!ended_ && size > 0) {
        const std::uint64_t wanted = std::min<std::uint64_t>(size, call_end_ - bytes_read_);
        const ssize_t count = descriptor_.read(buffer, static_cast<std::size_t>(wanted));
        if (count > 0) {
            bytes_read_ += static_cast<std::uint64_t>(count);
            if (short_at_size_ == Short_at_size::ends &&
                static_cast<std::uint64_t>(count) < wanted && size_ && bytes_read_ == *size_) {
                ended_ = true;
            } else if (bytes_read_ == call_end_) {
                start_call();
            }
            return static_cast<std::size_t>(count);
        }
        if (count == 0) {
            ended_ = true;
            break;
        }
        const int error = errno;
        if (error == EINTR) {
            // A read that nothing answers is cut short so when the job is asked to stop.
            check_interrupt();
            // A call of fread that a signal cut short after some bytes ends there, and
            // read() goes on with a new one; one that read nothing is made again.
            if (bytes_read_ > call_start_) {
                start_call();
            }
            continue;
        }
        if (bytes_read_ > call_start_ ||
            (bytes_read_ > 0 && (error == EAGAIN || error == EWOULDBLOCK))) {
            ended_ = true;
            break;
        }
        throw environment_error("IOError", error);
    }
    return 0;
}

Input_file::Input_file(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        throw open_error(errno, "rb", path);
    }
    // A failing fstat lets the open stand, as the directory check of fileobject.c does.
    if (::fstat(fd_, &status_) != 0) {
        status_ = {};
    } else if (S_ISDIR(status_.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw environment_error("IOError", EISDIR, path);
    } else {
        status_unused_ = true;
    }
}

std::optional<Input_file> Input_file::open_regular_at_once(
    const std::string& path, Follow_link follow,
    const std::function<bool(const Input_file& file)>& nonblocking_alike) {
    return open_regular_at_once_in(AT_FDCWD, path.c_str(), follow, nonblocking_alike);
}

std::optional<Input_file> Input_file::open_regular_at_once_in(
    int directory_fd, const char* name, Follow_link follow,
    const std::function<bool(const Input_file& file)>& nonblocking_alike) {
    Input_file file;
    file.fd_ =
        ::openat(directory_fd, name,
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow == Follow_link::no ? O_NOFOLLOW : 0));
    if (file.fd_ < 0 || ::fstat(file.fd_, &file.status_) != 0 || !S_ISREG(file.status_.st_mode)) {
        return std::nullopt;
    }
    // Read as a blocking descriptor is read, where the file system tells them apart
    // (those of the kernel's own files, FUSE). The status flags set by the open are
    // known: of those F_SETFL changes, only O_NONBLOCK was set, so no F_GETFL is needed
    // to clear it alone.
    if ((!nonblocking_alike || !nonblocking_alike(file)) && ::fcntl(file.fd_, F_SETFL, 0) != 0) {
        return std::nullopt;
    }
    file.status_unused_ = true;
    return file;
}

Input_file::~Input_file() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Input_file::Input_file(Input_file&& other) noexcept
    : Read_descriptor(other),
      fd_(std::exchange(other.fd_, -1)),
      status_(other.status_),
      status_unused_(other.status_unused_) {}

Input_file& Input_file::operator=(Input_file&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
        status_unused_ = other.status_unused_;
    }
    return *this;
}

std::size_t Input_file::read_some(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd_, buffer, size);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throw environment_error("IOError", errno);
        }
        // A read that nothing answers is cut short so when the job is asked to stop.
        check_interrupt();
    }
}

ssize_t Input_file::read(char* buffer, std::size_t size) { return ::read(fd_, buffer, size); }

std::optional<std::uint64_t> Input_file::seekable_size() {
    struct stat now {};
    if (std::exchange(status_unused_, false)) {
        now = status_;
    } else if (::fstat(fd_, &now) != 0) {
        return std::nullopt;
    }
    // Only what cannot seek (a pipe, a terminal) fails here; a regular file always can.
    if (!S_ISREG(now.st_mode) && ::lseek(fd_, 0, SEEK_CUR) < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(now.st_size);
}

}  // namespace velquist::native::mirror
