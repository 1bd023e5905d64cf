// The destination guard: the copies land in the destination directories, and one
// that is, or lies inside, a source or reference directory would overwrite the
// images the job reads. Nothing is created before it has passed.
#pragma once

#include "native/engine/dataset.hpp"
#include "native/engine/job.hpp"

namespace velquist::native::engine {

// Throws ValueError naming the first destination directory and the first guarded
// directory it falls in: by path once links and ".." are resolved, or by being the
// very directory (or lying under it) through a bind mount, which only the device
// and inode show.
void refuse_destination_in_guarded(const Dataset_paths& dataset, const Job_arguments& arguments);

}  // namespace velquist::native::engine
