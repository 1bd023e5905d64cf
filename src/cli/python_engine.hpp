// --engine=python: the job run by the Python 2.7 module, in the interpreter, exactly as
// `python2.7 -c 'import velquist' SOURCE DEST TEST TRAIN` runs it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velquist::cli {

// Finds the interpreter and the module and replaces this process with the
// interpreter running the job on job_arguments (SOURCE DEST TEST TRAIN). Returns
// only when that cannot be done, with 1, after saying why on err.
int exec_python_engine(const std::vector<std::string>& job_arguments, std::FILE* err);

// The program the interpreter runs. It leaves the working directory out of sys.path
// before the import, so that a velquist.py or md5.py there shadows nothing, and keeps
// everything on line 1 so that tracebacks read as those of `-c 'import velquist'`.
inline constexpr char python_program[] =
    "import sys; sys.path[:] = filter(None, sys.path); import velquist";

}  // namespace velquist::cli
