// A thread's scratch bytes for reading and hashing, allocated without a value: the
// thread that makes the buffer does not write it. The consumer makes one for each
// worker, and zeroing them there cost it a pass over every page before the first
// file; each worker touches its own instead, on its own thread, when it starts.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace velquist::native::engine {

template <typename T>
class Uninitialized_allocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = Uninitialized_allocator<U>;
    };

    Uninitialized_allocator() noexcept = default;
    template <typename U>
    explicit Uninitialized_allocator(const Uninitialized_allocator<U>& /*other*/) noexcept {}

    // Made without a value: left as the allocation gave it.
    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

using Buffer = std::vector<char, Uninitialized_allocator<char>>;

}  // namespace velquist::native::engine
