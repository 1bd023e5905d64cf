// The native engine: the module's job, done without an interpreter and on
// several threads, with the same output, the same destination tree and the same
// failures.
#pragma once

#include <cstdio>
#include <string>

namespace velquist::native {

struct Job_arguments {
    std::string source;  // sys.argv[1]
    std::string dest;    // sys.argv[2]
    std::string test;    // sys.argv[3]
    std::string train;   // sys.argv[4]
};

struct Job_options {
    // Worker threads that open, read and hash files (and write copies ahead); at least 1.
    unsigned jobs = 1;
    // Print the same lines, but create and copy nothing.
    bool dry_run = false;
};

// Runs the job. The lines go to out; on failure the traceback's last line that the
// module would end with goes to err, after out has been flushed. Returns the exit
// status the module's import gives: 0 when the job succeeded, 1 when it failed.
int run_job(const Job_arguments& arguments, const Job_options& options, std::FILE* out,
            std::FILE* err);

}  // namespace velquist::native
