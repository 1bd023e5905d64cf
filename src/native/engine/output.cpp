#include "native/engine/output.hpp"

#include <cerrno>

#include "native/mirror/host_error.hpp"

namespace velquist::native::engine {

namespace {

// Large enough that a run of a million entries costs a few hundred writes.
constexpr std::size_t block_size = std::size_t{1024} * 1024;

[[noreturn]] void fail_write(int error) {
    // A stream that fails without saying why is reported as the device failing.
    throw mirror::environment_error("IOError", error != 0 ? error : EIO);
}

}  // namespace

Output::Output(std::FILE* stream) noexcept : stream_{stream} {}

void Output::line(std::string_view text) {
    if (pending_.capacity() < block_size) {
        pending_.reserve(block_size + text.size() + 1);
    }
    pending_.append(text);
    pending_.push_back('\n');
    if (pending_.size() >= block_size) {
        write_block();
    }
}

void Output::flush() {
    write_block();
    errno = 0;
    if (std::fflush(stream_) != 0) {
        fail_write(errno);
    }
}

void Output::write_block() {
    if (pending_.empty()) {
        return;
    }
    errno = 0;
    const std::size_t written = std::fwrite(pending_.data(), 1, pending_.size(), stream_);
    const int error = errno;
    if (written != pending_.size()) {
        pending_.clear();
        fail_write(error);
    }
    pending_.clear();
    // The stream's own buffer would hide a failing write until much later.
    errno = 0;
    if (std::fflush(stream_) != 0) {
        fail_write(errno);
    }
}

}  // namespace velquist::native::engine
