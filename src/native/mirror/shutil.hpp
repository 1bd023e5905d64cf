// Python 2.7's shutil.copy (copyfile, then copymode), with its checks and errors,
// for a destination that is a fresh temporary name.
#pragma once

#include <cstdint>
#include <string>

#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"

namespace velquist::native::mirror {

// shutil.copy(source, target); a target that is a directory (isdir) receives the copy
// under basename(source), as shutil.copy does. Then, for that target:
//  - shutil.Error "`source` and `target` are the same file" when os.path.samefile says so;
//  - shutil.SpecialFileError "`name` is a named pipe" when either one is a FIFO;
//  - IOError with the path when source cannot be opened ("rb", directories included)
//    or target cannot be opened ("wb");
//  - IOError without a file name when a read or a write of the data fails (ENOSPC);
//  - OSError with the path when the source cannot be stat-ed again or the target's
//    mode cannot be set (copymode).
// The bytes are moved by copy_file_range where the kernel can, else by read/write.
// The target's permission bits become S_IMODE of the source's mode, as copymode sets them.
void copy(const std::string& source, const std::string& target);

// shutil.copy(source, target) for a target that names nothing yet, with the same
// results and errors at a fraction of the system calls: for a new name the checks of
// the target (isdir, samefile, named pipe) cannot fire, and the source's mode for
// copymode is that of the descriptor the bytes are read from. The target is created
// exclusively: a name that exists fails with IOError EEXIST instead of being written
// through.
void copy_to_new(const std::string& source, const std::string& target);

// The shutil.SpecialFileError copyfile raises for a named pipe at path.
Host_error named_pipe(const std::string& path);

// How a copy to a new name is made, beyond what shutil.copy does.
struct New_copy {
    // The target's blocks taken at once (where the file system can), for the source's size:
    // a rename of the copy onto an existing name then has no delayed allocation left to
    // force.
    bool preallocate = false;
    // The name lies in a directory that only this process makes names in (made by it,
    // open to no one else): nothing can stand there that it did not put there, and a copy
    // with no name does not look at the name first.
    bool own_directory = false;
    // Where the held source's content ends, when the caller knows it (0: not known). The
    // copy stops once it has that many bytes, without the call that would find the end:
    // only for a copy whose source is confirmed afterwards to be the file it was, unchanged
    // since before the copy began, which a source that grew or changed since fails.
    std::uint64_t known_end = 0;
};

// copy_to_new with the target reached as name relative to the directory descriptor
// (AT_FDCWD: the working directory) and named target in the errors. A link at the
// name fails the copy instead of being followed.
void copy_to_new_at(const std::string& source, int directory, const std::string& name,
                    const std::string& target, const New_copy& how = {});

// copy_to_new_at with the copy made as a file with no name (O_TMPFILE) in the
// directory held by directory (not AT_FDCWD), for the caller to give it a name once whole, or to
// let it go by closing it, which leaves no trace. The name is looked at all the same, at the moment
// copy_to_new_at would create it (unless how.own_directory): anything there fails the copy with
// IOError EEXIST. Returns the copy's descriptor, which the caller owns; or -1 where the copy was
// made at name instead, exactly as copy_to_new_at makes it: where the file system makes no file
// without a name, or would not make this one (no room, no permission, too many files open), since
// the open of the name then meets the failure that the module's own open meets.
int copy_to_unnamed_at(const std::string& source, int directory, const std::string& name,
                       const std::string& target, const New_copy& how = {});

// The source of copy_to_new_at, opened as copyfile opens it, after its check for a
// named pipe (shutil.SpecialFileError).
Input_file open_copy_source(const std::string& source);

// copy_to_new_at and copy_to_unnamed_at for a source held open already, as
// open_copy_source opens it, and read from its start whatever its position: the copy
// has the bytes and the mode of that file, whatever its path leads to now. Only these
// take how.known_end.
void copy_to_new_at(Input_file& source, int directory, const std::string& name,
                    const std::string& target, const New_copy& how = {});
int copy_to_unnamed_at(Input_file& source, int directory, const std::string& name,
                       const std::string& target, const New_copy& how = {});

// The data part of copyfile: every byte from source's position to its end, written at
// target_fd's position. By copy_file_range where the kernel supports the pair, else by
// read and write. A failing read or write throws IOError with the errno and no file name.
void copy_data(Input_file& source, int target_fd);

}  // namespace velquist::native::mirror
