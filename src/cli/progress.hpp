// The progress line that `velquist` keeps on standard error while the native engine
// runs: redrawn in place now and then, wiped when a listing ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "cli/options.hpp"
#include "native/engine/base/options.hpp"

namespace velquist::cli {

// Back to the start of the line, and erased to its end: what wipes the line away.
inline constexpr char line_wipe[] = "\r\x1b[K";

// --progress and --no-progress decide; without them the line is shown where a person
// watches standard error while standard output goes to a file or a pipe.
bool progress_shown(Progress_choice choice, bool err_is_terminal, bool out_is_terminal);

// The columns of the terminal at fd, or 80 when fd is no terminal or does not say.
unsigned terminal_width(int fd);

// What one draw shows, before it is cut to the terminal's width, e.g.
// "source 12034/480000 entries, 3012 matches, 8410/s, 0:56 left". The rate is that of
// the whole listing so far, and is not told before min_rate_time has passed: over the
// first few entries it says more about the file cache than about the run.
std::string progress_text(native::Progress::Phase phase, std::size_t done, std::size_t total,
                          std::size_t matches, std::chrono::steady_clock::duration elapsed);

inline constexpr std::chrono::seconds min_rate_time{1};

class Progress_line final : public native::Progress {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Width = std::function<unsigned()>;

    // The fewest time between two draws, whatever the number of entries done.
    static constexpr std::chrono::milliseconds redraw_interval{200};

    // Draws on stream; now and width are asked at each entry and at each draw. Off a
    // terminal, a wipe cannot take the line back: clear ends it with a newline instead,
    // so that what is written next (a failure) stands on a line of its own.
    Progress_line(std::FILE* stream, Now now, Width width, bool on_terminal = true);

    void listing_begins(Phase phase, std::size_t total) override;
    void entry_done(bool matched) override;
    void listing_ends() override;

    // Wipes (or ends) the line when one is drawn, so that what comes next starts on a
    // clean one.
    void clear() noexcept;

private:
    void draw(Clock::time_point now);

    std::FILE* stream_;
    const char* line_end_;
    Now now_;
    Width width_;
    Phase phase_ = Phase::test_scan;
    std::size_t total_ = 0;
    std::size_t done_ = 0;
    std::size_t matches_ = 0;
    Clock::time_point listing_start_{};
    std::optional<Clock::time_point> last_draw_;
    bool drawn_ = false;
};

}  // namespace velquist::cli
