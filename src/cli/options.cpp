/*
 * Turns the command line into a Parse_result, either options to act on or one line of error text,
 * and counts the processors the process may run on. main passes the count from usable_cores to
 * parse_options, which uses it as the default job count and, through most_jobs, to bound what
 * --jobs may ask for. getopt_long walks a private copy of the arguments; each refusal is recorded
 * while the walk goes on, and conflicts between options are looked for only after the last one.
 * The walk uses getopt's process-wide variables, so two parses must not run at the same time.
 */
#include "cli/options.hpp"

#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

namespace velquist::cli {

namespace {

constexpr const char* program_name = "velquist";

// Values of the options that have no short form.
constexpr int version_key = 256;
// From 256 up, a key cannot equal the character code of a short option, so one switch can tell
// them all apart. Each key must stay distinct, since long_name finds an option by its key alone.
constexpr int engine_key = 257;
constexpr int progress_key = 258;
constexpr int no_progress_key = 259;
constexpr int json_key = 260;
constexpr int gallery_key = 261;
constexpr int rewrite_identical_key = 262;

// "-": every positional comes back in order as option 1, so options may stand
// anywhere before "--" whatever POSIXLY_CORRECT says. ":": a missing argument is
// told apart from an unknown option.
constexpr const char* short_options = "-:hj:n";

// With a null flag, getopt_long returns the last field. The all-null entry ends both its scan and
// the loop in long_name. A new option without an argument must also join the list in refusal:
// otherwise "--new=x" reaches the last return there, where the cast to char cuts its key down to
// an unrelated character.
const option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, version_key},
    {"jobs", required_argument, nullptr, 'j'},
    {"engine", required_argument, nullptr, engine_key},
    {"dry-run", no_argument, nullptr, 'n'},
    {"progress", no_argument, nullptr, progress_key},
    {"no-progress", no_argument, nullptr, no_progress_key},
    {"json", no_argument, nullptr, json_key},
    {"gallery", required_argument, nullptr, gallery_key},
    {"rewrite-identical", no_argument, nullptr, rewrite_identical_key},
    {nullptr, 0, nullptr, 0},
};

// Gives the full name even when the user typed an abbreviation: "--gal" without its argument is
// reported as '--gallery'. A key that is not in the table gives an empty string.
std::string long_name(int key) {
    for (const option* entry = long_options; entry->name != nullptr; ++entry) {
        if (entry->val == key) {
            return std::string("--") + entry->name;
        }
    }
    return {};
}

std::string with_program(const std::string& text) {
    return std::string(program_name) + ": " + text;
}

// The whole numbers that --jobs takes: decimal digits only, at least 1. Anything above
// most is taken as most, however many digits it has.
bool parse_jobs(const char* text, unsigned most, unsigned& jobs) {
    if (*text == '\0') {
        return false;
    }
    unsigned long long value = 0;
    bool nonzero = false;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9') {
            return false;
        }
        nonzero = nonzero || *digit != '0';
        // Clamping at each digit keeps the product far from overflow, and once value reaches most
        // it stays there. With most at 64, "100" goes 1, 10, 64, and "999" goes 9, 64, 64.
        value = std::min<unsigned long long>(
            value * 10 + static_cast<unsigned long long>(*digit - '0'), most);
    }
    // Refuses "0" and "000", while "007" passes as 7. On any refusal jobs keeps the value it had.
    if (!nonzero) {
        return false;
    }
    jobs = static_cast<unsigned>(value);
    return true;
}

// The text getopt_long itself would print for an option it refused. With ':'
// leading the option string it prints nothing, so the message is rebuilt here from
// what it leaves behind: its return, optopt, and the element it stopped at.
std::string refusal(int result, const std::vector<char*>& argv) {
    // getopt_long has already stepped past a long option when it refuses it, so the element is the
    // one before optind.
    const char* element = optind > 0 ? argv[static_cast<std::size_t>(optind - 1)] : "";
    const bool long_form = std::strncmp(element, "--", 2) == 0;
    if (result == ':') {
        if (long_form) {
            return with_program("option '" + long_name(optopt) + "' requires an argument");
        }
        return with_program(std::string("option requires an argument -- '") +
                            static_cast<char>(optopt) + "'");
    }
    // For a long option, optopt is 0 when no single entry matches: an unknown name, or an
    // ambiguous prefix such as "--j", which fits both jobs and json.
    if (optopt == 0) {
        return with_program(std::string("unrecognized option '") + element + "'");
    }
    if (optopt == 'h' || optopt == 'n' || optopt == version_key || optopt == progress_key ||
        optopt == no_progress_key || optopt == json_key || optopt == rewrite_identical_key) {
        // A valid option that only its long form can refuse: "--help=x".
        return with_program("option '" + long_name(optopt) + "' doesn't allow an argument");
    }
    return with_program(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
}

}  // namespace

// Counts the processors in the affinity mask, so a process pinned to two of eight gets 2. If the
// mask can't be had, the online count stands in, and 1 if that is unknown too.
unsigned usable_cores() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    // Sized for the larger count because the kernel refuses a mask too small for its own; sysconf
    // may return -1, hence the 1.
    const int most = static_cast<int>(std::max({online, configured, 1L}));
    cpu_set_t* set = CPU_ALLOC(most);
    if (set != nullptr) {
        const std::size_t size = CPU_ALLOC_SIZE(most);
        CPU_ZERO_S(size, set);
        const int allowed = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (allowed > 0) {
            return static_cast<unsigned>(allowed);
        }
    }
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

unsigned most_jobs(unsigned usable_cores) {
    // Multiplied in 64 bits and then capped, so that a large count cannot wrap round to a small
    // bound. Zero cores count as one.
    const unsigned long long most =
        static_cast<unsigned long long>(std::max(usable_cores, 1U)) * jobs_per_core;
    return static_cast<unsigned>(std::min<unsigned long long>(most, UINT_MAX));
}

Parse_result parse_options(const std::vector<std::string>& arguments, unsigned usable_cores) {
    Parse_result result;
    Options& options = result.options;
    options.jobs = usable_cores;
    const unsigned jobs_bound = most_jobs(usable_cores);

    // getopt_long reorders the pointers, never the texts; it gets pointers into a copy
    // so that the caller's arguments stay as they were.
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.emplace_back(program_name);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    // The pointers are taken only after the last insertion: if texts grew later, its strings could
    // move and leave them dangling.
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(texts.size());

    bool help = false;
    bool version = false;
    bool jobs_given = false;
    std::string first_error;
    // Keeps the first refusal only. Parsing goes on after it, so a later --help or --version still
    // counts.
    auto refuse = [&first_error](std::string text) {
        if (first_error.empty()) {
            first_error = std::move(text);
        }
    };

    // 0 makes getopt start afresh (glibc), as every parse must.
    optind = 0;
    opterr = 0;
    for (;;) {
        const int key = getopt_long(argc, argv.data(), short_options, long_options, nullptr);
        if (key == -1) {
            break;
        }
        switch (key) {
            case 1:
                options.positionals.emplace_back(optarg);
                break;
            case 'h':
                help = true;
                break;
            case version_key:
                version = true;
                break;
            case 'j':
                // Noted apart from the value, since --jobs with the default number must still
                // conflict with the python engine.
                jobs_given = true;
                if (!parse_jobs(optarg, jobs_bound, options.jobs)) {
                    refuse(with_program(std::string("invalid argument '") + optarg +
                                        "' for '--jobs': expected a whole number of at least 1"));
                }
                break;
            case engine_key:
                if (std::strcmp(optarg, "native") == 0) {
                    options.engine = Engine::native;
                } else if (std::strcmp(optarg, "python") == 0) {
                    options.engine = Engine::python;
                } else {
                    refuse(with_program(std::string("invalid argument '") + optarg +
                                        "' for '--engine': expected native or python"));
                }
                break;
            case 'n':
                options.dry_run = true;
                break;
            case progress_key:
                options.progress = Progress_choice::shown;
                break;
            case no_progress_key:
                options.progress = Progress_choice::hidden;
                break;
            case json_key:
                options.json = true;
                break;
            case gallery_key:
                options.gallery = optarg;
                // main reads an empty name as no gallery wanted, so without this "--gallery="
                // would be silently ignored.
                if (options.gallery.empty()) {
                    refuse(with_program("invalid argument '' for '--gallery': expected a file name"));
                }
                break;
            case rewrite_identical_key:
                options.rewrite_identical = true;
                break;
            default:
                refuse(refusal(key, argv));
                break;
        }
    }
    // What follows "--" is never returned by getopt_long; it is taken as it stands, so "-n" there
    // is a positional.
    for (int rest = optind; rest < argc; ++rest) {
        options.positionals.emplace_back(argv[static_cast<std::size_t>(rest)]);
    }

    // Returns with error left empty, so help wins over version and over whatever was refused.
    if (help) {
        options.action = Action::help;
        return result;
    }
    if (version) {
        options.action = Action::version;
        return result;
    }
    // These checks see the final values, so the order of options doesn't matter: "--engine=python
    // --jobs 2 --engine=native" passes.
    if (first_error.empty() && jobs_given && options.engine == Engine::python) {
        refuse(with_program("--jobs works with the native engine only, not with --engine=python"));
    }
    if (first_error.empty() && options.dry_run && options.engine == Engine::python) {
        refuse(
            with_program("--dry-run works with the native engine only, not with --engine=python"));
    }
    // Only a demand for progress conflicts; --no-progress passes with either engine.
    if (first_error.empty() && options.progress == Progress_choice::shown &&
        options.engine == Engine::python) {
        refuse(
            with_program("--progress works with the native engine only, not with --engine=python"));
    }
    if (first_error.empty() && options.json && options.engine == Engine::python) {
        refuse(with_program("--json works with the native engine only, not with --engine=python"));
    }
    if (first_error.empty() && !options.gallery.empty() && options.engine == Engine::python) {
        refuse(
            with_program("--gallery works with the native engine only, not with --engine=python"));
    }
    if (first_error.empty() && !options.gallery.empty() && options.dry_run) {
        refuse(with_program("--gallery shows what a run copied: not with --dry-run"));
    }
    // Comes last, so a conflict between options is reported before a wrong count. Once it passes,
    // main can index positionals 0 to 3.
    if (first_error.empty() && options.positionals.size() != 4) {
        refuse(with_program("expected 4 arguments (SOURCE DEST TEST TRAIN), got " +
                            std::to_string(options.positionals.size())));
    }
    result.error = std::move(first_error);
    return result;
}

}  // namespace velquist::cli
