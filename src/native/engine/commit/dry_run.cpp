#include "native/engine/commit/dry_run.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/shutil.hpp"

namespace velquist::native::engine {

namespace {

// A directory's path as the key under which a made one is found: its components
// without the empty ones and ".", so that the made "new" is the parent of both
// "new/./x" and "new//x/". ".." stays: it is resolved by the file system.
std::string key_of(std::string_view path) {
    std::string key = !path.empty() && path.front() == '/' ? "/" : "";
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (name.empty() || name == ".") {
            continue;
        }
        if (!key.empty() && key.back() != '/') {
            key += '/';
        }
        key += name;
    }
    return key.empty() ? std::string(".") : key;
}

// The directory in which the kernel would create path, as a key.
std::string parent_of(std::string_view path) {
    const std::string key = key_of(path);
    const std::size_t slash = key.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : key.substr(0, slash);
}

// The process's umask, read where reading it changes nothing: umask() itself sets
// it, for every thread at once. Without /proc, the usual 022.
mode_t process_umask() {
    std::ifstream status{"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return 022;
}

// A directory the run makes gets mode 0777 less the umask; one its owner may not
// write and search takes nothing from a process that permission bits stop.
int error_in_made_directory() {
    static const bool writable =
        ::geteuid() == 0 || (process_umask() & (S_IWUSR | S_IXUSR)) == 0;
    return writable ? 0 : EACCES;
}

// The errno with which creating a new entry at path would fail, 0 when it would be
// created. A path that exists fails with EEXIST and one that cannot be looked up
// as its lookup fails; otherwise parent, the directory path lies in, must let this
// process search and write it. parent_made: it does not exist yet, and the run
// would have made it, under the umask.
int creation_error(const std::string& path, const std::string& parent, bool parent_made) {
    struct stat status {};
    if (path.empty()) {
        return ENOENT;
    }
    if (::lstat(path.c_str(), &status) == 0) {
        return EEXIST;
    }
    // A path too long to look up is reached through its held directory by the run.
    if (errno != ENOENT && !(errno == ENAMETOOLONG && fits_a_path(parent))) {
        return errno;
    }
    if (parent_made) {
        return error_in_made_directory();
    }
    if (::stat(parent.c_str(), &status) != 0) {
        return errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ENOTDIR;
    }
    // Permission bits, ACLs, a read-only mount and an immutable directory all answer here.
    if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return errno;
    }
    return 0;
}

// The file system as it would be after os.makedirs, with nothing made: a directory
// it would have made exists, and one can be made inside it.
class Unmade_directories final : public mirror::Makedirs_calls {
public:
    bool exists(std::string_view path) override {
        return made_.count(key_of(path)) != 0 || mirror::exists(path);
    }
    void mkdir(const std::string& path) override {
        const std::string parent = parent_of(path);
        const int error = made_.count(key_of(path)) != 0
                              ? EEXIST
                              : creation_error(path, parent, made_.count(parent) != 0);
        if (error != 0) {
            throw mirror::environment_error("OSError", error, path);
        }
        made_.insert(key_of(path));
    }

private:
    std::set<std::string> made_;
};

// What shutil.copy meets, in its order, before and while it writes to a temporary
// name: the source a named pipe, the source that does not open, the temporary that
// cannot be created, a read of the source that fails. Only a regular source is read
// through: a device may never end, where the run would end at a full disk.
void check_copy(const std::string& source, const std::string& temporary, bool read_source) {
    struct stat status {};
    if (::stat(source.c_str(), &status) == 0 && S_ISFIFO(status.st_mode)) {
        throw mirror::named_pipe(source);
    }
    mirror::Input_file input{source};
    const std::string directory = parent_of(temporary);
    const int error = creation_error(temporary, directory, !mirror::lexists(directory));
    // A name left at the temporary is removed before the copy, not written through.
    if (error != 0 && error != EEXIST) {
        throw mirror::open_error(error, "wb", temporary);
    }
    if (read_source && S_ISREG(input.status().st_mode)) {
        std::array<char, std::size_t{64} << 10> buffer{};
        while (input.read_some(buffer.data(), buffer.size()) != 0) {
        }
    }
}

// What os.rename onto final_name would fail with. The temporary lies beside it, so
// the directory was already found writable.
void check_replaceable(const std::string& final_name) {
    refuse_overlong(final_name);
    struct statx status {};
    if (::statx(AT_FDCWD, final_name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID, &status) != 0) {
        return;
    }
    if ((status.stx_attributes_mask & status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        throw mirror::environment_error("OSError", EBUSY);
    }
    // In a sticky directory only the owner of a name, of the directory, or root
    // may replace it.
    struct stat directory {};
    const uid_t user = ::geteuid();
    if (user != 0 && user != status.stx_uid &&
        ::stat(parent_of(final_name).c_str(), &directory) == 0 &&
        (directory.st_mode & S_ISVTX) != 0 && user != directory.st_uid) {
        throw mirror::environment_error("OSError", EPERM);
    }
}

}  // namespace

void check_making_destination_directories(const Dataset_paths& dataset) {
    Unmade_directories unmade;
    make_destination_directories(dataset, unmade);
}

void check(const Copy_action& copy) {
    check_copy(copy.source, copy.temporary.path, !copy.source_read);
}

void check(const Rename_action& rename) { check_replaceable(rename.final_name.path); }

void check_pair_copy(const Pair_paths& pair) {
    const Pair_actions actions = pair_actions(pair);
    for (const Copy_action& copy : actions.copies) {
        check(copy);
    }
    for (const Rename_action& rename : actions.renames) {
        check(rename);
    }
}

}  // namespace velquist::native::engine
