#include "native/engine/destination/guard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/engine/base/descriptor.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

std::optional<Identity> identity_of(const std::string& path) {
    try {
        return Identity::of(mirror::stat(path));
    } catch (const mirror::Host_error&) {
        return std::nullopt;
    }
}

// join(realpath(path), ""): exactly one trailing separator, so that a prefix test
// does not take /data/JPEGImages2 to lie inside /data/JPEGImages.
std::string resolved(const std::string& path) { return mirror::join(mirror::realpath(path), ""); }

// The directory at real_path, resolved already, and each of its ancestors that exists.
std::vector<Identity> identities_along(std::string real_path) {
    std::vector<Identity> found;
    std::string path = std::move(real_path);
    for (;;) {
        if (std::optional<Identity> identity = identity_of(path)) {
            found.push_back(*identity);
        }
        std::string parent = mirror::dirname(path);
        // "//" is its own dirname as "/" is.
        if (parent == path) {
            break;
        }
        path = std::move(parent);
    }
    return found;
}

bool contains(const std::vector<Identity>& identities, const Identity& wanted) {
    for (const Identity& identity : identities) {
        if (identity == wanted) {
            return true;
        }
    }
    return false;
}

struct Guarded {
    const std::string& path;
    const char* refusal;
    std::string resolved_path;
    std::optional<Identity> identity;
};

Identity identity_of(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw mirror::environment_error("OSError", errno);
    }
    return Identity::of(status);
}

// The directory held by fd and every directory above it, by "..", up to the root
// (whose ".." is itself) or to the first one that cannot be opened (the guard has
// judged those by their paths already).
std::vector<Identity> identities_above(int fd) {
    std::vector<Identity> found{identity_of(fd)};
    for (Descriptor current{::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
         current.held();) {
        struct stat status {};
        const bool known = ::fstat(current.get(), &status) == 0;
        current = Descriptor{known ? ::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                   : -1};
        const Identity identity = Identity::of(status);
        if (!known || identity == found.back()) {
            break;
        }
        found.push_back(identity);
    }
    return found;
}

}  // namespace

void refuse_pinned_unlike_judged(const Judgement& judged, const std::string& path, int fd) {
    for (const Judgement::Judged& destination : judged.destinations) {
        if (destination.path == path && destination.identity &&
            !(*destination.identity == identity_of(fd))) {
            throw mirror::Host_error{
                "OSError", mirror::format(texts::destination_replaced_at_start, {path})};
        }
    }
    const std::vector<Identity> above = identities_above(fd);
    for (const Judgement::Guarded& directory : judged.guarded) {
        if (contains(above, directory.identity)) {
            throw mirror::Host_error{"ValueError",
                                     mirror::format(directory.refusal, {path, directory.path})};
        }
    }
}

Judgement refuse_destination_in_guarded(const Dataset_paths& dataset,
                                        const Job_arguments& arguments) {
    Guarded guarded[] = {
        {dataset.source.jpg_dir, texts::inside_source, {}, {}},
        {dataset.source.xml_dir, texts::inside_source, {}, {}},
        {arguments.test, texts::inside_reference, {}, {}},
        {arguments.train, texts::inside_reference, {}, {}},
    };
    // Each guarded directory is resolved once, before the destinations, as the module does.
    Judgement judgement;
    for (Guarded& directory : guarded) {
        directory.resolved_path = resolved(directory.path);
        directory.identity = identity_of(directory.path);
        if (directory.identity) {
            judgement.guarded.push_back({directory.path, directory.refusal, *directory.identity});
        }
    }
    for (const std::string* destination : {&dataset.to_jpg_dir, &dataset.to_xml_dir}) {
        // Resolved once: by path and by identity, the guard judges the same directory.
        const std::string real_path = mirror::realpath(*destination);
        const std::string destination_path = mirror::join(real_path, "");
        const std::vector<Identity> destination_identities = identities_along(real_path);
        for (const Guarded& directory : guarded) {
            const bool by_path = destination_path.rfind(directory.resolved_path, 0) == 0;
            if (by_path ||
                (directory.identity && contains(destination_identities, *directory.identity))) {
                throw mirror::Host_error{
                    "ValueError",
                    mirror::format(directory.refusal, {*destination, directory.path}), 0,
                    {*destination, directory.path}};
            }
        }
        judgement.destinations.push_back({*destination, identity_of(*destination)});
    }
    return judgement;
}

}  // namespace velquist::native::engine
