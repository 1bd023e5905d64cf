// A dry run: each step of the job that makes or writes in DEST is replaced by a
// check, made without writing, of what would make that step fail. What it finds
// is thrown as the step itself would throw it, so that a dry run stops where the
// run stops, with the same line and the same status.
#pragma once

#include "native/engine/commit/pair_copy.hpp"
#include "native/engine/destination/dataset.hpp"

namespace velquist::native::engine {

// In place of make_destination_directories: what its os.makedirs calls would
// meet, counting the directories they would make as made. The first failure is
// the OSError os.mkdir would raise.
void check_making_destination_directories(const Dataset_paths& dataset);

// In place of making copy: what shutil.copy would meet, in its order: a source that
// is a named pipe, cannot be opened or cannot be read (read through only where it was
// not read whole already, and only a regular file: a device may never end, where the
// run would end at a full disk); a temporary that cannot be created in its directory
// (a destination directory that does not exist is one the run would have made).
void check(const Copy_action& copy);

// In place of making rename, for a final name that holds no real directory: one that
// cannot be replaced (a mount point, another user's file in a sticky directory).
void check(const Rename_action& rename);

// In place of copy_to_temporaries and rename_into_place: each of the pair's actions
// checked, in their order.
void check_pair_copy(const Pair_paths& pair);

}  // namespace velquist::native::engine
