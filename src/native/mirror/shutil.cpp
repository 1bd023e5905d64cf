#include "native/mirror/shutil.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "native/mirror/interrupt.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"

namespace velquist::native::mirror {

namespace {

// Small enough that a job asked to stop gives a long copy up soon, between chunks.
constexpr std::size_t kernel_chunk = std::size_t{64} << 20;
constexpr std::size_t buffer_size = std::size_t{128} << 10;

// The errors with which copy_file_range refuses a pair of files it cannot handle
// (another filesystem, a pipe, an old kernel), rather than the data itself.
bool unsupported_pair(int error) {
    // ENOTSUP is EOPNOTSUPP on Linux.
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

// Copies by copy_file_range until the source's end, from its position or, with from,
// from *from on; with known_end, until *from reaches it. Returns false when the kernel
// cannot copy this pair; the bytes it did copy have moved the target's position on, and
// the source's or *from.
bool kernel_copy(int source_fd, int target_fd, off_t* from = nullptr, std::uint64_t known_end = 0) {
    bool copied_any = false;
    for (;;) {
        check_interrupt();
        const ssize_t count =
            ::copy_file_range(source_fd, from, target_fd, nullptr, kernel_chunk, 0);
        if (count > 0) {
            copied_any = true;
            if (from != nullptr && known_end != 0 && static_cast<std::uint64_t>(*from) == known_end) {
                return true;
            }
        } else if (count == 0) {
            // Files whose size the kernel does not know (procfs, sysfs) read as empty
            // here; read() tells the truth.
            return copied_any;
        } else if (errno != EINTR) {
            if (unsupported_pair(errno)) {
                return false;
            }
            throw environment_error("IOError", errno);
        }
    }
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t count = ::write(fd, data, size);
        if (count < 0) {
            if (errno == EINTR) {
                check_interrupt();
                continue;
            }
            throw environment_error("IOError", errno);
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
}

void copy_by_buffer(Input_file& source, int target_fd) {
    std::vector<char> buffer(buffer_size);
    for (;;) {
        check_interrupt();
        const std::size_t count = source.read_some(buffer.data(), buffer.size());
        if (count == 0) {
            return;
        }
        write_all(target_fd, buffer.data(), count);
    }
}

// The target's descriptor, closed on the way out of a failed copy.
class Output_file {
public:
    // open(path, "wb"); extra_flags narrow it (O_EXCL for a name that must be new).
    explicit Output_file(const std::string& path, int extra_flags = 0)
        : Output_file(AT_FDCWD, path, path, extra_flags) {}
    // The same for name relative to the directory descriptor; path names it in errors.
    Output_file(int directory, const std::string& name, const std::string& path, int extra_flags)
        : fd_(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags,
                       0666)) {
        if (fd_ < 0) {
            throw open_error(errno, "wb", path);
        }
    }
    // Takes over fd, open for writing.
    explicit Output_file(int fd) : fd_{fd} {}
    ~Output_file() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Output_file(const Output_file&) = delete;
    Output_file& operator=(const Output_file&) = delete;

    int fd() const { return fd_; }
    // The descriptor, no longer closed here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // A failing close is file.close's IOError: delayed write errors surface here.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            throw environment_error("IOError", errno);
        }
    }

private:
    int fd_;
};

bool is_fifo(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
}

bool samefile(const std::string& a, const std::string& b) {
    struct stat a_status {};
    struct stat b_status {};
    // samefile's OSError counts as "not the same" in copyfile.
    return ::stat(a.c_str(), &a_status) == 0 && ::stat(b.c_str(), &b_status) == 0 &&
           a_status.st_ino == b_status.st_ino && a_status.st_dev == b_status.st_dev;
}

void copyfile(const std::string& source, const std::string& target) {
    if (samefile(source, target)) {
        throw Host_error("shutil.Error", "`" + source + "` and `" + target + "` are the same file",
                         0, {source, target});
    }
    for (const std::string* name : {&source, &target}) {
        if (is_fifo(*name)) {
            throw named_pipe(*name);
        }
    }
    Input_file input(source);
    Output_file output(target);
    copy_data(input, output.fd());
    output.close();
}

void copymode(const std::string& source, const std::string& target) {
    const struct stat status = stat(source);
    if (::chmod(target.c_str(), status.st_mode & 07777) != 0) {
        throw environment_error("OSError", errno, target);
    }
}

}  // namespace

Host_error named_pipe(const std::string& path) {
    return Host_error("shutil.SpecialFileError", "`" + path + "` is a named pipe", 0, {path});
}

void copy_data(Input_file& source, int target_fd) {
    if (!kernel_copy(source.fd(), target_fd)) {
        copy_by_buffer(source, target_fd);
    }
}

void copy_to_new(const std::string& source, const std::string& target) {
    copy_to_new_at(source, AT_FDCWD, target, target);
}

namespace {

// Every byte of source from its start into target_fd, or its first known_end bytes
// where that is not 0.
void copy_data_from_start(Input_file& source, int target_fd, std::uint64_t known_end) {
    off_t from = 0;
    if (!kernel_copy(source.fd(), target_fd, &from, known_end)) {
        if (::lseek(source.fd(), from, SEEK_SET) < 0) {
            throw environment_error("IOError", errno);
        }
        copy_by_buffer(source, target_fd);
    }
}

// The bytes and the mode of input into output, its blocks taken first where how says;
// from its position, or from its start with from_start.
void fill(Input_file& input, const Output_file& output, const std::string& target,
          const New_copy& how, bool from_start) {
    if (how.preallocate && input.status().st_size > 0) {
        // The size is kept: a source that shrinks meanwhile gives a copy of what was
        // read. A failure (no room, no support) is left to the writes to meet.
        ::fallocate(output.fd(), FALLOC_FL_KEEP_SIZE, 0, input.status().st_size);
    }
    if (from_start) {
        copy_data_from_start(input, output.fd(), how.known_end);
    } else {
        copy_data(input, output.fd());
    }
    // copymode, with the mode of the file the bytes came from.
    if (::fchmod(output.fd(), input.status().st_mode & 07777) != 0) {
        throw environment_error("OSError", errno, target);
    }
}

void write_new(Input_file& input, int directory, const std::string& name, const std::string& target,
               const New_copy& how, bool from_start) {
    Output_file output(directory, name, target, O_EXCL | O_NOFOLLOW);
    fill(input, output, target, how, from_start);
    output.close();
}

// Nothing at name in directory, as far as a look can tell: always so in a directory of
// the process's own.
bool name_free(int directory, const std::string& name, const New_copy& how) {
    struct stat at_name {};
    return how.own_directory ||
           (::fstatat(directory, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
}

int write_unnamed(Input_file& input, int directory, const std::string& name,
                  const std::string& target, const New_copy& how, bool from_start) {
    // Only a directory held open: a name relative to the working directory may be a path.
    if (directory != AT_FDCWD && name_free(directory, name, how)) {
        const int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd >= 0) {
            Output_file output(fd);
            fill(input, output, target, how, from_start);
            return output.release();
        }
    }
    // Something at the name, which the exclusive open refuses, or no file without one.
    write_new(input, directory, name, target, how, from_start);
    return -1;
}

}  // namespace

Input_file open_copy_source(const std::string& source) {
    struct stat status {};
    if (::stat(source.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        throw named_pipe(source);
    }
    return Input_file{source};
}

void copy_to_new_at(const std::string& source, int directory, const std::string& name,
                    const std::string& target, const New_copy& how) {
    Input_file input = open_copy_source(source);
    write_new(input, directory, name, target, how, false);
}

void copy_to_new_at(Input_file& source, int directory, const std::string& name,
                    const std::string& target, const New_copy& how) {
    write_new(source, directory, name, target, how, true);
}

int copy_to_unnamed_at(const std::string& source, int directory, const std::string& name,
                       const std::string& target, const New_copy& how) {
    Input_file input = open_copy_source(source);
    return write_unnamed(input, directory, name, target, how, false);
}

int copy_to_unnamed_at(Input_file& source, int directory, const std::string& name,
                       const std::string& target, const New_copy& how) {
    return write_unnamed(source, directory, name, target, how, true);
}

void copy(const std::string& source, const std::string& target) {
    const std::string destination = isdir(target) ? join(target, basename(source)) : target;
    copyfile(source, destination);
    copymode(source, destination);
}

}  // namespace velquist::native::mirror
