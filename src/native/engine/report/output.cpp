#include "native/engine/report/output.hpp"

#include <cerrno>

#include "native/mirror/host_error.hpp"

namespace velquist::native::engine {

namespace {

// The stream is locked once for the calls on it: another thread may flush it at a
// forced stop.
class Locked {
public:
    explicit Locked(std::FILE* stream) noexcept : stream_{stream} { ::flockfile(stream_); }
    ~Locked() { ::funlockfile(stream_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    std::FILE* stream_;
};

// One fwrite, judged as the interpreter judges it: by the stream's error flag, cleared
// before and after. The errno of a failure, or 0.
int put(std::FILE* stream, const char* data, std::size_t size) {
    ::clearerr_unlocked(stream);
    ::fwrite_unlocked(data, 1, size, stream);
    if (::ferror_unlocked(stream) != 0) {
        const int error = errno;
        ::clearerr_unlocked(stream);
        // A stream that fails without saying why is reported as the device failing.
        return error != 0 ? error : EIO;
    }
    return 0;
}

}  // namespace

Output::Output(std::FILE* stream) noexcept : stream_{stream} {}

void Output::fail_write(int error) {
    failed_ = true;
    throw mirror::environment_error("IOError", error != 0 ? error : EIO);
}

void Output::line(std::string_view text) {
    const Locked locked{stream_};
    if (const int error = put(stream_, text.data(), text.size()); error != 0) {
        fail_write(error);
    }
    if (const int error = put(stream_, "\n", 1); error != 0) {
        fail_write(error);
    }
}

void Output::flush() {
    const Locked locked{stream_};
    if (::fflush_unlocked(stream_) != 0) {
        const int error = errno;
        ::clearerr_unlocked(stream_);
        fail_write(error);
    }
}

}  // namespace velquist::native::engine
