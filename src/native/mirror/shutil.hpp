// Python 2.7's shutil.copy (copyfile, then copymode), with its checks and errors,
// for a destination that is a fresh temporary name.
#pragma once

#include "native/mirror/host_error.hpp"

#include <string>

namespace velquist::native::mirror {

// shutil.copy(source, target) where target is not a directory:
//  - shutil.Error "`source` and `target` are the same file" when os.path.samefile says so;
//  - shutil.SpecialFileError "`name` is a named pipe" when either one is a FIFO;
//  - IOError with the path when source cannot be opened ("rb", directories included)
//    or target cannot be opened ("wb");
//  - IOError without a file name when a read or a write of the data fails (ENOSPC);
//  - OSError with target's path when the mode cannot be set.
// The bytes are moved by copy_file_range where the kernel can, else by read/write.
// The target's permission bits become S_IMODE of the source's mode, as copymode sets them.
void copy(const std::string& source, const std::string& target);

}  // namespace velquist::native::mirror
