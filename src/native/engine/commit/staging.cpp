#include "native/engine/commit/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <utility>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/base/identity.hpp"
#include "native/engine/destination/own_names.hpp"
#include "native/mirror/posixpath.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

// Only the owner may look in while copies are written there.
constexpr mode_t staging_mode = 0700;

constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool same_directory(int parent, const std::string& name, int fd) {
    struct stat at_name {};
    struct stat held {};
    return ::fstatat(parent, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &held) == 0 && Identity::of(at_name) == Identity::of(held);
}

// A fresh directory at name, held open and locked, or nothing: one found there could
// be anyone's, or a link.
std::optional<Pinned_directory> make_locked(const Pinned_directory& parent,
                                            const std::string& name) {
    if (::mkdirat(parent.fd(), name.c_str(), staging_mode) != 0) {
        return std::nullopt;
    }
    Pinned_directory made{mirror::join(parent.path(), name),
                          ::openat(parent.fd(), name.c_str(), directory_flags)};
    if (!made.pinned()) {
        // Made and not held (no descriptor left, say): it goes again, if it is still
        // the empty directory made here.
        ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
        return std::nullopt;
    }
    const int fd = made.fd();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Another run took it for a stale one and holds it while it removes it.
        return std::nullopt;
    }
    // A run that removed it before the lock was taken leaves the name to anyone.
    if (!same_directory(parent.fd(), name, fd)) {
        return std::nullopt;
    }
    return made;
}

// The names in the directory held by fd; none when it cannot be read.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    for_each_name(fd, [&names](std::string_view name) { names.emplace_back(name); });
    return names;
}

void remove_if_stale(const Pinned_directory& parent, const std::string& name,
                     std::string_view suffix) {
    const Descriptor held{::openat(parent.fd(), name.c_str(), directory_flags)};
    if (!held.held()) {
        return;
    }
    const int fd = held.get();
    struct stat status {};
    if (::fstat(fd, &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != staging_mode) {
        return;
    }
    // Locked: its run is alive. The lock taken here is let go when fd is closed.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    for (const std::string& inside : names_in(fd)) {
        struct stat entry {};
        if (own_names::is_temporary(inside, suffix) &&
            ::fstatat(fd, inside.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(entry.st_mode)) {
            ::unlinkat(fd, inside.c_str(), 0);
        }
    }
    // Fails, and leaves it, when something else is still inside.
    if (same_directory(parent.fd(), name, fd)) {
        ::unlinkat(parent.fd(), name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

Staging::Staging(const Destination& destination, std::string run_token, unsigned workers)
    : destination_{destination}, run_token_{std::move(run_token)}, workers_(workers) {}

std::optional<Pair_paths> Staging::staged(unsigned worker, const Pair_paths& pair) {
    if (worker >= workers_.size() || !destination_.jpg.pinned() || !destination_.xml.pinned()) {
        return std::nullopt;
    }
    Directories& own = workers_[worker];
    if (own.state == State::not_made) {
        own.state = State::unusable;
        std::optional<Pinned_directory> jpg =
            make_locked(destination_.jpg,
                        own_names::staging_directory(run_token_, worker, texts::jpg));
        if (!jpg) {
            return std::nullopt;
        }
        std::optional<Pinned_directory> xml =
            make_locked(destination_.xml,
                        own_names::staging_directory(run_token_, worker, texts::xml));
        if (!xml) {
            ::unlinkat(destination_.jpg.fd(), mirror::basename(jpg->path()).c_str(), AT_REMOVEDIR);
            return std::nullopt;
        }
        own.jpg = std::move(*jpg);
        own.xml = std::move(*xml);
        own.state = State::made;
    }
    if (own.state != State::made) {
        return std::nullopt;
    }
    Pair_paths moved = pair;
    moved.tmp_jpg = own.jpg.place(pair.tmp_jpg.name);
    moved.tmp_xml = own.xml.place(pair.tmp_xml.name);
    moved.staged = true;
    return moved;
}

void Staging::remove() noexcept {
    for (Directories& own : workers_) {
        if (own.state == State::made) {
            ::unlinkat(destination_.xml.fd(), mirror::basename(own.xml.path()).c_str(),
                       AT_REMOVEDIR);
            ::unlinkat(destination_.jpg.fd(), mirror::basename(own.jpg.path()).c_str(),
                       AT_REMOVEDIR);
            // Closing them lets their locks go.
            own.xml = Pinned_directory{};
            own.jpg = Pinned_directory{};
        }
        own.state = State::unusable;
    }
}

void remove_stale_staging(const Destination& destination) noexcept try {
    for (const auto& [directory, suffix] :
         {std::pair{&destination.jpg, texts::jpg}, std::pair{&destination.xml, texts::xml}}) {
        if (!directory->pinned()) {
            continue;
        }
        for (const std::string& name : names_in(directory->fd())) {
            if (own_names::is_staging_directory(name, suffix)) {
                remove_if_stale(*directory, name, suffix);
            }
        }
    }
} catch (...) {
    // Out of memory for a listing: what is left stays for a later run.
}

}  // namespace velquist::native::engine
