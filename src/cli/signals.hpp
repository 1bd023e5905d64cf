// Stopping the native job on SIGINT, SIGTERM and SIGHUP. The signals are taken by one
// thread of their own, never by a handler, so that what they start may do anything.
// The first asks the job to stop and wakes every thread of the job out of a call that
// waits (a named pipe's open, a read that nothing answers): the job removes what it
// wrote ahead, writes the lines already committed, and the program then ends by that
// signal, as it would have without the thread. A job still running a grace period
// later, or a second after a second signal, is not waited for any longer.
#pragma once

#include <cstdio>

#include "native/engine/base/stop.hpp"

namespace velquist::cli {

// Before any other thread starts: from here on those signals (unless the parent had
// them ignored: they stay ignored) go to the stop that stop_requested() returns.
// out is the job's output stream, flushed when the program ends by a signal with the
// job still running (unless the job is writing to it at that moment); progress_fd, when
// not negative, is where the progress line is drawn, and progress_end is then written
// there.
void stop_on_signals(std::FILE* out, int progress_fd, const char* progress_end);

// The stop the job watches.
native::Stop_request& stop_requested();

// If a signal asked the job to stop, ends the program by it; otherwise returns.
void end_by_stop_signal();

}  // namespace velquist::cli
