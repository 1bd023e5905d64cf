// The native engine: the module's job, done without an interpreter and on
// several threads, with the same output, the same destination tree and the same
// failures.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>

#include "native/engine/stop.hpp"

namespace velquist::native {

struct Job_arguments {
    std::string source;  // sys.argv[1]
    std::string dest;    // sys.argv[2]
    std::string test;    // sys.argv[3]
    std::string train;   // sys.argv[4]
};

// Told how far the job has got, always from the thread that prints the lines (never
// from a worker), right after each line: the listings come in the order the job runs
// them, each one begun, its entries done one by one, then ended.
class Progress {
public:
    enum class Phase { test_scan, train_scan, source_run };

    Progress() = default;
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    virtual ~Progress() = default;

    // A listing of total entries is about to be gone through.
    virtual void listing_begins(Phase phase, std::size_t total) = 0;
    // The line of one more entry was printed. matched: the source entry was copied as a
    // match, or the reference file's digest had been recorded before it.
    virtual void entry_done(bool matched) = 0;
    // The listing is over, gone through or failed; when it failed, before the failure
    // is written to err.
    virtual void listing_ends() = 0;
};

namespace engine {
struct Gallery_record;
}

struct Job_options {
    // Worker threads that open, read and hash files (and write copies ahead); at least 1.
    unsigned jobs = 1;
    // Print the same lines, but create and copy nothing.
    bool dry_run = false;
    // Told of each listing and entry when not null; must outlive the job.
    Progress* progress = nullptr;
    // When not null and once requested (from any thread), the job stops at its next
    // entry, wait or chunk and removes what it wrote ahead, as a failure would.
    Stop_request* stop = nullptr;
    // JSON Lines on out instead of the module's text lines.
    bool json = false;
    // The cores the run may use; 0 when not known. Threads that hand work over spin
    // while they wait only where a core is left for it.
    unsigned cores = 0;
    // When not null, told what the run printed, for its gallery; must outlive the job.
    engine::Gallery_record* gallery = nullptr;
};

namespace engine {

inline void stop_if_requested(const Job_options& options) {
    if (options.stop != nullptr && options.stop->requested()) {
        throw Stop_requested{};
    }
}

// One listing told to a progress, if any: begun when made, ended however the scope is
// left, so that a failure's unwinding ends it before the failure is reported.
class Listing_progress {
public:
    Listing_progress(Progress* progress, Progress::Phase phase, std::size_t total)
        : progress_{progress} {
        if (progress_ != nullptr) progress_->listing_begins(phase, total);
    }
    ~Listing_progress() {
        if (progress_ != nullptr) progress_->listing_ends();
    }
    Listing_progress(const Listing_progress&) = delete;
    Listing_progress& operator=(const Listing_progress&) = delete;

    void entry_done(bool matched) const {
        if (progress_ != nullptr) progress_->entry_done(matched);
    }

private:
    Progress* progress_;
};

}  // namespace engine

// Runs the job. The lines go to out (and with json, the failure too, as the last
// object); on failure the traceback's last line that the
// module would end with goes to err, after out has been flushed. Returns the exit
// status the module's import gives: 0 when the job succeeded, 1 when it failed. A job
// asked to stop returns 1 too, with out flushed and nothing written to err, whatever
// failure its threads met on the way out (a call cut short by the stop fails with EINTR).
int run_job(const Job_arguments& arguments, const Job_options& options, std::FILE* out,
            std::FILE* err);

}  // namespace velquist::native
