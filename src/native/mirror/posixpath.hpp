// Python 2.7's posixpath, function by function, on byte strings. Each does what
// the function of the same name in lib/python2.7/posixpath.py (and genericpath.py)
// does, including its corner cases; none throws unless its original can raise.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velquist::native::mirror {

// splitext: the last dot after the last "/", unless only dots precede it in the
// name ("..jpg" -> ("..jpg", ""), ".jpg" -> (".jpg", ""), "a.b.jpg" -> ("a.b", ".jpg")).
std::pair<std::string, std::string> splitext(std::string_view path);
// join(a, b): b when it starts with "/", a + b when a is empty or ends with "/",
// a + "/" + b otherwise.
std::string join(std::string_view a, std::string_view b);
// split: (head, tail), head stripped of trailing slashes unless it is all slashes.
std::pair<std::string, std::string> split(std::string_view path);
std::string basename(std::string_view path);
std::string dirname(std::string_view path);
// normpath, with "//" kept at the start as posixpath keeps it.
std::string normpath(std::string_view path);
// abspath: normpath(join(os.getcwd(), path)) for a relative path. Throws OSError as
// os.getcwd does when the working directory is gone.
std::string abspath(std::string_view path);
// realpath, as 2.7's _joinrealpath resolves it: symbolic links followed, loops left
// unresolved as Python leaves them, then abspath.
std::string realpath(std::string_view path);

// The genericpath tests: false on any failure of the stat call.
bool exists(std::string_view path);   // stat
bool lexists(std::string_view path);  // lstat
bool isdir(std::string_view path);    // stat and S_ISDIR
bool islink(std::string_view path);   // lstat and S_ISLNK
// isdir(path) and not islink(path), answered by one lstat, so that the answer is
// of one moment even while another thread renames a file over the name.
bool is_real_directory(std::string_view path);

}  // namespace velquist::native::mirror
