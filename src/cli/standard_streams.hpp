// Descriptors 0, 1 and 2 as the native job needs them. One closed at start is held by
// /dev/null, so that no file opened later (a copy, a listing) takes its number and
// receives what was meant for the terminal; what the job prints to a standard output
// that was closed still fails, with EBADF, where the module's print fails.
#pragma once

#include <cstdio>

namespace velquist::cli {

struct Standard_streams {
    // Where the job's lines go: stdout, or a stream that refuses every write with
    // EBADF and buffers as stdout does on a closed descriptor. Buffered as the
    // interpreter buffers sys.stdout.
    std::FILE* out;
};

// Once, before anything else is opened, and before the job.
Standard_streams hold_standard_streams();

}  // namespace velquist::cli
