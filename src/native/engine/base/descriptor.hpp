// A file descriptor owned: closed when it goes, handed on when moved. The one owner of
// a descriptor in the engine; nothing else closes one it holds.
#pragma once

#include <unistd.h>

#include <utility>

namespace velquist::native::engine {

class Descriptor {
public:
    // Owning nothing.
    Descriptor() noexcept = default;
    // fd may be negative: a failed open, owning nothing.
    explicit Descriptor(int fd) noexcept : fd_{fd} {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool held() const noexcept { return fd_ >= 0; }
    // Hands what is held to an owner of another kind (a directory stream), which closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held now, rather than when this goes.
    void close() noexcept {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

private:
    int fd_ = -1;
};

}  // namespace velquist::native::engine
