// What start-up prepares once and the scan and the run use afterwards.
//
// The interpreter may run start-up again while a call is still running: a
// callback of that call re-imports the module, or another thread does while the
// call reads a file without the interpreter lock. So the state is shared: every
// call holds a share of the state it began with, and a new start-up replaces the
// module-wide state only for the calls that begin after it.
#pragma once

#include "host/ref.hpp"
#include "module/fixed.hpp"

#include <memory>

namespace velquist {

struct Module_state {
    host::Ref globals;   // the module namespace
    host::Ref builtins;  // the host's __builtin__ module
    std::unique_ptr<Fixed> fixed;
    host::Ref range;     // built-ins fetched once at start-up
    host::Ref open;
    host::Ref scan_code;  // the code record behind md5_filter_dir
};

// Shares are taken and dropped only while holding the interpreter lock, since
// the last one releases interpreter objects.
using State_share = std::shared_ptr<const Module_state>;

// The state of the latest start-up that got as far as its imports.
State_share current_state();
void publish_state(State_share state);

}  // namespace velquist
