// The native engine: the module's job, done without an interpreter and on
// several threads, with the same output, the same destination tree and the same
// failures.
#pragma once

#include <cstdio>

#include "native/engine/base/options.hpp"

namespace velquist::native {

namespace engine {
struct Gallery_record;
}

// Runs the job. The lines go to out (and with json, the failure too, as the last
// object); on failure the traceback's last line that the
// module would end with goes to err, after out has been flushed. Returns the exit
// status the module's import gives: 0 when the job succeeded, 1 when it failed. A job
// asked to stop returns 1 too, with out flushed and nothing written to err, whatever
// failure its threads met on the way out (a call cut short by the stop fails with EINTR).
// gallery, when not null, is told what the run printed, for its gallery; it must
// outlive the job.
int run_job(const Job_arguments& arguments, const Job_options& options, std::FILE* out,
            std::FILE* err, engine::Gallery_record* gallery = nullptr);

}  // namespace velquist::native
