// velquist [OPTION]... SOURCE DEST TEST TRAIN
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.hpp"
#include "cli/progress.hpp"
#include "cli/python_engine.hpp"
#include "cli/signals.hpp"
#include "cli/standard_streams.hpp"
#include "cli/usage.hpp"
#include "native/engine/base/address_space.hpp"
#include "native/engine/job.hpp"
#include "native/engine/report/gallery.hpp"

#ifndef VELQUIST_VERSION
#error "the build defines VELQUIST_VERSION from the VERSION file"
#endif

int main(int argc, char** argv) {
    using namespace velquist;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const unsigned cores = cli::usable_cores();
    const cli::Parse_result parsed = cli::parse_options(arguments, cores);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), cli::try_help);
        return 2;
    }
    const cli::Options& options = parsed.options;
    switch (options.action) {
        case cli::Action::help:
            std::fputs(cli::usage, stdout);
            return 0;
        case cli::Action::version:
            std::printf("velquist %s\n", VELQUIST_VERSION);
            return 0;
        case cli::Action::run:
            break;
    }
    if (options.engine == cli::Engine::python) {
        return cli::exec_python_engine(options.positionals, stderr);
    }
    const cli::Standard_streams streams = cli::hold_standard_streams();
    // As the interpreter does: a closed pipe is EPIPE at the write that meets it, and a
    // file grown past the size limit is EFBIG at its write.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    const native::Job_arguments job{options.positionals[0], options.positionals[1],
                                    options.positionals[2], options.positionals[3]};
    std::unique_ptr<cli::Progress_line> progress;
    if (cli::progress_shown(options.progress, ::isatty(STDERR_FILENO) == 1,
                            ::isatty(STDOUT_FILENO) == 1)) {
        progress = std::make_unique<cli::Progress_line>(
            stderr, [] { return std::chrono::steady_clock::now(); },
            [] { return cli::terminal_width(STDERR_FILENO); }, ::isatty(STDERR_FILENO) == 1);
    }
    // Off a terminal, what the line drew stays: a newline keeps what follows off it.
    const char* progress_end = ::isatty(STDERR_FILENO) == 1 ? cli::line_wipe : "\n";
    // Before the first thread: under a limit on the address space, threads get small stacks.
    native::engine::fit_threads_in_address_space();
    cli::stop_on_signals(streams.out, progress ? STDERR_FILENO : -1, progress_end);
    // Left to the process's exit, which gives back at once what freeing it piece by piece
    // took milliseconds to: on a large run, the names of tens of thousands of pairs and
    // what was read of their files, in small blocks (what its reader read is kept by it).
    static auto* const gallery = new native::engine::Gallery_record;
    // Told before the run, so that the cards are made as the pairs are read.
    if (!options.gallery.empty()) gallery->card_place = native::engine::gallery_card_place(options.gallery);
    const int status = native::run_job(
        job,
        native::Job_options{options.jobs, options.dry_run, progress.get(), &cli::stop_requested(),
                            options.json, cores, options.rewrite_identical},
        streams.out, stderr, options.gallery.empty() ? nullptr : gallery);
    if (progress) {
        progress->clear();
    }
    if (!options.gallery.empty()) {
        native::engine::write_gallery_or_tell(
            {*gallery, status, options.gallery, {}, &cli::stop_requested(), options.jobs}, stderr);
    }
    cli::end_by_stop_signal();
    return status;
}
