// How many workers fit in the descriptors the process may still open. Under a low
// limit (ulimit -n), workers that hold files, copies and staging folders would take
// the descriptors the run's own next step needs, and fail it where the module, which
// holds a few at a time, goes on: the run starts fewer workers instead, or none.
#pragma once

namespace velquist::native::engine {

// At most jobs workers of per_worker descriptors each, with reserve left for the
// thread that takes their results; 0 when not even one fits.
unsigned workers_within_descriptors(unsigned jobs, unsigned per_worker, unsigned reserve);

}  // namespace velquist::native::engine
