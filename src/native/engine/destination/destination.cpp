#include "native/engine/destination/destination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "native/mirror/host_error.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

bool for_each_name(int fd, const std::function<void(std::string_view)>& visit) {
    Descriptor own{::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!own.held()) {
        return false;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> stream{::fdopendir(own.get()), ::closedir};
    if (!stream) {
        return false;
    }
    own.release();
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            visit(name);
        }
        errno = 0;
    }
    return errno == 0;
}

Place Pinned_directory::place(const std::string& name) const {
    std::string path = mirror::join(path_, name);
    return pinned() ? Place{fd_.get(), name, std::move(path)} : Place{AT_FDCWD, path, path};
}

Destination unpinned_destination(const Dataset_paths& dataset) {
    return Destination{Pinned_directory{dataset.to_jpg_dir, -1},
                       Pinned_directory{dataset.to_xml_dir, -1}};
}

namespace {

bool existed_when_judged(const Judgement& judged, const std::string& path) {
    for (const Judgement::Judged& destination : judged.destinations) {
        if (destination.path == path) {
            return destination.identity.has_value();
        }
    }
    return true;
}

mirror::Host_error replaced(const std::string& path) {
    return mirror::Host_error{"OSError",
                              mirror::format(texts::destination_replaced_at_start, {path})};
}

// O_PATH: a directory the run may write in but not list is held all the same. One
// that cannot be held at all (a file stands there, it is gone) is left to its path,
// so that the run fails where the module's does, at its first copy there. A
// directory that this run made is not a link: one there was swapped in after
// makedirs, and could lead anywhere. (Its owner is not checked: file systems such
// as NFS with root squashed give a new directory another owner.)
Pinned_directory pin(const std::string& path, const Judgement& judged) {
    const bool made_here = !existed_when_judged(judged, path);
    Descriptor fd{
        ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (made_here ? O_NOFOLLOW : 0))};
    if (!fd.held()) {
        struct stat link {};
        if (made_here && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            throw replaced(path);
        }
        return Pinned_directory{path, -1};
    }
    Pinned_directory directory{path, std::move(fd)};
    refuse_pinned_unlike_judged(judged, path, directory.fd());
    return directory;
}

}  // namespace

Destination pin_destination(const Dataset_paths& dataset, const Judgement& judged) {
    Pinned_directory jpg = pin(dataset.to_jpg_dir, judged);
    return Destination{std::move(jpg), pin(dataset.to_xml_dir, judged)};
}

}  // namespace velquist::native::engine
