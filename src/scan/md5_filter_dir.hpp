// md5_filter_dir(filter_md5, filter_dir): hashes the ".jpg" files of one flat
// reference directory into the digest index filter_md5 (digest -> first stem seen)
// and warns about content that is already in the index.
#pragma once

#include "host/ref.hpp"
#include "module/fixed.hpp"

namespace velquist::scan {

// The code record the function object carries: its name, arguments, locals and first line.
host::Ref make_code(const Fixed& fixed);

// A call of the function object with module namespace globals: binds the
// arguments and runs the scan. Returns None, or NULL with the exception set and
// the traceback entry of the failing step added.
PyObject* call(host::Handle globals, PyObject* args, PyObject* kwds);

}  // namespace velquist::scan
