/*
 * Wraps POSIX directory, file and random-byte calls so that a failure surfaces as an exception
 * built from errno. Most wrappers make one system call and throw at once. Directory creation is
 * recursive and reaches the file system only through a Makedirs_calls object, so the same walk can
 * run against the real system or a caller's model.
 */
#include "native/mirror/os.hpp"

#include "native/mirror/posixpath.hpp"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <tuple>

namespace velquist::native::mirror {

namespace {

struct Dir_closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The process umask still narrows 0777. An existing path fails with EEXIST, which makedirs
// tolerates for parents only.
void mkdir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) {
        throw environment_error("OSError", errno, path);
    }
}

}  // namespace

Names listdir(const std::string& path) {
    const std::unique_ptr<DIR, Dir_closer> dir(::opendir(path.c_str()));
    if (!dir) {
        throw environment_error("OSError", errno, path);
    }
    Names names;
    for (;;) {
        // readdir tells the end from a failure only through errno.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                throw environment_error("OSError", errno, path);
            }
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            // d_type can be DT_UNKNOWN, since some file systems do not report types.
            names.push_back(name, entry->d_type);
        }
    }
}

void makedirs(std::string_view path, Makedirs_calls& calls) {
    auto [head, tail] = split(path);
    // A trailing slash leaves the tail empty: "a/b/" splits into "a/b" and "", then again into "a"
    // and "b", so the parent checked is "a".
    if (tail.empty()) {
        std::tie(head, tail) = split(head);
    }
    // The recursion stops at the first ancestor that exists, or when no head or tail is left.
    if (!head.empty() && !tail.empty() && !calls.exists(head)) {
        try {
            makedirs(head, calls);
        } catch (const Host_error& error) {
            // Another process may have made the parent in the meantime.
            if (error.error_number() != EEXIST) {
                throw;
            }
        }
        // "new/." exists as soon as "new" does.
        if (tail == ".") {
            return;
        }
    }
    // Outside the try block, so EEXIST for the requested directory itself reaches the caller.
    calls.mkdir(std::string(path));
}

bool System_makedirs_calls::exists(std::string_view path) { return mirror::exists(path); }

void System_makedirs_calls::mkdir(const std::string& path) { mirror::mkdir(path); }

void makedirs(std::string_view path) {
    System_makedirs_calls system;
    makedirs(path, system);
}

void rename(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        throw environment_error("OSError", errno);
    }
}

void remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        throw environment_error("OSError", errno, path);
    }
}

struct stat stat(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw environment_error("OSError", errno, path);
    }
    return status;
}

std::string urandom_hex(int count) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(count));
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from filled until the buffer is full.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw environment_error("OSError", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // High nibble first: 0x3f becomes "3f".
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0f];
    }
    return hex;
}

}  // namespace velquist::native::mirror
