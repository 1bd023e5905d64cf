#include "native/mirror/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "native/engine/stop.hpp"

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
    }
}

Input_file::~Input_file() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Input_file::Input_file(Input_file&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), status_(other.status_) {}

Input_file& Input_file::operator=(Input_file&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        status_ = other.status_;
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
        engine::stop_if_requested();
    }
}

}  // namespace velquist::native::mirror
