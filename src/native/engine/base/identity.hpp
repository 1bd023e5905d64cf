// A file's identity: the device and inode that stat gives it. Two names lead to the
// same file, or a descriptor still holds what a name showed, when these agree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace velquist::native::engine {

struct Identity {
    dev_t device;
    ino_t inode;

    static Identity of(const struct stat& status) noexcept {
        return Identity{status.st_dev, status.st_ino};
    }

    bool operator==(const Identity& other) const {
        return device == other.device && inode == other.inode;
    }
    bool operator!=(const Identity& other) const { return !(*this == other); }
};

}  // namespace velquist::native::engine
