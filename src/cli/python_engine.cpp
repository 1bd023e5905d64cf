/*
 * Hands the job over to Python 2.7 in three steps: pick an interpreter, pick the directory that
 * holds the module, then exec. The order matters, because the last place tried for the module is
 * the chosen interpreter's own sys.path, which is probed in a child process. Both searches return
 * a Search, whose looked_at text goes into the message when nothing was found. An environment
 * variable that is set settles its search alone, with no fallback to the other places. PYTHONPATH
 * is changed just before the exec, so the probe still runs with the caller's value.
 */
#include "cli/python_engine.hpp"

#include <fcntl.h>
#include <glob.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Set by the build: the interpreter CMake found (empty when it found none) and the
// module's directory below an install prefix.
#ifndef VELQUIST_BUILD_PYTHON
#define VELQUIST_BUILD_PYTHON ""
#endif
#ifndef VELQUIST_MODULE_SITE_DIR
#define VELQUIST_MODULE_SITE_DIR "lib/python2.7/site-packages"
#endif

namespace velquist::cli {

namespace {

constexpr const char* module_file = "velquist.so";
constexpr const char* build_python = VELQUIST_BUILD_PYTHON;

// Unset and empty variables both come back as an empty string, so callers treat them alike.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

bool is_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The regular-file test is needed because directories usually carry execute permission too, and
// access alone would accept them.
bool is_program(const std::string& path) {
    return is_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Gives nullopt when the path does not exist or cannot be resolved. realpath needs a buffer of
// PATH_MAX bytes.
std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return std::nullopt;
    }
    return std::string(resolved);
}

// Works on the text alone: "/usr/bin/velquist" gives "/usr/bin", "/velquist" gives "/", and a bare
// "velquist" gives ".".
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string pyenv_root() {
    std::string root = environment("PYENV_ROOT");
    if (root.empty()) {
        root = environment("HOME") + "/.pyenv";
    }
    return root;
}

// A pyenv shim answers for whichever version is selected, and fails for python2.7
// when that is another one; pyenv's installs are looked at on their own instead.
bool is_pyenv_shims(const std::string& directory) {
    const auto shims = real_path(pyenv_root() + "/shims");
    const auto resolved = real_path(directory);
    // Resolved paths are compared, so a symlink or a trailing slash in PATH does not hide the
    // shims. If either directory does not exist, the answer is false and the PATH entry is
    // searched as usual.
    return shims && resolved && *shims == *resolved;
}

std::optional<std::string> on_path(const std::string& name) {
    const std::string path = environment("PATH");
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = path.find(':', start);
        // On the last entry colon is npos, and substr cuts the huge count down to what is left.
        // With "/a::/b" the entries are "/a", "" and "/b".
        std::string directory = path.substr(start, colon - start);
        if (directory.empty()) {
            // An empty PATH entry stands for the current directory, as it does in a shell.
            directory = ".";
        }
        std::string candidate = directory;
        candidate += '/';
        candidate += name;
        if (!is_pyenv_shims(directory) && is_program(candidate)) {
            return candidate;
        }
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        start = colon + 1;
    }
}

// The newest of pyenv's 2.7 installs.
std::optional<std::string> pyenv_python() {
    const std::string pattern = pyenv_root() + "/versions/2.7*/bin/python2.7";
    glob_t found{};
    std::vector<std::string> candidates;
    // A pattern without matches makes glob return non-zero, which leaves candidates empty. The
    // paths are copied into strings because globfree releases the originals.
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
        candidates.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    ::globfree(&found);
    // strverscmp compares runs of digits as numbers, so 2.7.18 sorts ahead of 2.7.9, where a plain
    // string comparison would put 2.7.9 first.
    std::sort(candidates.begin(), candidates.end(), [](const std::string& a, const std::string& b) {
        return ::strverscmp(a.c_str(), b.c_str()) > 0;
    });
    for (const std::string& candidate : candidates) {
        if (is_program(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

struct Search {
    // From find_module, a present but empty string is a success and differs from nullopt, so test
    // the optional before looking at its text.
    std::optional<std::string> found;
    std::string looked_at;  // what was tried, for the message when nothing was found
};

Search find_interpreter() {
    Search search;
    const std::string chosen = environment("VELQUIST_PYTHON");
    if (!chosen.empty()) {
        search.looked_at = "VELQUIST_PYTHON=" + chosen;
        // A bare name is looked up on PATH, while anything with a slash is taken as a path. A miss
        // leaves found empty and ends the search, so a mistyped choice is reported instead of
        // another interpreter being run.
        search.found =
            chosen.find('/') == std::string::npos
                ? on_path(chosen)
                : (is_program(chosen) ? std::optional<std::string>(chosen) : std::nullopt);
        return search;
    }
    const std::string built_with(build_python);
    if (!built_with.empty() && is_program(built_with)) {
        search.found = built_with;
        return search;
    }
    if ((search.found = on_path("python2.7"))) {
        return search;
    }
    search.found = pyenv_python();
    search.looked_at = "VELQUIST_PYTHON (not set), ";
    search.looked_at += built_with.empty() ? std::string("the build's interpreter (it found none)")
                                           : "the build's interpreter " + built_with;
    search.looked_at += ", python2.7 on PATH, " + pyenv_root() + "/versions/2.7*/bin/python2.7";
    return search;
}

// Whether the interpreter imports velquist from its own sys.path.
bool interpreter_has_module(const std::string& interpreter) {
    // The import path is tested in a child because only the interpreter itself knows its sys.path.
    // find_module locates the module without loading it; when it fails, the uncaught ImportError
    // gives a non-zero exit status.
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        // Empty entries are filtered out as in python_program, so a velquist module in the working
        // directory does not count as found.
        const char* probe =
            "import sys, imp; sys.path[:] = filter(None, sys.path); imp.find_module('velquist')";
        const char* argv[] = {interpreter.c_str(), "-c", probe, nullptr};
        ::execv(interpreter.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so EINTR retries; any other error counts as not found.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // A failed execv ends the child with 127, so an interpreter that cannot start also reads as
    // lacking the module.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The directory to put first on PYTHONPATH; empty for the interpreter's own path.
Search find_module(const std::string& interpreter) {
    Search search;
    const std::string build_dir = environment("VELQUIST_BUILD_DIR");
    if (!build_dir.empty()) {
        search.looked_at = "VELQUIST_BUILD_DIR=" + build_dir;
        if (is_file(build_dir + "/" + module_file)) {
            search.found = build_dir;
        }
        return search;
    }
    // Symlinks to the program are resolved: what sits beside it is what it was built or
    // installed with.
    const auto program = real_path("/proc/self/exe");
    std::vector<std::string> places;
    if (program) {
        const std::string bin = parent_of(*program);
        places.push_back(bin);
        // For a program in /usr/bin, the default site directory gives
        // /usr/lib/python2.7/site-packages.
        places.push_back(parent_of(bin) + "/" + VELQUIST_MODULE_SITE_DIR);
    }
    for (const std::string& place : places) {
        if (is_file(place + "/" + module_file)) {
            search.found = place;
            return search;
        }
        search.looked_at += place + ", ";
    }
    if (interpreter_has_module(interpreter)) {
        search.found = std::string();
        return search;
    }
    search.looked_at += "the sys.path of " + interpreter;
    return search;
}

}  // namespace

// The commands above are run in velquist's source tree; an installed command (the Debian
// package has no module) is told where that starts.
constexpr const char* installed_hint =
    "  Outside a checkout: Debian 12 has no Python 2.7; get one and build the module from\n"
    "  velquist's source tree as its README says under \"Python 2.7\". The native engine\n"
    "  (the default) needs neither.\n";

int exec_python_engine(const std::vector<std::string>& job_arguments, std::FILE* err) {
    const Search interpreter = find_interpreter();
    if (!interpreter.found) {
        std::fprintf(err,
                     "velquist: the python engine needs a Python 2.7 interpreter; none was found.\n"
                     "  looked at: %s\n"
                     "  Set VELQUIST_PYTHON to the interpreter's path, or leave out "
                     "--engine=python to run the native engine.\n"
                     "  In a checkout, the module it runs is built, once Python 2.7 can be found "
                     "(scripts/find-python says where it looks), with\n"
                     "    cmake -S . -B build && cmake --build build -j --target velquist\n"
                     "%s",
                     interpreter.looked_at.c_str(), installed_hint);
        return 1;
    }
    const Search module = find_module(*interpreter.found);
    if (!module.found) {
        std::fprintf(err,
                     "velquist: the python engine needs the module %s; it was not found.\n"
                     "  looked in: %s\n"
                     "  In a checkout, bin/velquist --engine=python builds it, and so does\n"
                     "    cmake -S . -B build && cmake --build build -j --target velquist\n"
                     "  (CMake must find Python 2.7: scripts/find-python says where it looks);\n"
                     "  or install it beside the interpreter with\n"
                     "    \"$(scripts/find-python)\" -m pip install --user .\n"
                     "%s",
                     module_file, module.looked_at.c_str(), installed_hint);
        return 1;
    }
    if (!module.found->empty()) {
        const std::string old_path = environment("PYTHONPATH");
        // The module's directory goes first so that it wins over other copies on PYTHONPATH. The
        // colon is added only when there is an old value, which avoids an empty entry.
        const std::string path = *module.found + (old_path.empty() ? "" : ":" + old_path);
        ::setenv("PYTHONPATH", path.c_str(), 1);
    }

    // The vector borrows its pointers from interpreter and job_arguments, which must stay alive
    // and unchanged until execv. Arguments after the -c program reach it as sys.argv[1] onwards.
    std::vector<const char*> argv = {interpreter.found->c_str(), "-c", python_program};
    for (const std::string& argument : job_arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);
    // A successful exec discards this process's memory, and any output still buffered in stdio
    // with it.
    std::fflush(nullptr);
    ::execv(interpreter.found->c_str(), const_cast<char* const*>(argv.data()));
    // Reached only when execv failed, since on success it does not return.
    std::fprintf(err, "velquist: cannot run %s: %s\n", interpreter.found->c_str(),
                 std::strerror(errno));
    return 1;
}

}  // namespace velquist::cli
