#include "cli/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

namespace velquist::cli {

namespace {

// Back to the start of the line, and erase from the cursor to the end of the line.
constexpr char line_start[] = "\r";
constexpr char erase_rest[] = "\x1b[K";

constexpr unsigned unknown_width = 80;

const char* phase_name(native::Progress::Phase phase) {
    switch (phase) {
        case native::Progress::Phase::test_scan:
            return "test";
        case native::Progress::Phase::train_scan:
            return "train";
        case native::Progress::Phase::source_run:
            return "source";
    }
    return "";
}

// A reference file "matches" when its digest was recorded before it: for the reader,
// those are the duplicates that get a [WARN] line.
const char* matches_name(native::Progress::Phase phase) {
    return phase == native::Progress::Phase::source_run ? "matches" : "duplicates";
}

std::string rate_text(double per_second) {
    char text[32];
    // Below ten a second, a whole number would hide most of what there is to tell.
    std::snprintf(text, sizeof text, per_second < 10 ? "%.1f/s" : "%.0f/s", per_second);
    return text;
}

std::string duration_text(double seconds) {
    const auto whole = static_cast<unsigned long long>(std::ceil(seconds));
    const unsigned long long hours = whole / 3600;
    const unsigned long long minutes = whole / 60 % 60;
    const unsigned long long rest = whole % 60;
    char text[48];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", hours, minutes, rest);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", minutes, rest);
    }
    return text;
}

void write_text(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

bool progress_shown(Progress_choice choice, bool err_is_terminal, bool out_is_terminal) {
    switch (choice) {
        case Progress_choice::shown:
            return true;
        case Progress_choice::hidden:
            return false;
        case Progress_choice::automatic:
            break;
    }
    return err_is_terminal && !out_is_terminal;
}

unsigned terminal_width(int fd) {
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return unknown_width;
    }
    return size.ws_col;
}

std::string progress_text(native::Progress::Phase phase, std::size_t done, std::size_t total,
                          std::size_t matches, std::chrono::steady_clock::duration elapsed) {
    std::string text = phase_name(phase);
    text += ' ' + std::to_string(done) + '/' + std::to_string(total) + " entries, " +
            std::to_string(matches) + ' ' + matches_name(phase) + ", ";
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (done == 0 || elapsed < min_rate_time) {
        text += "-/s, -:-- left";
        return text;
    }
    const double per_second = static_cast<double>(done) / seconds;
    const std::size_t remaining = total > done ? total - done : 0;
    text += rate_text(per_second) + ", " +
            duration_text(static_cast<double>(remaining) * seconds / static_cast<double>(done)) +
            " left";
    return text;
}

Progress_line::Progress_line(std::FILE* stream, Now now, Width width, bool on_terminal)
    : stream_{stream},
      line_end_{on_terminal ? line_wipe : "\n"},
      now_{std::move(now)},
      width_{std::move(width)} {}

void Progress_line::listing_begins(Phase phase, std::size_t total) {
    phase_ = phase;
    total_ = total;
    done_ = 0;
    matches_ = 0;
    listing_start_ = now_();
}

void Progress_line::entry_done(bool matched) {
    ++done_;
    if (matched) {
        ++matches_;
    }
    const Clock::time_point now = now_();
    if (!last_draw_ || now - *last_draw_ >= redraw_interval) {
        draw(now);
    }
}

void Progress_line::listing_ends() { clear(); }

void Progress_line::clear() noexcept {
    if (!drawn_) {
        return;
    }
    std::fputs(line_end_, stream_);
    std::fflush(stream_);
    drawn_ = false;
}

void Progress_line::draw(Clock::time_point now) {
    std::string text = progress_text(phase_, done_, total_, matches_, now - listing_start_);
    // One column short of the width: a character in the last column leaves some
    // terminals waiting to wrap, and the next carriage return would then go to a new line.
    const unsigned width = width_();
    const std::size_t room = width > 0 ? width - 1 : 0;
    if (text.size() > room) {
        text.resize(room);
    }
    write_text(stream_, line_start + text + erase_rest);
    last_draw_ = now;
    drawn_ = true;
}

}  // namespace velquist::cli
