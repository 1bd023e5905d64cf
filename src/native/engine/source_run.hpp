// The run over the source images: every entry hashed and matched against the
// reference index, every match copied with its annotation under the reference stem.
#pragma once

#include "native/engine/dataset.hpp"
#include "native/engine/destination.hpp"
#include "native/engine/job.hpp"
#include "native/engine/report.hpp"
#include "native/engine/reference_scan.hpp"

namespace velquist::native::engine {

// Reports the directory, each source entry in listing order and the total.
// Workers hash ahead of the lines and write matched pairs ahead to temporary names;
// the lines, the renames onto the final names and the failures happen in listing
// order, where the module would meet them. Whatever way it ends, no temporary is left.
// index is only read.
void run_source(const Dataset_paths& dataset, const Destination& destination,
                const Reference_index& index, const Job_options& options, Report& report);

}  // namespace velquist::native::engine
