#include "native/engine/job.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "native/engine/base/address_space.hpp"
#include "native/engine/commit/dry_run.hpp"
#include "native/engine/commit/staging.hpp"
#include "native/engine/destination/dataset.hpp"
#include "native/engine/destination/destination.hpp"
#include "native/engine/destination/guard.hpp"
#include "native/engine/match/reference_scan.hpp"
#include "native/engine/match/source_run.hpp"
#include "native/engine/read/listing_ahead.hpp"
#include "native/engine/read/md5.hpp"
#include "native/engine/report/json_report.hpp"
#include "native/engine/report/gallery_record.hpp"
#include "native/engine/report/output.hpp"
#include "native/engine/report/report.hpp"
#include "native/mirror/host_error.hpp"

namespace velquist::native {

namespace {

// The options as the steps take them: one job at least.
Job_options with_a_job_at_least(Job_options options) {
    options.jobs = std::max(options.jobs, 1U);
    return options;
}

// One step a line, as the module's body reads.
void run_steps(const Job_arguments& arguments, const Job_options& options, engine::Report& report) {
    const Job_options steps = with_a_job_at_least(options);
    engine::fit_threads_in_address_space();
    engine::prepare_md5();
    const engine::Dataset_paths dataset = engine::dataset_paths(arguments);
    const engine::Judgement judged = engine::refuse_destination_in_guarded(dataset, arguments);
    if (options.dry_run) engine::check_making_destination_directories(dataset);
    else engine::make_destination_directories(dataset);
    const engine::Destination destination = options.dry_run
                                                ? engine::unpinned_destination(dataset)
                                                : engine::pin_destination(dataset, judged);
    engine::remove_stale_staging(destination);
    engine::Listing_ahead source_names{dataset.source.jpg_dir};

    engine::Reference_index index;
    engine::scan_reference(arguments.test, index, report, steps, Progress::Phase::test_scan);
    engine::scan_reference(arguments.train, index, report, steps, Progress::Phase::train_scan);
    report.reference_total(index.stem_by_digest.size());

    engine::run_source(dataset.source, destination, index, source_names, steps, report);
}

// Whether what the stream held went out.
bool flush_for_failure(engine::Output& output) noexcept {
    try {
        output.flush();
        return true;
    } catch (...) {
        // The failure being reported may be this very stream's.
        return false;
    }
}

// What the interpreter writes to standard error at exit when its standard output could
// not take the bytes it held (at the end of the job, or before the traceback, whose
// failed flush leaves the stream's error flag set): the exit status stays the job's.
constexpr char unflushed_at_exit[] =
    "close failed in file object destructor:\n"
    "sys.excepthook is missing\n"
    "lost sys.stderr\n";

int fail(engine::Output& output, engine::Report& report, std::FILE* err,
         const mirror::Host_error& failure) {
    report.failure(failure);
    // The interpreter flushes standard output before it prints the traceback.
    const bool flushed = flush_for_failure(output);
    const std::string last_line = failure.last_line();
    std::fputs(last_line.c_str(), err);
    std::fputc('\n', err);
    if (!flushed) {
        std::fputs(unflushed_at_exit, err);
    }
    std::fflush(err);
    return 1;
}

int finish(engine::Output& output, std::FILE* err) {
    try {
        output.flush();
    } catch (const mirror::Host_error&) {
        std::fputs(unflushed_at_exit, err);
        std::fflush(err);
    }
    return 0;
}

}  // namespace

int run_job(const Job_arguments& arguments, const Job_options& options, std::FILE* out,
            std::FILE* err, engine::Gallery_record* gallery) {
    engine::Output output{out};
    const engine::Active_stop active_stop{options.stop};
    const auto stopped = [&options] {
        return options.stop != nullptr && options.stop->requested();
    };
    engine::Text_report text{output};
    std::optional<engine::Json_report> json;
    std::optional<engine::Recording_report> recording;
    engine::Report* report = &text;
    try {
        if (options.json) report = &json.emplace(output);
        if (gallery != nullptr) report = &recording.emplace(output, *report, *gallery);
        run_steps(arguments, options, *report);
        return finish(output, err);
    } catch (const mirror::Host_error& failure) {
        if (stopped()) {
            flush_for_failure(output);
            return 1;
        }
        return fail(output, *report, err, failure);
    } catch (const engine::Stop_requested&) {
        flush_for_failure(output);
        return 1;
    } catch (...) {
        if (stopped()) {
            flush_for_failure(output);
            return 1;
        }
        // bad_alloc is the interpreter's MemoryError; the other C++ failures left (a
        // thread that cannot start) are the same exhaustion of resources.
        return fail(output, *report, err, mirror::Host_error{"MemoryError", ""});
    }
}

}  // namespace velquist::native
