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

#include "native/engine/base/identity.hpp"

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

}  // namespace velquist::native::engine
