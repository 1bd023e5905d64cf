// Python 2.7's built-in file object, as open(path, "rb"), read() and close() use it.
#pragma once

#include "native/mirror/host_error.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace velquist::native::mirror {

// The IOError that open(path, mode) raises when the underlying open fails with error:
// the errno and the path, except that EINVAL reads "invalid mode ('rb') or filename".
Host_error open_error(int error, const char* mode, std::string_view path);

// A file opened as open(path, "rb") opens it: failures are IOError with the path,
// and a directory that opens fails with IOError EISDIR "Is a directory" and the path.
class Input_file {
public:
    explicit Input_file(const std::string& path);
    ~Input_file();
    Input_file(const Input_file&) = delete;
    Input_file& operator=(const Input_file&) = delete;
    Input_file(Input_file&& other) noexcept;
    Input_file& operator=(Input_file&& other) noexcept;

    int fd() const { return fd_; }
    // The fstat made when the file was opened.
    const struct stat& status() const { return status_; }
    // A read of up to size bytes; 0 at the end. A failing read throws what file.read
    // raises: IOError with the errno and no file name.
    std::size_t read_some(char* buffer, std::size_t size);

private:
    int fd_ = -1;
    struct stat status_ {};
};

}  // namespace velquist::native::mirror
