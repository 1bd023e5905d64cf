// Long calls given up at once when the process asks: a read that a signal cut short
// and the chunk loops of a copy look at one flag between their steps, as the
// interpreter's own loops look for a pending KeyboardInterrupt. Whoever owns the stop
// (the native job) says which flag that is; the mirrors only read it.
#pragma once

#include <atomic>

namespace velquist::native::mirror {

// Thrown where a call gives up because the flag watched was set.
struct Interrupted {};

// From now on, check_interrupt reads flag (which must outlive the watch); null: none.
void watch_interrupt(const std::atomic<bool>* flag) noexcept;

// Throws Interrupted when the flag watched is set.
void check_interrupt();

}  // namespace velquist::native::mirror
