// Stopping the native job on SIGINT, SIGTERM and SIGHUP. The first of them asks the
// job to stop: it stops before its next entry and removes the copies it wrote ahead,
// and the program then ends by that signal, as it would have without a handler. A
// second one ends the program at once, and so does a job still running after a grace
// period (a worker waiting at a named pipe never gets to its next entry).
#pragma once

#include <atomic>

namespace velquist::cli {

// From here on, those signals set the flag that stop_requested() returns (unless the
// parent had them ignored: they stay ignored). progress_fd, when not negative, is the
// terminal of the progress line, wiped before the program ends by a signal.
void stop_on_signals(int progress_fd);

// The flag the job watches.
const std::atomic<bool>& stop_requested();

// If a signal asked the job to stop, ends the program by it; otherwise returns.
void end_by_stop_signal();

}  // namespace velquist::cli
