// The run over the source images: every entry hashed and matched against the
// reference index, every match copied with its annotation under the reference stem.
#pragma once

#include "native/engine/destination/dataset.hpp"
#include "native/engine/destination/destination.hpp"
#include "native/engine/base/options.hpp"
#include "native/engine/match/reference_scan.hpp"
#include "native/engine/read/listing_ahead.hpp"
#include "native/engine/report/report.hpp"

namespace velquist::native::engine {

// Reports the directory, each source entry in listing order and the total.
// Workers hash ahead of the lines and write matched pairs ahead to temporary names;
// the lines, the renames onto the final names and the failures happen in listing
// order, where the module would meet them. Whatever way it ends, no temporary is left.
// index is only read; the entries are those names lists, taken where the module lists
// them.
void run_source(const Source_dataset& source, const Destination& destination,
                const Reference_index& index, Listing_ahead& names, const Job_options& options,
                Report& report);

}  // namespace velquist::native::engine
