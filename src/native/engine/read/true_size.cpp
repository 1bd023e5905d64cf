/*
 * Decides from the file system type that statfs reports whether a regular file's st_size can be
 * taken as the length of its content. The constructor looks up one directory's file system and
 * remembers its device, so that files on that device need no fstatfs of their own; holds_for asks
 * for the file system of the others. The types listed are exceptions: a type that is not among
 * them counts as one with true sizes.
 */
#include "native/engine/read/true_size.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>

namespace velquist::native::engine {

namespace {

// Not all of these are in every <linux/magic.h>.
constexpr long configfs_magic = 0x62656570;
constexpr long fuse_magic = 0x65735546;

constexpr std::array<long, 15> sizes_say_nothing = {
    PROC_SUPER_MAGIC,  SYSFS_MAGIC,    DEBUGFS_MAGIC,      TRACEFS_MAGIC,
    SECURITYFS_MAGIC,  configfs_magic, CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
    BPF_FS_MAGIC,      EFIVARFS_MAGIC, PSTOREFS_MAGIC,     SELINUX_MAGIC,
    SMACK_MAGIC,       BINFMTFS_MAGIC, fuse_magic,
};

bool true_sizes_at(int fd) {
    struct statfs file_system {};
    return ::fstatfs(fd, &file_system) == 0 &&
           sizes_are_true_on(static_cast<long>(file_system.f_type));
}

}  // namespace

// The opposite default to sizes_are_true_on: a type that is not listed here answers false.
bool nonblocking_reads_alike_on(long file_system_type) {
    constexpr std::array<long, 4> alike = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                           TMPFS_MAGIC};
    return std::find(alike.begin(), alike.end(), file_system_type) != alike.end();
}

bool sizes_are_true_on(long file_system_type) {
    return std::find(sizes_say_nothing.begin(), sizes_say_nothing.end(), file_system_type) ==
           sizes_say_nothing.end();
}

True_size::True_size(const std::string& directory) {
    struct stat status {};
    struct statfs file_system {};
    if (::stat(directory.c_str(), &status) == 0 && ::statfs(directory.c_str(), &file_system) == 0 &&
        sizes_are_true_on(static_cast<long>(file_system.f_type))) {
        // Stays empty when a call fails or the type is listed, and holds_for then asks fstatfs for
        // each regular file.
        trusted_device_ = status.st_dev;
    }
}

bool True_size::holds_for(const mirror::Input_file& file) const {
    const struct stat& status = file.status();
    if (!S_ISREG(status.st_mode)) {
        return false;
    }
    return (trusted_device_ && status.st_dev == *trusted_device_) || true_sizes_at(file.fd());
}

}  // namespace velquist::native::engine
