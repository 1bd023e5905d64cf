#include "native/engine/job.hpp"

#include <algorithm>
#include <string>

#include "native/engine/dataset.hpp"
#include "native/engine/dry_run.hpp"
#include "native/engine/guard.hpp"
#include "native/engine/output.hpp"
#include "native/engine/reference_scan.hpp"
#include "native/engine/source_run.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native {

namespace {

// One step a line, as the module's body reads.
void run_steps(const Job_arguments& arguments, const Job_options& options, engine::Output& output) {
    const Job_options steps{std::max(options.jobs, 1U), options.dry_run, options.progress,
                            options.stop};
    const engine::Dataset_paths dataset = engine::dataset_paths(arguments);
    engine::refuse_destination_in_guarded(dataset, arguments);
    if (options.dry_run) engine::check_making_destination_directories(dataset);
    else engine::make_destination_directories(dataset);

    engine::Reference_index index;
    engine::scan_reference(arguments.test, index, output, steps, Progress::Phase::test_scan);
    engine::scan_reference(arguments.train, index, output, steps, Progress::Phase::train_scan);
    output.line(mirror::format(texts::filter_total,
                               {mirror::str(static_cast<long long>(index.stem_by_digest.size()))}));

    engine::run_source(dataset, index, steps, output);
}

void flush_for_failure(engine::Output& output) noexcept {
    try {
        output.flush();
    } catch (...) {
        // The failure being reported may be this very stream's.
    }
}

int fail(engine::Output& output, std::FILE* err, const std::string& last_line) {
    flush_for_failure(output);
    std::fputs(last_line.c_str(), err);
    std::fputc('\n', err);
    std::fflush(err);
    return 1;
}

// What the interpreter writes to standard error when, the job done, its standard
// output cannot take the bytes it still holds: the run still succeeded.
constexpr char unflushed_at_exit[] =
    "close failed in file object destructor:\n"
    "sys.excepthook is missing\n"
    "lost sys.stderr\n";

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
            std::FILE* err) {
    engine::Output output{out};
    const engine::Active_stop active_stop{options.stop};
    const auto stopped = [&options] {
        return options.stop != nullptr && options.stop->requested();
    };
    try {
        run_steps(arguments, options, output);
        return finish(output, err);
    } catch (const mirror::Host_error& failure) {
        if (stopped()) {
            flush_for_failure(output);
            return 1;
        }
        return fail(output, err, failure.last_line());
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
        return fail(output, err, "MemoryError");
    }
}

}  // namespace velquist::native
