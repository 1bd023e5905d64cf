#include "native/engine/commit/identical.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/base/stop.hpp"

namespace velquist::native::engine {

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Held_copy held_of(const struct stat& status) {
    return Held_copy{Identity::of(status), status.st_size, status.st_mode, status.st_nlink,
                     status.st_uid,        status.st_gid,  status.st_mtim, status.st_ctim};
}

bool same_file(const Held_copy& a, const Held_copy& b) {
    return a.identity == b.identity && a.size == b.size && a.mode == b.mode && a.links == b.links &&
           a.user == b.user && a.group == b.group && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

// A regular file with one name, owned by owner, of size bytes and with the
// permission bits mode.
bool looks_like_copy(const struct stat& status, const Copy_owner& owner, off_t size, mode_t mode) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == owner.user &&
           status.st_gid == owner.group && status.st_size == size &&
           (status.st_mode & 07777) == mode;
}

// The final name is looked at first without opening it: opening a device has effects
// of its own, and a name that cannot be the copy is not read. A mount point cannot be
// replaced, and the module's rename onto it fails: it is never the copy. at_final: what
// the final name was found holding, else it is looked at now.
bool may_be_copy(const Place& final_name, const struct statx* at_final, const Copy_owner& owner,
                 off_t size, mode_t mode) {
    std::optional<struct statx> looked;
    if (at_final == nullptr) {
        looked = look_at(final_name);
        if (!looked) {
            return false;
        }
        at_final = &*looked;
    }
    const struct statx& status = *at_final;
    if ((status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
        (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        return false;
    }
    return S_ISREG(status.stx_mode) && status.stx_nlink == 1 && status.stx_uid == owner.user &&
           status.stx_gid == owner.group && status.stx_size == static_cast<std::uint64_t>(size) &&
           (status.stx_mode & 07777) == mode;
}

// Up to size bytes, fewer only at the end; -1 when a read fails. From offset when it
// is not negative, else from the descriptor's position.
ssize_t read_full(int fd, char* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count =
            offset < 0 ? ::read(fd, data + done, size - done)
                       : ::pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<std::size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

// Whether held, of size bytes, reads as the whole of source from its start, to its end.
bool same_bytes(int source, int held, off_t size, Buffer& buffer) {
    const std::size_t half = buffer.size() / 2;
    char* const from = buffer.data();
    char* const there = buffer.data() + half;
    std::uint64_t compared = 0;
    for (;;) {
        // A large file is given up between its pieces when the job is asked to stop.
        stop_if_requested();
        const ssize_t count = read_full(source, from, half, static_cast<off_t>(compared));
        if (count <= 0) {
            // At the source's end, all of held was compared: a file that grew since its
            // size was taken has another change time at the pair's turn.
            return count == 0 && compared == static_cast<std::uint64_t>(size);
        }
        const ssize_t got = read_full(held, there, static_cast<std::size_t>(count), -1);
        if (got != count || std::memcmp(from, there, static_cast<std::size_t>(count)) != 0) {
            return false;
        }
        compared += static_cast<std::uint64_t>(count);
    }
}

// What a regular file opens without waiting, and not a pipe put there since it was
// looked at.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool opened_regular(int fd, struct stat& status) {
    return fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

// The mode a copy of a source of that status gets, or nothing for one that is never
// left in place: the copy's mode is set by fchmod, which drops the set-group-ID bit for
// a user outside the file's group, so a source with it is always copied.
std::optional<mode_t> copy_mode(const struct stat& source_status) {
    const mode_t mode = source_status.st_mode & 07777;
    if (!S_ISREG(source_status.st_mode) || (mode & S_ISGID) != 0) {
        return std::nullopt;
    }
    return mode;
}

// The final name against the source held by from, of that status and mode, read from
// its start.
std::optional<Held_copy> compare(const Place& final_name, int from,
                                 const struct stat& source_status, mode_t mode,
                                 const Copy_owner& owner, Buffer& buffer) {
    // Its owner, checked above, may read it without its access time being written.
    const Descriptor held{::openat(final_name.directory, final_name.name.c_str(),
                                   read_flags | O_NOFOLLOW | O_NOATIME)};
    struct stat status {};
    if (!opened_regular(held.get(), status) ||
        !looks_like_copy(status, owner, source_status.st_size, mode) ||
        !same_bytes(from, held.get(), status.st_size, buffer)) {
        return std::nullopt;
    }
    // Whatever changes it from here on, while it is read included, changes its
    // modification or change time, which its pair's turn looks at.
    return held_of(status);
}

}  // namespace

std::optional<Copy_owner> copy_owner_in(int directory_fd) {
    struct stat status {};
    if (::fstat(directory_fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return Copy_owner{::geteuid(), (status.st_mode & S_ISGID) != 0 ? status.st_gid : ::getegid()};
}

bool takes_new_names(int directory_fd) {
    struct statvfs file_system {};
    return ::fstatvfs(directory_fd, &file_system) == 0 && (file_system.f_flag & ST_RDONLY) == 0 &&
           ::faccessat(directory_fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<struct statx> look_at(const Place& place) noexcept {
    struct statx status {};
    if (::statx(place.directory, place.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                &status) != 0) {
        return std::nullopt;
    }
    return status;
}

std::optional<Held_copy> holds_copy(const Place& final_name, const std::string& source,
                                    const Copy_owner& owner, Buffer& buffer,
                                    const struct statx* at_final) {
    // The source is looked at before it is opened, as the final name is.
    struct stat source_status {};
    if (buffer.size() < 2 || ::stat(source.c_str(), &source_status) != 0) {
        return std::nullopt;
    }
    const std::optional<mode_t> mode = copy_mode(source_status);
    if (!mode || !may_be_copy(final_name, at_final, owner, source_status.st_size, *mode)) {
        return std::nullopt;
    }
    const Descriptor from{::open(source.c_str(), read_flags)};
    struct stat opened {};
    if (!opened_regular(from.get(), opened) || opened.st_size != source_status.st_size ||
        (opened.st_mode & 07777) != *mode) {
        return std::nullopt;
    }
    return compare(final_name, from.get(), opened, *mode, owner, buffer);
}

std::optional<Held_copy> holds_copy(const Place& final_name, int source_fd, const Copy_owner& owner,
                                    Buffer& buffer, const struct statx* at_final) {
    struct stat source_status {};
    if (buffer.size() < 2 || ::fstat(source_fd, &source_status) != 0) {
        return std::nullopt;
    }
    const std::optional<mode_t> mode = copy_mode(source_status);
    if (!mode || !may_be_copy(final_name, at_final, owner, source_status.st_size, *mode)) {
        return std::nullopt;
    }
    return compare(final_name, source_fd, source_status, *mode, owner, buffer);
}

bool still_holds(const Place& final_name, const Held_copy& held) noexcept {
    struct stat status {};
    return ::fstatat(final_name.directory, final_name.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) ==
               0 &&
           same_file(held_of(status), held);
}

Identical_check::Identical_check(const Destination& destination) {
    if (destination.jpg.pinned() && takes_new_names(destination.jpg.fd())) {
        jpg_ = copy_owner_in(destination.jpg.fd());
    }
    if (destination.xml.pinned() && takes_new_names(destination.xml.fd())) {
        xml_ = copy_owner_in(destination.xml.fd());
    }
}

std::optional<Held_copy> Identical_check::image(const Place& final_name, int source_fd,
                                                Buffer& buffer,
                                                const struct statx* at_final) const {
    return jpg_ ? holds_copy(final_name, source_fd, *jpg_, buffer, at_final) : std::nullopt;
}

std::optional<Held_copy> Identical_check::annotation(const Place& final_name,
                                                     const std::string& source, Buffer& buffer,
                                                     const struct statx* at_final) const {
    return xml_ ? holds_copy(final_name, source, *xml_, buffer, at_final) : std::nullopt;
}

}  // namespace velquist::native::engine
