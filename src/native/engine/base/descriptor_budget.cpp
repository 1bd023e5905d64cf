#include "native/engine/base/descriptor_budget.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace velquist::native::engine {

namespace {

// Past this many descriptors allowed, no -j comes near the limit: nothing is counted.
constexpr rlim_t roomy_limit = rlim_t{1} << 16;

// The descriptors open now below the limit (a new one takes the lowest free number, so
// those above it take none of the room), as /proc/self/fd lists them (less the
// listing's own), or by trying each number where it cannot be listed.
rlim_t open_descriptors(rlim_t limit) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing{::opendir("/proc/self/fd"), ::closedir};
    if (listing) {
        rlim_t count = 0;
        while (const dirent* entry = ::readdir(listing.get())) {
            char* end = nullptr;
            const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
            if (entry->d_name[0] != '.' && *end == '\0' && fd < limit) {
                ++count;
            }
        }
        return count > 0 ? count - 1 : 0;
    }
    rlim_t count = 0;
    for (rlim_t fd = 0; fd < limit; ++fd) {
        if (::fcntl(static_cast<int>(fd), F_GETFD) != -1 || errno != EBADF) {
            ++count;
        }
    }
    return count;
}

}  // namespace

unsigned workers_within_descriptors(unsigned jobs, unsigned per_worker, unsigned reserve) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= roomy_limit) {
        return jobs;
    }
    const rlim_t open = open_descriptors(limit.rlim_cur);
    const rlim_t free = limit.rlim_cur > open ? limit.rlim_cur - open : 0;
    if (free <= reserve) {
        return 0;
    }
    return static_cast<unsigned>(
        std::min<rlim_t>(jobs, (free - reserve) / std::max(per_worker, 1U)));
}

}  // namespace velquist::native::engine
