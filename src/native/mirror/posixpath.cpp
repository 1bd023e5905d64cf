/*
 * Path handling on plain bytes, following Python's posixpath. The functions split, join, splitext
 * and normpath look at the text alone, while exists, isdir, islink and their kin ask the file
 * system and answer false when the call fails. The two sides meet in realpath: joinrealpath walks
 * the path one component at a time, following links and recording them in a map shared by its
 * recursive calls, and abspath then makes the result absolute and normal.
 */
#include "native/mirror/posixpath.hpp"

#include "native/mirror/host_error.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace velquist::native::mirror {

namespace {

bool isabs(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool all_slashes(std::string_view text) {
    return text.find_first_not_of('/') == std::string_view::npos;
}

// The head of split and dirname: everything up to the last "/", its trailing
// slashes dropped unless nothing else is left.
std::string head_of(std::string_view path) {
    const std::size_t tail_start = path.rfind('/') + 1;  // npos + 1 == 0
    std::string_view head = path.substr(0, tail_start);
    if (!head.empty() && !all_slashes(head)) {
        // "a//b" has the head "a//", which is cut to "a". The head of "//b" is all slashes and is
        // kept whole, since trimming it would lose the root.
        head.remove_suffix(head.size() - (head.find_last_not_of('/') + 1));
    }
    return std::string(head);
}

std::string getcwd() {
    // Given a null buffer, getcwd allocates one of the needed length with malloc, so it has to be
    // released with free.
    const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) {
        // posix_getcwd raises with no file name.
        throw environment_error("OSError", errno);
    }
    return cwd.get();
}

std::string readlink(const std::string& path) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            throw environment_error("OSError", errno, path);
        }
        // readlink cuts a long target silently and adds no terminator, so only a length below the
        // buffer's size proves the target complete. One of exactly 256 bytes is read again with
        // 512.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// A resolved link maps to its target; a link still being resolved maps to nothing,
// which is how a loop is recognised.
using Seen_links = std::map<std::string, std::optional<std::string>, std::less<>>;

// When resolved is false, a loop stopped the walk: path is then the link where it was noticed,
// joined with the components not yet walked.
struct Joined {
    std::string path;
    bool resolved;
};

// path is the part already resolved and rest what is still to walk. A link's target is walked by a
// recursive call that starts from the directory holding the link, so a relative target resolves
// there and an absolute one restarts at "/".
Joined joinrealpath(std::string path, std::string_view rest, Seen_links& seen) {
    if (isabs(rest)) {
        rest.remove_prefix(1);
        path = "/";
    }
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!path.empty()) {
                auto [head, tail] = split(path);
                // A ".." removes the last component, unless that is itself an unresolved "..": "a"
                // becomes empty, but ".." becomes "../..". At "/" the head is "/" again, so the
                // walk stays at the root.
                path = tail == ".." ? join(join(head, ".."), "..") : std::move(head);
            } else {
                path = "..";
            }
            continue;
        }
        std::string newpath = join(path, name);
        if (!islink(newpath)) {
            path = std::move(newpath);
            continue;
        }
        const auto known = seen.find(newpath);
        if (known != seen.end()) {
            if (known->second) {
                path = *known->second;
                continue;
            }
            // With an empty rest, join leaves a trailing slash, which the normpath inside abspath
            // drops for realpath.
            return {join(newpath, rest), false};
        }
        // Has to be recorded before the recursion: with links a -> b and b -> a, the walk meets
        // "a" again and stops only because its entry is there, still without a target.
        seen.emplace(newpath, std::nullopt);
        // rest in the callee is a view of the temporary string from readlink, which lives until
        // this whole statement ends and so outlasts the call.
        Joined target = joinrealpath(std::move(path), readlink(newpath), seen);
        if (!target.resolved) {
            return {join(target.path, rest), false};
        }
        path = std::move(target.path);
        seen[newpath] = path;
    }
    return {std::move(path), true};
}

template <class Test>
bool stat_test(std::string_view path, int (*stat_call)(const char*, struct stat*), Test test) {
    // A string_view need not end in a null byte, which the stat calls require, hence the copy.
    const std::string terminated(path);
    struct stat status {};
    return stat_call(terminated.c_str(), &status) == 0 && test(status);
}

}  // namespace

std::pair<std::string, std::string> splitext(std::string_view path) {
    const std::size_t sep_index = path.rfind('/');
    const std::size_t dot_index = path.rfind('.');
    // rfind's npos stands for Python's -1: a dot with no slash before it counts.
    const bool dot_after_sep = dot_index != std::string_view::npos &&
                               (sep_index == std::string_view::npos || dot_index > sep_index);
    if (dot_after_sep) {
        const std::size_t filename_index = sep_index == std::string_view::npos ? 0 : sep_index + 1;
        // Leading dots start no extension: ".profile" comes back whole, while "a.tar.gz" splits
        // into "a.tar" and ".gz".
        for (std::size_t i = filename_index; i < dot_index; ++i) {
            if (path[i] != '.') {
                return {std::string(path.substr(0, dot_index)),
                        std::string(path.substr(dot_index))};
            }
        }
    }
    return {std::string(path), std::string()};
}

std::string join(std::string_view a, std::string_view b) {
    if (isabs(b)) {
        return std::string(b);
    }
    std::string path(a);
    // An empty b still gets the separator, so join("a", "") is "a/"; an empty a adds none, which
    // keeps the result relative.
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += b;
    return path;
}

std::pair<std::string, std::string> split(std::string_view path) {
    const std::size_t tail_start = path.rfind('/') + 1;
    return {head_of(path), std::string(path.substr(tail_start))};
}

std::string basename(std::string_view path) {
    return std::string(path.substr(path.rfind('/') + 1));
}

std::string dirname(std::string_view path) { return head_of(path); }

// Purely textual: "link/.." collapses even where link leads to another directory, which is why
// realpath resolves links before it normalizes.
std::string normpath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    std::size_t initial_slashes = isabs(path) ? 1 : 0;
    // POSIX leaves the meaning of exactly two leading slashes to the system.
    if (path.substr(0, 2) == "//" && path.substr(0, 3) != "///") {
        initial_slashes = 2;
    }
    std::vector<std::string_view> comps;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // For the last component slash is npos, and substr clamps the oversized length to the end
        // of the path.
        const std::string_view comp = path.substr(start, slash - start);
        if (!comp.empty() && comp != ".") {
            // A ".." is kept only where a relative path has nothing left to cancel: "a/../../b"
            // drops "a", keeps the second ".." and gives "../b". In "/../a" it is dropped, giving
            // "/a".
            if (comp != ".." || (initial_slashes == 0 && comps.empty()) ||
                (!comps.empty() && comps.back() == "..")) {
                comps.push_back(comp);
            } else if (!comps.empty()) {
                comps.pop_back();
            }
        }
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    std::string normal(initial_slashes, '/');
    for (std::size_t i = 0; i < comps.size(); ++i) {
        if (i > 0) {
            normal += '/';
        }
        normal += comps[i];
    }
    return normal.empty() ? std::string(".") : normal;
}

std::string abspath(std::string_view path) {
    if (!isabs(path)) {
        return normpath(join(getcwd(), path));
    }
    return normpath(path);
}

std::string realpath(std::string_view path) {
    // Lives for one call, so a link changed between calls is read afresh.
    Seen_links seen;
    return abspath(joinrealpath(std::string(), path, seen).path);
}

bool exists(std::string_view path) {
    return stat_test(path, ::stat, [](const struct stat&) { return true; });
}

// Does not follow a final link, so a dangling one is true here and false for exists.
bool lexists(std::string_view path) {
    return stat_test(path, ::lstat, [](const struct stat&) { return true; });
}

bool isdir(std::string_view path) {
    return stat_test(path, ::stat,
                     [](const struct stat& status) { return S_ISDIR(status.st_mode); });
}

bool islink(std::string_view path) {
    return stat_test(path, ::lstat,
                     [](const struct stat& status) { return S_ISLNK(status.st_mode); });
}

// A link to a directory is false here though isdir says true.
bool is_real_directory(std::string_view path) {
    return stat_test(path, ::lstat,
                     [](const struct stat& status) { return S_ISDIR(status.st_mode); });
}

}  // namespace velquist::native::mirror
