// The progress line without a terminal: a clock the test moves, a width it chooses,
// and a memory stream that keeps every byte drawn.
#include "cli/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velquist::cli {
namespace {

using Phase = native::Progress::Phase;
using std::chrono::milliseconds;

// What a Progress_line wrote, read back from a memory stream.
class Drawn {
public:
    Drawn() : stream_{open_memstream(&data_, &size_)} { EXPECT_NE(stream_, nullptr); }
    ~Drawn() {
        std::fclose(stream_);
        std::free(data_);
    }
    Drawn(const Drawn&) = delete;
    Drawn& operator=(const Drawn&) = delete;

    std::FILE* stream() const { return stream_; }
    // Everything written since the last call.
    std::string fresh() {
        std::fflush(stream_);
        std::string all{data_, size_};
        std::string text = all.substr(seen_);
        seen_ = all.size();
        return text;
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
    std::size_t seen_ = 0;
};

std::string redraw(const std::string& text) { return "\r" + text + "\x1b[K"; }
const std::string wipe = "\r\x1b[K";

struct Text_case {
    Phase phase;
    std::size_t done;
    std::size_t total;
    std::size_t matches;
    milliseconds elapsed;
    const char* text;
};

TEST(ProgressText, TellsCountsRateAndTimeLeft) {
    const std::vector<Text_case> cases = {
        {Phase::source_run, 12034, 480000, 3012, milliseconds{1431},
         "source 12034/480000 entries, 3012 matches, 8410/s, 0:56 left"},
        // A scan's matches are the reference files whose digest was already recorded.
        {Phase::train_scan, 3, 10, 1, milliseconds{2000},
         "train 3/10 entries, 1 duplicates, 1.5/s, 0:05 left"},
        {Phase::test_scan, 5, 5, 0, milliseconds{1000},
         "test 5/5 entries, 0 duplicates, 5.0/s, 0:00 left"},
        // The time left is rounded up: 1.2 seconds are two.
        {Phase::source_run, 10, 22, 0, milliseconds{1000},
         "source 10/22 entries, 0 matches, 10/s, 0:02 left"},
        {Phase::source_run, 10, 20, 10, milliseconds{60000},
         "source 10/20 entries, 10 matches, 0.2/s, 1:00 left"},
        {Phase::source_run, 1000, 10000000, 0, milliseconds{10000},
         "source 1000/10000000 entries, 0 matches, 100/s, 27:46:30 left"},
        // Too early, or nothing done yet: no rate to tell.
        {Phase::source_run, 100, 1000, 7, milliseconds{999},
         "source 100/1000 entries, 7 matches, -/s, -:-- left"},
        {Phase::test_scan, 0, 1000, 0, milliseconds{5000},
         "test 0/1000 entries, 0 duplicates, -/s, -:-- left"},
    };
    for (const Text_case& c : cases) {
        EXPECT_EQ(progress_text(c.phase, c.done, c.total, c.matches, c.elapsed), c.text);
    }
}

// One call on the line at a time of the test's clock, and the bytes it must write.
struct Step {
    long long at_ms;
    enum { begin, entry, match, end, clear } call;
    Phase phase;
    std::size_t total;
    std::string written;
};

TEST(ProgressLine, DrawsAtMostEveryIntervalAndWipesAtTheEnd) {
    const std::vector<Step> steps = {
        // A listing ended before anything was drawn leaves nothing behind.
        {0, Step::begin, Phase::test_scan, 0, ""},
        {0, Step::end, Phase::test_scan, 0, ""},
        {0, Step::clear, Phase::test_scan, 0, ""},
        // The first entry draws; then no more than one draw per 200 ms.
        {10, Step::begin, Phase::test_scan, 4, ""},
        {10, Step::entry, Phase::test_scan, 0,
         redraw("test 1/4 entries, 0 duplicates, -/s, -:-- left")},
        {100, Step::match, Phase::test_scan, 0, ""},
        {209, Step::entry, Phase::test_scan, 0, ""},
        {210, Step::entry, Phase::test_scan, 0,
         redraw("test 4/4 entries, 1 duplicates, -/s, -:-- left")},
        {220, Step::end, Phase::test_scan, 0, wipe},
        {220, Step::end, Phase::test_scan, 0, ""},
        // The next listing waits for the interval since the last draw, not since it began.
        {221, Step::begin, Phase::train_scan, 2, ""},
        {300, Step::entry, Phase::train_scan, 0, ""},
        {410, Step::match, Phase::train_scan, 0,
         redraw("train 2/2 entries, 1 duplicates, -/s, -:-- left")},
        {420, Step::end, Phase::train_scan, 0, wipe},
        {430, Step::begin, Phase::source_run, 10, ""},
        {500, Step::match, Phase::source_run, 0, ""},
        {610, Step::entry, Phase::source_run, 0,
         redraw("source 2/10 entries, 1 matches, -/s, -:-- left")},
        {700, Step::match, Phase::source_run, 0, ""},
        {810, Step::entry, Phase::source_run, 0,
         redraw("source 4/10 entries, 2 matches, -/s, -:-- left")},
        // The rate is that of the listing since it began.
        {1430, Step::entry, Phase::source_run, 0,
         redraw("source 5/10 entries, 2 matches, 5.0/s, 0:01 left")},
        {1450, Step::clear, Phase::source_run, 0, wipe},
        // Counting goes on after a wipe, and the next draw says so.
        {1500, Step::match, Phase::source_run, 0, ""},
        {1830, Step::entry, Phase::source_run, 0,
         redraw("source 7/10 entries, 3 matches, 5.0/s, 0:01 left")},
        {1900, Step::end, Phase::source_run, 0, wipe},
    };
    Drawn drawn;
    Progress_line::Clock::time_point now{};
    Progress_line line{drawn.stream(), [&now] { return now; }, [] { return 80U; }};
    for (const Step& step : steps) {
        now = Progress_line::Clock::time_point{milliseconds{step.at_ms}};
        switch (step.call) {
            case Step::begin:
                line.listing_begins(step.phase, step.total);
                break;
            case Step::entry:
                line.entry_done(false);
                break;
            case Step::match:
                line.entry_done(true);
                break;
            case Step::end:
                line.listing_ends();
                break;
            case Step::clear:
                line.clear();
                break;
        }
        EXPECT_EQ(drawn.fresh(), step.written) << "at " << step.at_ms << " ms";
    }
}

TEST(ProgressLine, IsCutOneColumnShortOfTheWidthAskedAtEachDraw) {
    const std::string whole = "source 1/10 entries, 0 matches, -/s, -:-- left";
    ASSERT_EQ(whole.size(), 46U);
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {80, whole}, {47, whole}, {46, whole.substr(0, 45)}, {10, "source 1/"}, {1, ""}, {0, ""},
    };
    Drawn drawn;
    Progress_line::Clock::time_point now{};
    unsigned width = 0;
    Progress_line line{drawn.stream(), [&now] { return now; }, [&width] { return width; }};
    for (const auto& [columns, text] : cases) {
        // Each case draws the same counts: a new listing of the same size, one entry in.
        line.listing_begins(Phase::source_run, 10);
        width = columns;
        now += Progress_line::redraw_interval;
        line.entry_done(false);
        EXPECT_EQ(drawn.fresh(), redraw(text)) << columns << " columns";
    }
}

// Off a terminal a wipe would stay in the file before whatever comes next: the line is
// ended instead, and only when one was drawn.
TEST(ProgressLine, OffATerminalEndsTheLineInsteadOfWipingIt) {
    for (const bool on_terminal : {true, false}) {
        Drawn drawn;
        Progress_line::Clock::time_point now{};
        Progress_line line{drawn.stream(), [&now] { return now; }, [] { return 80U; },
                           on_terminal};
        line.clear();
        EXPECT_EQ(drawn.fresh(), "") << on_terminal;
        line.listing_begins(Phase::source_run, 10);
        line.entry_done(false);
        EXPECT_EQ(drawn.fresh(), redraw("source 1/10 entries, 0 matches, -/s, -:-- left"))
            << on_terminal;
        line.listing_ends();
        EXPECT_EQ(drawn.fresh(), on_terminal ? wipe : "\n") << on_terminal;
        line.clear();
        EXPECT_EQ(drawn.fresh(), "") << on_terminal;
    }
}

TEST(ProgressShown, ByTheOptionsOrWhereOnlyStandardErrorIsATerminal) {
    struct Case {
        Progress_choice choice;
        bool err_is_terminal;
        bool out_is_terminal;
        bool shown;
    };
    const std::vector<Case> cases = {
        {Progress_choice::automatic, true, false, true},
        {Progress_choice::automatic, true, true, false},
        {Progress_choice::automatic, false, false, false},
        {Progress_choice::automatic, false, true, false},
        {Progress_choice::shown, false, true, true},
        {Progress_choice::shown, false, false, true},
        {Progress_choice::hidden, true, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progress_shown(c.choice, c.err_is_terminal, c.out_is_terminal), c.shown)
            << static_cast<int>(c.choice) << " err " << c.err_is_terminal << " out "
            << c.out_is_terminal;
    }
}

TEST(TerminalWidth, ReadsTheTerminalsColumnsOrSays80) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    EXPECT_EQ(terminal_width(pipe_ends[1]), 80U);
    close(pipe_ends[0]);
    close(pipe_ends[1]);

    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(controller, 0);
    ASSERT_EQ(grantpt(controller), 0);
    ASSERT_EQ(unlockpt(controller), 0);
    const int terminal = open(ptsname(controller), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    for (const auto& [columns, width] : {std::pair{123, 123U}, {0, 80U}, {7, 7U}}) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = static_cast<unsigned short>(columns);
        ASSERT_EQ(ioctl(controller, TIOCSWINSZ, &size), 0);
        EXPECT_EQ(terminal_width(terminal), width) << columns << " columns";
    }
    close(terminal);
    close(controller);
}

}  // namespace
}  // namespace velquist::cli
