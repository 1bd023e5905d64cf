#include "native/mirror/names.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace velquist::native::mirror {

namespace {

constexpr std::size_t first_capacity = std::size_t{64} << 10;

// ThreadSanitizer does not follow mremap: the range that a move leaves keeps the
// record of its old accesses, and a mapping that lands there later, in another
// thread, is reported as racing with them. Built for it, the bytes grow into a new
// mapping and are copied over; otherwise the kernel moves the pages, which copies
// nothing and never holds the old and the new bytes at once.
#if defined(__SANITIZE_THREAD__)
constexpr bool remap = false;
#else
constexpr bool remap = true;
#endif

void* grown_mapping(void* data, std::size_t size, std::size_t capacity, std::size_t new_capacity) {
    if (data != nullptr && remap) {
        return ::mremap(data, capacity, new_capacity, MREMAP_MAYMOVE);
    }
    void* grown =
        ::mmap(nullptr, new_capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data != nullptr && grown != MAP_FAILED) {
        std::memcpy(grown, data, size);
        ::munmap(data, capacity);
    }
    return grown;
}

}  // namespace

Growing_bytes::~Growing_bytes() {
    if (data_ != nullptr) {
        ::munmap(data_, capacity_);
    }
}

Growing_bytes::Growing_bytes(Growing_bytes&& other) noexcept
    : data_{std::exchange(other.data_, nullptr)},
      size_{std::exchange(other.size_, 0)},
      capacity_{std::exchange(other.capacity_, 0)} {}

Growing_bytes& Growing_bytes::operator=(Growing_bytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

void Growing_bytes::append(const void* data, std::size_t size) {
    if (size > capacity_ - size_) {
        std::size_t capacity = std::max(capacity_, first_capacity);
        while (capacity - size_ < size) {
            if (capacity > (SIZE_MAX >> 1)) {
                throw std::bad_alloc{};
            }
            capacity <<= 1;
        }
        void* grown = grown_mapping(data_, size_, capacity_, capacity);
        if (grown == MAP_FAILED) {
            throw std::bad_alloc{};
        }
        data_ = static_cast<unsigned char*>(grown);
        capacity_ = capacity;
    }
    if (size > 0) {
        std::memcpy(data_ + size_, data, size);
        size_ += size;
    }
}

Names::Names(Names&& other) noexcept
    : bytes_{std::move(other.bytes_)},
      starts_{std::move(other.starts_)},
      block_starts_{std::exchange(other.block_starts_, {})},
      count_{std::exchange(other.count_, 0)} {}

Names& Names::operator=(Names&& other) noexcept {
    Names taken{std::move(other)};
    std::swap(bytes_, taken.bytes_);
    std::swap(starts_, taken.starts_);
    std::swap(block_starts_, taken.block_starts_);
    std::swap(count_, taken.count_);
    return *this;
}

void Names::push_back(std::string_view name, unsigned char type) {
    if ((count_ >> block_shift) == block_starts_.size()) {
        block_starts_.push_back(bytes_.size());
    }
    const std::size_t in_block = bytes_.size() - block_starts_.back();
    // Only names over 255 bytes long on average, which no file system lists, get here.
    if (in_block > UINT16_MAX) {
        throw std::length_error{"names too long to list"};
    }
    const auto from_block = static_cast<std::uint16_t>(in_block);
    starts_.append(&from_block, sizeof from_block);
    bytes_.append(&type, 1);
    bytes_.append(name.data(), name.size());
    ++count_;
}

std::size_t Names::start(std::size_t position) const {
    if (position == count_) {
        return bytes_.size();
    }
    std::uint16_t from_block = 0;
    std::memcpy(&from_block, starts_.data() + position * sizeof from_block, sizeof from_block);
    return block_starts_[position >> block_shift] + from_block;
}

std::string_view Names::operator[](std::size_t position) const {
    const std::size_t begin = start(position) + 1;
    return {reinterpret_cast<const char*>(bytes_.data()) + begin, start(position + 1) - begin};
}

unsigned char Names::type(std::size_t position) const { return bytes_.data()[start(position)]; }

}  // namespace velquist::native::mirror
