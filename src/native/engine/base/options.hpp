// What the job is given: the four paths of the command line and how to run. Every
// stage takes these from here; job.hpp, above them all, only runs the stages.
#pragma once

#include <cstddef>
#include <string>

#include "native/engine/base/stop.hpp"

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
    // Copy every matched pair, as the module does, also onto final names that hold
    // exactly its copies already (otherwise left as they are).
    bool rewrite_identical = false;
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

}  // namespace velquist::native
