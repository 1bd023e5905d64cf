// The md5_filter_dir function object.
#pragma once

#include "host/ref.hpp"
#include "module/fixed.hpp"

namespace velquist {

// A new function object named md5_filter_dir in module velquist, running the
// scan with globals as its module namespace and code as its code record.
host::Ref make_scan_function(host::Handle code, host::Handle globals, const Fixed& fixed);

}  // namespace velquist
