/*
 * Feeds command lines, given as word lists without a program name, to parse_options and compares
 * what comes back with tables of expected values. A line that is taken must report no error and is
 * then judged by its option fields, while a refused line is judged by its message alone. Further
 * tests cover the thread bound that caps the jobs value and the count of usable cores, for which
 * the process's own CPU affinity is narrowed and then put back. The last test parses several lines
 * in a row, because getopt_long keeps state between calls.
 */
#include "cli/options.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "cli/usage.hpp"

namespace velquist::cli {
namespace {

// Stands for the usable cores in every parse here, and is the jobs value expected when no -j is
// given. The literal 28 in the rows below is 7 cores times 4 threads, and the "-j7" refusal relies
// on 7 being the default, so a change here must be carried into those rows.
constexpr unsigned default_jobs = 7;

// The paths that must remain, in this order, once the options are taken out from around them.
const std::vector<std::string> four = {"src", "dst", "test", "train"};

// One accepted line with the fields compared for it. Progress, JSON, gallery and rewrite settings
// are not looked at through this table; they have tests of their own below.
struct Accepted {
    // Added to each failed expectation, since the table is walked in one loop and the source line
    // alone would not tell the row.
    const char* name;
    std::vector<std::string> arguments;
    Action action;
    Engine engine;
    // The value after capping, not the one typed: "-j 99999" is expected as 28.
    unsigned jobs;
    bool dry_run;
    // May hold fewer than four paths when the action is help: the row with "-x" and "-h" leaves
    // just "a", as the count is not enforced there.
    std::vector<std::string> positionals;
};

// Covers placement, abbreviation, clustering and repetition of options. In "-nj2" the n takes no
// value, so j follows in the same word and takes the remaining "2". After "--" the words "-x" and
// "--jobs=0" are paths, so the zero is not refused.
TEST(ParseOptions, AcceptsOptionsAnywhereBeforeTheEndOfOptions) {
    // The row with 99999999999999999999 behind leading zeros needs a conversion that stops at the
    // bound: wrapping would give some arbitrary count, and refusing would reject a valid whole
    // number. The help rows show that a request for help outweighs faults on either side of it,
    // here "-x" and "--jobs=0" before and a bad engine after.
    const std::vector<Accepted> cases = {
        {"plain",
         {"src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         default_jobs,
         false,
         four},
        {"options before",
         {"-j4", "--engine=native", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         4,
         false,
         four},
        {"options between",
         {"src", "-j", "4", "dst", "--engine", "native", "test", "train"},
         Action::run,
         Engine::native,
         4,
         false,
         four},
        {"python engine",
         {"src", "dst", "--engine", "python", "test", "train"},
         Action::run,
         Engine::python,
         default_jobs,
         false,
         four},
        // default_jobs usable cores allow 4 threads each; more is taken as that many.
        {"jobs at the bound",
         {"-j28", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         28,
         false,
         four},
        {"jobs above the bound",
         {"-j", "99999", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         28,
         false,
         four},
        {"jobs beyond any unsigned",
         {"--jobs=000099999999999999999999", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         28,
         false,
         four},
        {"leading zeros",
         {"--jobs=007", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         7,
         false,
         four},
        {"options after",
         {"src", "dst", "test", "train", "--jobs=4", "-n"},
         Action::run,
         Engine::native,
         4,
         true,
         four},
        {"separated jobs",
         {"--jobs", "12", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         12,
         false,
         four},
        {"abbreviated long options",
         {"--jo=3", "--dry", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         3,
         true,
         four},
        {"clustered short options",
         {"-nj2", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         2,
         true,
         four},
        {"last engine wins",
         {"--engine=python", "--engine=native", "-n", "src", "dst", "test", "train"},
         Action::run,
         Engine::native,
         default_jobs,
         true,
         four},
        {"dash path after --",
         {"src", "dst", "--", "-x", "--jobs=0"},
         Action::run,
         Engine::native,
         default_jobs,
         false,
         {"src", "dst", "-x", "--jobs=0"}},
        {"lone dash is a path",
         {"-", "dst", "test", "train"},
         Action::run,
         Engine::native,
         default_jobs,
         false,
         {"-", "dst", "test", "train"}},
        {"help", {"-h"}, Action::help, Engine::native, default_jobs, false, {}},
        {"help among bad arguments",
         {"-x", "--jobs=0", "a", "-h", "--engine", "bogus"},
         Action::help,
         Engine::native,
         default_jobs,
         false,
         {"a"}},
        {"version with the job",
         {"src", "--version", "dst", "test", "train"},
         Action::version,
         Engine::native,
         default_jobs,
         false,
         four},
        {"help wins over version",
         {"--version", "--help"},
         Action::help,
         Engine::native,
         default_jobs,
         false,
         {}},
    };
    // Uses EXPECT, not ASSERT, so that one wrong row does not hide the results of the rows after
    // it.
    for (const Accepted& c : cases) {
        const Parse_result result = parse_options(c.arguments, default_jobs);
        EXPECT_EQ(result.error, "") << c.name;
        EXPECT_EQ(result.options.action, c.action) << c.name;
        EXPECT_EQ(result.options.engine, c.engine) << c.name;
        EXPECT_EQ(result.options.jobs, c.jobs) << c.name;
        EXPECT_EQ(result.options.dry_run, c.dry_run) << c.name;
        EXPECT_EQ(result.options.positionals, c.positionals) << c.name;
    }
}

// One refused line and its complete message. The options of a refused parse are not examined, so
// no test here fixes what they hold.
struct Refused {
    std::vector<std::string> arguments;
    // The exact text, program prefix included. Value faults name the long option even when the
    // short one was typed: "-j0" is reported for '--jobs'.
    const char* error;
};

// Mixes faults in a single word with faults of the whole line, such as the path count or two
// options that exclude each other. In the row "--engine=bogus", "-j0", "src" there are three
// faults, and the engine's is the one expected because it comes first.
TEST(ParseOptions, RefusesWithTheFirstFault) {
    // The clash of --jobs with the python engine is tried in both orders, so it cannot depend on
    // which option was read first. A "--" does not count as a path: "--", "src", "dst", "test" is
    // reported as 3 arguments.
    const std::vector<Refused> cases = {
        {{"-j0", "src", "dst", "test", "train"},
         "velquist: invalid argument '0' for '--jobs': expected a whole number of at least 1"},
        {{"-jx", "src", "dst", "test", "train"},
         "velquist: invalid argument 'x' for '--jobs': expected a whole number of at least 1"},
        {{"--jobs=-3", "src", "dst", "test", "train"},
         "velquist: invalid argument '-3' for '--jobs': expected a whole number of at least 1"},
        {{"--jobs=", "src", "dst", "test", "train"},
         "velquist: invalid argument '' for '--jobs': expected a whole number of at least 1"},
        {{"-j", "4x", "src", "dst", "test", "train"},
         "velquist: invalid argument '4x' for '--jobs': expected a whole number of at least 1"},
        {{"--jobs=0000", "src", "dst", "test", "train"},
         "velquist: invalid argument '0000' for '--jobs': expected a whole number of at least 1"},
        // -j takes the next word, even one that was meant as a path.
        {{"src", "dst", "test", "-j", "train"},
         "velquist: invalid argument 'train' for '--jobs': expected a whole number of at least 1"},
        {{"--engine", "bogus", "src", "dst", "test", "train"},
         "velquist: invalid argument 'bogus' for '--engine': expected native or python"},
        {{"--engine=Python", "src", "dst", "test", "train"},
         "velquist: invalid argument 'Python' for '--engine': expected native or python"},
        {{"-n", "--engine=python", "src", "dst", "test", "train"},
         "velquist: --dry-run works with the native engine only, not with --engine=python"},
        {{"src", "dst", "test"}, "velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 3"},
        {{"src", "dst", "test", "train", "more"},
         "velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 5"},
        {{}, "velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 0"},
        {{"--", "src", "dst", "test"},
         "velquist: expected 4 arguments (SOURCE DEST TEST TRAIN), got 3"},
        // getopt_long's own wording for what it refuses.
        {{"-x", "src", "dst", "test", "train"}, "velquist: invalid option -- 'x'"},
        {{"-nq", "src", "dst", "test", "train"}, "velquist: invalid option -- 'q'"},
        {{"--frobnicate=1", "src", "dst", "test", "train"},
         "velquist: unrecognized option '--frobnicate=1'"},
        {{"src", "dst", "test", "train", "-j"}, "velquist: option requires an argument -- 'j'"},
        {{"src", "dst", "test", "train", "--jobs"},
         "velquist: option '--jobs' requires an argument"},
        {{"src", "dst", "test", "train", "--eng"},
         "velquist: option '--engine' requires an argument"},
        {{"--dry-run=yes", "src", "dst", "test", "train"},
         "velquist: option '--dry-run' doesn't allow an argument"},
        {{"--version=2"}, "velquist: option '--version' doesn't allow an argument"},
        {{"--progress=yes", "src", "dst", "test", "train"},
         "velquist: option '--progress' doesn't allow an argument"},
        {{"--no-pro=1", "src", "dst", "test", "train"},
         "velquist: option '--no-progress' doesn't allow an argument"},
        {{"--engine=python", "src", "dst", "test", "train", "--progress"},
         "velquist: --progress works with the native engine only, not with --engine=python"},
        {{"--json", "--engine=python", "src", "dst", "test", "train"},
         "velquist: --json works with the native engine only, not with --engine=python"},
        {{"src", "dst", "test", "train", "--json=yes"},
         "velquist: option '--json' doesn't allow an argument"},
        {{"--gallery=g.html", "--engine=python", "src", "dst", "test", "train"},
         "velquist: --gallery works with the native engine only, not with --engine=python"},
        {{"src", "dst", "test", "train", "-n", "--gallery", "g.html"},
         "velquist: --gallery shows what a run copied: not with --dry-run"},
        {{"--gallery=", "src", "dst", "test", "train"},
         "velquist: invalid argument '' for '--gallery': expected a file name"},
        {{"src", "dst", "test", "train", "--gallery"},
         "velquist: option '--gallery' requires an argument"},
        {{"--rewrite-identical=1", "src", "dst", "test", "train"},
         "velquist: option '--rewrite-identical' doesn't allow an argument"},
        // Given at all, even at the default, -j does nothing the python engine can do.
        {{"-j7", "--engine=python", "src", "dst", "test", "train"},
         "velquist: --jobs works with the native engine only, not with --engine=python"},
        {{"src", "--engine", "python", "dst", "test", "train", "--jobs", "2"},
         "velquist: --jobs works with the native engine only, not with --engine=python"},
        // The first fault on the line is the one reported.
        {{"--engine=bogus", "-j0", "src"},
         "velquist: invalid argument 'bogus' for '--engine': expected native or python"},
        {{"-y", "-z"}, "velquist: invalid option -- 'y'"},
    };
    for (const Refused& c : cases) {
        const Parse_result result = parse_options(c.arguments, default_jobs);
        // These rows have no name, so the printed arguments identify the one that failed.
        EXPECT_EQ(result.error, c.error) << ::testing::PrintToString(c.arguments);
    }
}

// Separates three states: neither option given, shown and hidden. An abbreviation must fit exactly
// one long option, so a new option beginning with "--no" or "--pro" would make the shortened forms
// here ambiguous and fail this test.
TEST(ParseOptions, TheLastProgressOptionGivenWins) {
    // In the last row "--progress" stands after "--" and becomes the third of four paths, so the
    // choice stays automatic and the path count still holds.
    const std::vector<std::pair<std::vector<std::string>, Progress_choice>> cases = {
        {{"src", "dst", "test", "train"}, Progress_choice::automatic},
        {{"--progress", "src", "dst", "test", "train"}, Progress_choice::shown},
        {{"src", "dst", "test", "train", "--no-progress"}, Progress_choice::hidden},
        {{"--progress", "src", "dst", "--no-progress", "test", "train"}, Progress_choice::hidden},
        {{"--no-progress", "src", "--progress", "dst", "test", "train"}, Progress_choice::shown},
        {{"--pro", "--no", "--prog", "src", "dst", "test", "train"}, Progress_choice::shown},
        // Not shown, so nothing the python engine cannot do.
        {{"--progress", "--no-progress", "--engine=python", "src", "dst", "test", "train"},
         Progress_choice::hidden},
        {{"src", "dst", "--", "--progress", "train"}, Progress_choice::automatic},
    };
    for (const auto& [arguments, choice] : cases) {
        const Parse_result result = parse_options(arguments, default_jobs);
        EXPECT_EQ(result.error, "") << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.options.progress, choice) << ::testing::PrintToString(arguments);
    }
}

// --rewrite-identical asks for what the module always does, so the python engine
// takes it too, as it takes --no-progress.
TEST(ParseOptions, JsonAndRewriteIdenticalAreTakenAnywhereBeforeTheEndOfOptions) {
    // Each row states both flags, so a parse that turned one on because of the other would fail.
    struct Case {
        std::vector<std::string> arguments;
        bool json;
        bool rewrite_identical;
    };
    // "--js" is the shortest form usable for --json, since --jobs also begins with "--j". In the
    // rows with "--" the flag's own word fills the place of the missing fourth path.
    const std::vector<Case> cases = {
        {{"src", "dst", "test", "train"}, false, false},
        {{"--json", "src", "dst", "test", "train"}, true, false},
        {{"src", "dst", "--js", "test", "train", "--engine=native"}, true, false},
        {{"src", "dst", "--", "--json", "train"}, false, false},
        {{"--rewrite-identical", "src", "dst", "test", "train"}, false, true},
        {{"src", "dst", "test", "train", "--rew", "--engine=python"}, false, true},
        {{"src", "dst", "--", "--rewrite-identical", "train"}, false, false},
    };
    for (const Case& c : cases) {
        const std::string line = ::testing::PrintToString(c.arguments);
        const Parse_result result = parse_options(c.arguments, default_jobs);
        EXPECT_EQ(result.error, "") << line;
        EXPECT_EQ(result.options.json, c.json) << line;
        EXPECT_EQ(result.options.rewrite_identical, c.rewrite_identical) << line;
        // Shows that a flag is either consumed or kept as a path, never both: "src", "dst", "--",
        // "--json", "train" gives four paths, and so does "--json" followed by the usual four.
        EXPECT_EQ(result.options.positionals.size(), 4U) << line;
    }
}

TEST(ParseOptions, GalleryTakesTheFileOfItsFirstPage) {
    // The word after --gallery is its value even with a leading dash, so "-n.html" is a file name
    // and not the -n option followed by more letters. When the option is repeated the last value
    // stands, here "b" over "a".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"src", "dst", "test", "train"}, ""},
        {{"--gallery=out/g.html", "src", "dst", "test", "train"}, "out/g.html"},
        {{"src", "--gal", "-n.html", "dst", "test", "train"}, "-n.html"},
        {{"--gallery=a", "src", "dst", "test", "train", "--gallery=b"}, "b"},
        {{"src", "dst", "--", "--gallery=g", "train"}, ""},
    };
    for (const auto& [arguments, gallery] : cases) {
        const Parse_result result = parse_options(arguments, default_jobs);
        EXPECT_EQ(result.error, "") << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.options.gallery, gallery) << ::testing::PrintToString(arguments);
        // The gallery only shows what the run did: it turns on no other option.
        EXPECT_FALSE(result.options.rewrite_identical) << ::testing::PrintToString(arguments);
        EXPECT_FALSE(result.options.json) << ::testing::PrintToString(arguments);
        // Matters most for the "-n.html" row, where reading the word as an option cluster would
        // turn on a dry run.
        EXPECT_FALSE(result.options.dry_run) << ::testing::PrintToString(arguments);
        EXPECT_EQ(result.options.positionals.size(), 4U) << ::testing::PrintToString(arguments);
    }
}

// Checks both ends of the range as well as a plain product. A core count of 0 is treated as one
// core, so at least one job is possible. For UINT_MAX cores the product must stop at UINT_MAX;
// plain unsigned multiplication by 4 would wrap to UINT_MAX - 3.
TEST(ParseOptions, TheJobsBoundIsAFewPerUsableCore) {
    const std::vector<std::pair<unsigned, unsigned>> cases = {
        {1, jobs_per_core}, {0, jobs_per_core}, {15, 15 * jobs_per_core}, {UINT_MAX, UINT_MAX}};
    for (const auto& [cores, most] : cases) {
        EXPECT_EQ(most_jobs(cores), most) << cores;
    }
    // The usage states the bound in words; it must be the one enforced.
    EXPECT_NE(std::string(usage).find("at most " + std::to_string(jobs_per_core) +
                                      " per usable\n                       core"),
              std::string::npos);
}

// The default follows the affinity the process was started with (taskset, a cpuset),
// not the cores online: one allowed core is one job.
TEST(UsableCores, FollowTheAffinity) {
    // Kept unchanged through the test, as it is both the expected count and the mask to restore.
    cpu_set_t started_with;
    CPU_ZERO(&started_with);
    // Pid 0 means the calling thread. This must be an ASSERT: with a mask left empty, the search
    // for the first allowed CPU below would find no set bit and not end.
    ASSERT_EQ(::sched_getaffinity(0, sizeof started_with, &started_with), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&started_with)));
    // Searches for the lowest allowed CPU rather than taking CPU 0, which a cpuset may exclude.
    // With CPUs 2 and 3 allowed, it stops at 2.
    int first = 0;
    while (!CPU_ISSET(first, &started_with)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    // Stored first and compared only after the old mask is back, so the narrowed affinity lasts
    // for this one call.
    const unsigned narrowed = usable_cores();
    // Without this, later tests in the same process, and threads they start, would stay on a
    // single CPU.
    ASSERT_EQ(::sched_setaffinity(0, sizeof started_with, &started_with), 0);
    EXPECT_EQ(narrowed, 1U);
}

// Parses one line twice and then a different one. In the repeated line "-n" is taken from between
// the paths, "--" ends the options and is dropped, and "-t" is therefore a path, which gives
// "src", "dst", "-t", "train".
TEST(ParseOptions, EachParseStartsAfresh) {
    // getopt_long keeps its place and its reordering between calls; a parse that did
    // not reset them would start the second line where the first one ended.
    const std::vector<std::string> arguments = {"src", "-n", "dst", "--", "-t", "train"};
    const Parse_result first = parse_options(arguments, default_jobs);
    const Parse_result second = parse_options(arguments, default_jobs);
    // Begins with an option and has no -n, so it shows both that reading restarts at the first
    // word and that the dry run of the earlier lines is not carried over.
    const Parse_result other = parse_options({"-j", "3", "a", "b", "c", "d"}, default_jobs);
    const std::vector<std::string> positionals = {"src", "dst", "-t", "train"};
    // The results are examined only after all three parses, so a result that a later parse altered
    // would be noticed too.
    for (const Parse_result* result : {&first, &second}) {
        EXPECT_EQ(result->error, "");
        EXPECT_EQ(result->options.positionals, positionals);
        EXPECT_TRUE(result->options.dry_run);
    }
    EXPECT_EQ(other.error, "");
    EXPECT_EQ(other.options.jobs, 3U);
    EXPECT_FALSE(other.options.dry_run);
    // The parentheses around the vector are needed: the preprocessor would otherwise split the
    // macro's argument at the commas inside the braces.
    EXPECT_EQ(other.options.positionals, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace velquist::cli
