// What a file or directory read ahead of its turn must still be at its turn for the
// read to count: the same identity, size and change times. Timestamps are coarse: a
// change made within a clock tick of the read may leave them as they were, so what
// was read within a tick of its last change counts as changed ("racily clean", as
// version-control tools call it) and is read again at its turn.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <optional>
#include <string>
#include <thread>

#include "native/engine/base/identity.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {

struct Stamp {
    Identity identity{};
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const Stamp& other) const;
};

Stamp stamp_of(const struct stat& status);
// What path leads to (links followed), as the module's open would reach it; nothing
// when it cannot be stat'ed.
std::optional<Stamp> stamp_at(const std::string& path) noexcept;

// The time now, taken before a read whose file's stamp is taken after it began.
timespec read_begins();

// A read made from read_began on, of a file stamped then, as still good as when it was
// made: the file now is the same one, unchanged, and its last change was not within a
// tick of the read's beginning.
bool still_as_read(const Stamp& then, const timespec& read_began,
                   const std::optional<Stamp>& now) noexcept;

// A file read ahead: its stamp when it was opened, and when its read began.
struct Read_mark {
    Stamp stamp;
    timespec began;
};

// Whether what path leads to now is the file read, as still_as_read judges it: one stat.
bool still_as_read_at(const Read_mark& read, const std::string& path) noexcept;

// The thread that takes the results of a pipeline in order, made on it. What another
// thread reads for it ahead is judged again at its turn; what it reads itself (where
// the pipeline has no workers, all of it) is read at the turn, and judged no more.
class Turn_thread {
public:
    Turn_thread() : id_{std::this_thread::get_id()} {}

    // How the calling thread reads a file whose size is true (true_size) or not: the
    // read that would return 0 spared where it is judged again at its turn.
    mirror::Short_at_size short_at_size(bool true_size) const {
        return true_size && std::this_thread::get_id() != id_ ? mirror::Short_at_size::ends
                                                              : mirror::Short_at_size::reads_on;
    }

private:
    std::thread::id id_;
};

}  // namespace velquist::native::engine
