#include "native/engine/base/address_space.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

namespace velquist::native::engine {

namespace {

// A worker's deepest calls (hashing, copying, walking a path) take a few KiB.
constexpr std::size_t small_stack = std::size_t{512} << 10;
// Left for what the job allocates besides its workers: its listings, its index, the
// lines of the entries in flight.
constexpr std::size_t room_for_the_job = std::size_t{16} << 20;

std::optional<rlim_t> address_space_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return limit.rlim_cur;
}

// The bytes of address space mapped now, as the first field of /proc/self/statm gives
// them in pages; nothing when it cannot be read.
std::optional<std::size_t> address_space_used() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) {
        return std::nullopt;
    }
    unsigned long pages = 0;
    const bool read = std::fscanf(statm, "%lu", &pages) == 1;
    std::fclose(statm);
    if (!read) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t thread_stack_size() {
    pthread_attr_t attributes;
    std::size_t size = small_stack;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    return size;
}

}  // namespace

void fit_threads_in_address_space() noexcept {
    if (!address_space_limit()) {
        return;
    }
    pthread_attr_t attributes;
    if (::pthread_getattr_default_np(&attributes) == 0) {
        std::size_t size = 0;
        if (::pthread_attr_getstacksize(&attributes, &size) == 0 && size > small_stack &&
            ::pthread_attr_setstacksize(&attributes, small_stack) == 0) {
            ::pthread_setattr_default_np(&attributes);
        }
        ::pthread_attr_destroy(&attributes);
    }
    ::mallopt(M_ARENA_MAX, 1);
}

unsigned workers_within_address_space(unsigned jobs, std::size_t per_worker) {
    const std::optional<rlim_t> limit = address_space_limit();
    if (!limit) {
        return jobs;
    }
    const std::optional<std::size_t> used = address_space_used();
    if (!used) {
        return jobs;
    }
    const std::size_t free = *limit > *used ? static_cast<std::size_t>(*limit - *used) : 0;
    if (free <= room_for_the_job) {
        return 0;
    }
    const std::size_t each = thread_stack_size() + static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + per_worker;
    return static_cast<unsigned>(std::min<std::size_t>(jobs, (free - room_for_the_job) / each));
}

}  // namespace velquist::native::engine
