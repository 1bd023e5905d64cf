// Under a limit on the address space (ulimit -v, prlimit --as), every thread's stack,
// every worker's buffer and each per-thread heap of the C library take room that the
// module, on one thread, never needs: the run does with fewer threads and buffers,
// or none, rather than fail where the module goes on.
#pragma once

#include <cstddef>

namespace velquist::native::engine {

// Under such a limit: threads started from here on get a small stack, and the heap
// stays in one arena, whose room is reserved but once. Nothing otherwise; it may be
// called again.
void fit_threads_in_address_space() noexcept;

// At most jobs workers, each taking its stack and per_worker bytes more, with room
// left for the rest of the job; 0 when not even one fits. jobs when there is no limit.
unsigned workers_within_address_space(unsigned jobs, std::size_t per_worker);

}  // namespace velquist::native::engine
