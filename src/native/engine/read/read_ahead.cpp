/*
 * Decides whether a file can be opened now or must wait, and opens those that can. The constructor
 * notes the identity of each watched directory that exists, then walks the paths read from; if one
 * passes a watched directory, both open methods answer nothing from then on. Otherwise a file
 * listed as regular is opened directly, while a link is first walked name by name. After
 * construction only the two remembered devices change, as atomics.
 */
#include "native/engine/read/read_ahead.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/read/true_size.hpp"
#include "native/mirror/posixpath.hpp"

namespace velquist::native::engine {

namespace {

// How many links one resolution follows, as the kernel's limit.
constexpr int link_limit = 40;

// With O_PATH, a link opened under O_NOFOLLOW gives a descriptor of the link itself, where a plain
// open would fail; passes_watched needs that to examine and read it.
Descriptor open_path(int at, const char* name) {
    return Descriptor{::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
}

// The names of path, last first, for taking from the back.
void push_components(const std::string& path, std::vector<std::string>& pending) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Empty names are dropped: "/a//b" appends b, then a, so that a is taken first. With no
    // further slash, end is path.size() and the next start, one past it, ends the loop.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) {
            names.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

}  // namespace

Read_ahead::Read_ahead(const std::vector<Watched_directory>& watched,
                       const std::vector<std::string>& read_from) {
    for (const Watched_directory& directory : watched) {
        struct stat status {};
        const int got = directory.fd == AT_FDCWD ? ::stat(directory.path.c_str(), &status)
                                                 : ::fstat(directory.fd, &status);
        // One that does not exist yet (in a dry run) has no names to replace.
        if (got == 0) {
            watched_.push_back(Identity::of(status));
        }
    }
    // Must follow the loop above: passes_watched answers false while watched_ is empty.
    all_at_turn_ = std::any_of(read_from.begin(), read_from.end(),
                               [this](const std::string& path) { return passes_watched(path); });
}

std::optional<mirror::Input_file> Read_ahead::open(const std::string& path,
                                                   unsigned char listed_type) const {
    if (all_at_turn_) {
        return std::nullopt;
    }
    if (listed_type == DT_REG) {
        // Made a link since the listing, it fails to open and goes to its turn.
        return open_regular(AT_FDCWD, path.c_str(), mirror::Follow_link::no);
    }
    if (listed_type != DT_LNK && listed_type != DT_UNKNOWN) {
        return std::nullopt;
    }
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // For a link the walk comes first, then stat overwrites status, so the S_ISREG test below
    // judges the file the link leads to.
    if (S_ISLNK(status.st_mode) &&
        (passes_watched(path) || ::stat(path.c_str(), &status) != 0)) {
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return open_regular(AT_FDCWD, path.c_str(), mirror::Follow_link::yes);
}

std::optional<mirror::Input_file> Read_ahead::open_entry(int directory_fd,
                                                         const std::string& directory,
                                                         std::string_view name,
                                                         unsigned char listed_type) const {
    if (all_at_turn_) {
        return std::nullopt;
    }
    std::array<char, NAME_MAX + 1> terminated{};
    // The buffer is zeroed and a name that would fill it is turned away, so the copy below ends in
    // a zero. A name with a slash would resolve beyond the held directory.
    if (listed_type != DT_REG || directory_fd < 0 || name.empty() ||
        name.size() >= terminated.size() || name.find('/') != std::string_view::npos) {
        return open(mirror::join(directory, name), listed_type);
    }
    name.copy(terminated.data(), name.size());
    return open_regular(directory_fd, terminated.data(), mirror::Follow_link::no);
}

std::optional<mirror::Input_file> Read_ahead::open_regular(int at, const char* name,
                                                           mirror::Follow_link follow) const {
    return mirror::Input_file::open_regular_at_once_in(
        at, name, follow,
        [this](const mirror::Input_file& file) { return nonblocking_alike(file); });
}

bool Read_ahead::nonblocking_alike(const mirror::Input_file& file) const {
    const std::uint64_t device = file.status().st_dev;
    // Relaxed order is enough, since no other data is published through these values. Two workers
    // that both miss only repeat the fstatfs.
    if (device == alike_device_.load(std::memory_order_relaxed)) {
        return true;
    }
    if (device == unlike_device_.load(std::memory_order_relaxed)) {
        return false;
    }
    struct statfs file_system {};
    // A failed fstatfs counts as unlike, and the device is remembered so until another unlike one
    // replaces it.
    const bool alike = ::fstatfs(file.fd(), &file_system) == 0 &&
                       nonblocking_reads_alike_on(static_cast<long>(file_system.f_type));
    (alike ? alike_device_ : unlike_device_).store(device, std::memory_order_relaxed);
    return alike;
}

bool Read_ahead::settled(const std::string& path) const {
    if (all_at_turn_) {
        return false;
    }
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode) ||
           !passes_watched(path);
}

bool Read_ahead::watched(int directory_fd) const {
    struct stat status {};
    if (::fstat(directory_fd, &status) != 0) {
        // A directory that can't be examined is taken as watched, which leaves the path to its
        // turn.
        return true;
    }
    return std::find(watched_.begin(), watched_.end(), Identity::of(status)) != watched_.end();
}

// Walks the path name by name as the kernel resolves it, following every link,
// and asks of each directory a name is looked up in whether it is watched. What
// fails to resolve is not looked at further: it fails the same way at its turn,
// unless a name in a watched directory was on the way, which was seen before.
bool Read_ahead::passes_watched(const std::string& path) const {
    if (watched_.empty()) {
        return false;
    }
    std::vector<std::string> pending;
    push_components(path, pending);
    Descriptor directory = open_path(AT_FDCWD, path.empty() || path[0] != '/' ? "." : "/");
    int links = 0;
    std::array<char, 4096> target{};
    while (!pending.empty() && directory.get() >= 0) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".") {
            continue;
        }
        // Asked before the name is opened, so a name missing from a watched directory still
        // counts.
        if (watched(directory.get())) {
            return true;
        }
        Descriptor next = open_path(directory.get(), name.c_str());
        struct stat status {};
        if (next.get() < 0 || ::fstat(next.get(), &status) != 0) {
            return false;
        }
        if (!S_ISLNK(status.st_mode)) {
            directory = std::move(next);
            continue;
        }
        // The empty name reads the link that next holds open, the same one fstat saw.
        const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
        // The fortieth link is still followed; the next ends the walk. An answer that fills the
        // buffer may have been cut short.
        if (++links > link_limit || length <= 0 ||
            static_cast<std::size_t>(length) == target.size()) {
            return false;
        }
        const std::string text(target.data(), static_cast<std::size_t>(length));
        // The target's names go on top of those still to come: for a/l/f, where l leads to ../b,
        // the walk goes on with .., b, f. A relative target is resolved from the directory holding
        // the link, which directory still is.
        push_components(text, pending);
        if (text[0] == '/') {
            directory = open_path(AT_FDCWD, "/");
        }
    }
    return false;
}

}  // namespace velquist::native::engine
