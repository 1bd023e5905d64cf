// The parts of Python 2.7's os module the job uses, with the exceptions they raise.
#pragma once

#include "native/mirror/host_error.hpp"
#include "native/mirror/names.hpp"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

namespace velquist::native::mirror {

// os.listdir: every entry but "." and "..", in the order readdir gives them, each
// with the type readdir gave. Throws OSError with the path when the directory cannot
// be opened or read.
Names listdir(const std::string& path);

// os.makedirs(path, 0777), recursion and the tolerance for EEXIST of a parent
// included. Throws OSError with the failing directory's path.
void makedirs(std::string_view path);

// The two calls os.makedirs makes on the file system: os.path.exists and os.mkdir.
class Makedirs_calls {
public:
    virtual bool exists(std::string_view path) = 0;
    // os.mkdir(path, 0777): a failure is OSError with the path.
    virtual void mkdir(const std::string& path) = 0;

protected:
    Makedirs_calls() = default;
    Makedirs_calls(const Makedirs_calls&) = default;
    Makedirs_calls& operator=(const Makedirs_calls&) = default;
    ~Makedirs_calls() = default;
};

// The calls made on the file system itself.
class System_makedirs_calls final : public Makedirs_calls {
public:
    bool exists(std::string_view path) override;
    void mkdir(const std::string& path) override;
};

// os.makedirs with its calls answered by the caller, for a model of the file
// system that makes nothing.
void makedirs(std::string_view path, Makedirs_calls& calls);

// os.rename: a failure is OSError with the errno and no file name, as 2.7 reports it.
void rename(const std::string& source, const std::string& target);

// os.remove: a failure is OSError with the path.
void remove(const std::string& path);

// os.stat: a failure is OSError with the path.
struct stat stat(const std::string& path);

// os.urandom(count).encode('hex'): count random bytes as lower-case hex digits. A
// failure to get them is OSError with the errno.
std::string urandom_hex(int count);

}  // namespace velquist::native::mirror
