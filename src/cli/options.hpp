// The command line of `velquist`: GNU-style options anywhere before "--", then
// exactly SOURCE DEST TEST TRAIN.
#pragma once

#include <string>
#include <vector>

namespace velquist::cli {

enum class Engine { native, python };

enum class Action { run, help, version };

enum class Progress_choice { automatic, shown, hidden };

struct Options {
    Action action = Action::run;
    Engine engine = Engine::native;
    unsigned jobs = 1;
    bool dry_run = false;
    // The last of --progress and --no-progress given, if any.
    Progress_choice progress = Progress_choice::automatic;
    // JSON Lines on standard output instead of the text lines.
    bool json = false;
    // The gallery's first page, written after the run; empty for none.
    std::string gallery;
    // Every matched pair copied, onto final names that hold its copies already too:
    // what the module (and so --engine=python) always does.
    bool rewrite_identical = false;
    // SOURCE DEST TEST TRAIN, in the order given; exactly four when action is run.
    std::vector<std::string> positionals;
};

struct Parse_result {
    Options options;
    // Empty when the command line is good; otherwise the one line that names the fault,
    // without the final newline, e.g. "velquist: invalid option -- 'x'".
    std::string error;
};

// The cores this process may run on: its affinity, which taskset, a container's cpuset
// or a batch scheduler may have narrowed below the cores online.
unsigned usable_cores();

// More threads than this many per usable core only wait on one another: each thread
// holds buffers and a staging folder, and the copies land one at a time in listing
// order whatever the count.
inline constexpr unsigned jobs_per_core = 4;

// The most threads --jobs gets on a machine with this many usable cores; a larger N
// is taken as this.
unsigned most_jobs(unsigned usable_cores);

// Parses arguments (argv[1..], without the program name) with getopt_long.
// usable_cores is what --jobs means when it is not given, and bounds it. -h and
// --version win over every error found elsewhere on the line, so that they always
// answer.
Parse_result parse_options(const std::vector<std::string>& arguments, unsigned usable_cores);

}  // namespace velquist::cli
