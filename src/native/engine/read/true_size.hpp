// Whether a file's size is the length of what reading it gives: only then may a
// size that no reference has rule the file out without reading it. Files of the
// kernel's own file systems (/proc, /sys and the like) and of FUSE file systems
// report a size (often 0 or a page) that says nothing of their content.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "native/mirror/file.hpp"

namespace velquist::native::engine {

// Whether files of the file system of this statfs type report their true sizes.
bool sizes_are_true_on(long file_system_type);

// Whether regular files of the file system of this statfs type read the same through a
// non-blocking descriptor as through a blocking one: the local disk and memory file
// systems, whose reads look only at the flags that ask for direct or synchronous
// writes, never at O_NONBLOCK. The kernel's own files (a trace pipe, /proc/kmsg) and
// FUSE's may return EAGAIN instead of waiting.
bool nonblocking_reads_alike_on(long file_system_type);

class True_size {
public:
    // directory: where most of the files are; its file system is looked up once,
    // and every other file's when it is asked about.
    explicit True_size(const std::string& directory);

    // Whether file (opened, with its status) is a regular file whose st_size is
    // the length of its content.
    bool holds_for(const mirror::Input_file& file) const;

private:
    std::optional<dev_t> trusted_device_;
};

}  // namespace velquist::native::engine
