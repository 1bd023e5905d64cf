// What start-up prepares once and the scan and the run use afterwards. It lives
// as long as the interpreter; a new start-up replaces it piece by piece.
#pragma once

#include "host/ref.hpp"
#include "module/fixed.hpp"

#include <memory>

namespace velquist {

struct Module_state {
    host::Ref module;
    host::Ref globals;   // the module namespace
    host::Ref builtins;  // the host's __builtin__ module
    std::unique_ptr<Fixed> fixed;
    host::Ref range;     // built-ins fetched once at start-up
    host::Ref open;
    host::Ref scan_code;  // the code record behind md5_filter_dir
};

// Never destroyed: the interpreter may still hold these objects at process exit.
Module_state& module_state();

}  // namespace velquist
