// A file descriptor owned: closed when it goes, handed on when moved.
#pragma once

#include <unistd.h>

#include <utility>

namespace velquist::native::engine {

class Descriptor {
public:
    // fd may be negative: a failed open, owning nothing.
    explicit Descriptor(int fd) noexcept : fd_{fd} {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace velquist::native::engine
