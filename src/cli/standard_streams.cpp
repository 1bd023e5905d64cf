#include "cli/standard_streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

namespace velquist::cli {

namespace {

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

void hold_with_null(int fd) {
    const int held = ::open("/dev/null", O_RDWR);
    if (held >= 0 && held != fd) {
        // A lower number was free after all: the job's own opens would take it anyway.
        ::dup2(held, fd);
        ::close(held);
    }
}

extern "C" ssize_t refuse_write(void* /*cookie*/, const char* /*data*/, std::size_t /*size*/) {
    errno = EBADF;
    return -1;
}

// The interpreter loads the module from a file it holds open while the module runs,
// and on descriptor 1 when that was closed: sys.stdout then takes the buffer the C
// library sizes by that file's block size (at most BUFSIZ), and every write to the
// read-only file fails with EBADF. The program's own file stands for the module's,
// which is installed beside it.
std::size_t module_file_buffer_size() {
    struct stat status {};
    if (::stat("/proc/self/exe", &status) == 0 && status.st_blksize > 0 &&
        status.st_blksize < BUFSIZ) {
        return static_cast<std::size_t>(status.st_blksize);
    }
    return BUFSIZ;
}

std::FILE* closed_stream() {
    // Static: the C library flushes the stream at exit, after every destructor ran.
    static char buffer[BUFSIZ];
    const cookie_io_functions_t functions{nullptr, refuse_write, nullptr, nullptr};
    std::FILE* stream = ::fopencookie(nullptr, "w", functions);
    if (stream == nullptr) {
        return stdout;
    }
    std::setvbuf(stream, buffer, _IOFBF, module_file_buffer_size());
    return stream;
}

// The interpreter makes sys.stdout unbuffered when PYTHONUNBUFFERED is set and not empty.
bool interpreter_unbuffered() {
    const char* value = std::getenv("PYTHONUNBUFFERED");
    return value != nullptr && *value != '\0';
}

}  // namespace

Standard_streams hold_standard_streams() {
    const bool out_closed = is_closed(STDOUT_FILENO);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (is_closed(fd)) {
            hold_with_null(fd);
        }
    }
    Standard_streams streams{out_closed ? closed_stream() : stdout};
    if (interpreter_unbuffered()) {
        std::setvbuf(streams.out, nullptr, _IONBF, 0);
    }
    return streams;
}

}  // namespace velquist::cli
