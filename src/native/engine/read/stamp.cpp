#include "native/engine/read/stamp.hpp"

#include <algorithm>

namespace velquist::native::engine {

namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

long long nanoseconds(const timespec& time) {
    return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// How far apart two changes may be and get the same timestamp. The kernel stamps files
// from its coarse clock; a file system that keeps whole seconds only (its stamps show
// no nanoseconds) may round by up to two. Twice the clock's step, and no less than
// 10 ms, covers the clock's step and a stamp taken just before the read began.
long long tick_nanoseconds(const Stamp& stamp) {
    if (stamp.modified.tv_nsec == 0 && stamp.changed.tv_nsec == 0) {
        return 2000000000LL;
    }
    static const long long fine = [] {
        timespec resolution{};
        long long step = 0;
        if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0) {
            step = 2 * nanoseconds(resolution);
        }
        return std::max(step, 10000000LL);
    }();
    return fine;
}

}  // namespace

bool Stamp::operator==(const Stamp& other) const {
    return identity == other.identity && size == other.size &&
           same_time(modified, other.modified) && same_time(changed, other.changed);
}

Stamp stamp_of(const struct stat& status) {
    return Stamp{Identity::of(status), status.st_size, status.st_mtim, status.st_ctim};
}

std::optional<Stamp> stamp_at(const std::string& path) noexcept {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return stamp_of(status);
}

timespec read_begins() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool still_as_read(const Stamp& then, const timespec& read_began,
                   const std::optional<Stamp>& now) noexcept {
    if (!now || !(*now == then)) {
        return false;
    }
    const long long last_change =
        std::max(nanoseconds(then.modified), nanoseconds(then.changed));
    return last_change < nanoseconds(read_began) - tick_nanoseconds(then);
}

bool still_as_read_at(const Read_mark& read, const std::string& path) noexcept {
    return still_as_read(read.stamp, read.began, stamp_at(path));
}

}  // namespace velquist::native::engine
