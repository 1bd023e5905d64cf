// The destination directories, held open for the whole run. After the guard has
// judged them, every name the run creates, renames or removes in them is reached
// relative to these descriptors, never through their paths again: a directory that
// someone swaps for a link (into the source, say) while the run goes on changes
// nothing, since the run keeps writing into the directory it judged. The texts still
// name the paths the user gave.
#pragma once

#include <fcntl.h>

#include <functional>
#include <string>
#include <string_view>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/destination/dataset.hpp"
#include "native/engine/destination/guard.hpp"

namespace velquist::native::engine {

// One name in a directory: the descriptor and the name relative to it that the system
// calls take, and the path the module would name it by in its texts.
struct Place {
    int directory = AT_FDCWD;
    std::string name;
    std::string path;
};

// A directory held by a descriptor of its own, or none (a dry run, which writes
// nothing): then its names are reached by their paths.
class Pinned_directory {
public:
    Pinned_directory() = default;
    Pinned_directory(std::string path, Descriptor fd)
        : path_{std::move(path)}, fd_{std::move(fd)} {}
    // Takes over fd.
    Pinned_directory(std::string path, int fd)
        : Pinned_directory{std::move(path), Descriptor{fd}} {}

    bool pinned() const { return fd_.held(); }
    // The descriptor, AT_FDCWD when nothing is held.
    int fd() const { return pinned() ? fd_.get() : AT_FDCWD; }
    const std::string& path() const { return path_; }
    // name in this directory; its path is posixpath.join(path, name).
    Place place(const std::string& name) const;

private:
    std::string path_;
    Descriptor fd_;
};

// Calls visit(name) for every name in the directory held by fd but . and .., read
// through a descriptor of its own. False when the directory cannot be read; the
// names visited before a failure stay visited.
bool for_each_name(int fd, const std::function<void(std::string_view)>& visit);

struct Destination {
    Pinned_directory jpg;
    Pinned_directory xml;
};

// The destination directories' paths, held by nothing: for a dry run.
Destination unpinned_destination(const Dataset_paths& dataset);

// Opens each destination directory once, after the guard passed and makedirs made
// them, and checks that it is the directory the guard judged: the same device and
// inode where it existed then, and in no case a guarded directory or one inside it.
// Throws the guard's ValueError, or OSError destination_replaced_at_start, when not;
// also when a directory that did not exist for the guard (makedirs made it) is a link
// now. A path that does not open as a directory is not held, and
// fails at its first use.
Destination pin_destination(const Dataset_paths& dataset, const Judgement& judged);

}  // namespace velquist::native::engine
