// The scan of one flat reference directory into the digest index.
#pragma once

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "native/engine/job.hpp"
#include "native/engine/report.hpp"

namespace velquist::native::engine {

struct Reference_index {
    // Digest -> the stem it was seen with first; never replaced.
    std::unordered_map<std::string, std::string> stem_by_digest;
    // The size of every reference file hashed: a source file of any other size
    // cannot match and need not be read.
    std::unordered_set<off_t> sizes;
};

// Hashes the directory's ".jpg" names on jobs workers and adds their digests to the
// index in listing order, reporting each file with the stem its digest was recorded
// with before, if any. Stops at the first file that fails, as the module does.
// The options' progress, when not null, is told of the listing as phase.
void scan_reference(const std::string& directory, Reference_index& index, Report& report,
                    const Job_options& options, Progress::Phase phase);

}  // namespace velquist::native::engine
