// The names of one directory's listing, held in one buffer of bytes with their
// offsets: a name costs its own length and three bytes more, whatever the count, and
// growing the buffers moves no name (they are remapped, not copied). A name is bytes,
// in no encoding, possibly empty, of up to 255 bytes on average over a block of 256
// names: no file system lists longer ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velquist::native::mirror {

// Bytes in one mapping of their own, grown by remapping it.
class Growing_bytes {
public:
    Growing_bytes() = default;
    ~Growing_bytes();
    Growing_bytes(const Growing_bytes&) = delete;
    Growing_bytes& operator=(const Growing_bytes&) = delete;
    Growing_bytes(Growing_bytes&& other) noexcept;
    Growing_bytes& operator=(Growing_bytes&& other) noexcept;

    // Appends size bytes from data. Throws std::bad_alloc when no more can be mapped.
    void append(const void* data, std::size_t size);
    std::size_t size() const { return size_; }
    const unsigned char* data() const { return data_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

class Names {
public:
    // What readdir's d_type says of an entry that the file system did not type.
    static constexpr unsigned char unknown_type = 0;

    Names() = default;
    ~Names() = default;
    Names(const Names&) = delete;
    Names& operator=(const Names&) = delete;
    // The one moved from is left empty.
    Names(Names&& other) noexcept;
    Names& operator=(Names&& other) noexcept;

    // type: d_type as readdir gave it with the name.
    void push_back(std::string_view name, unsigned char type = unknown_type);
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view operator[](std::size_t position) const;
    unsigned char type(std::size_t position) const;

private:
    // Offsets are kept from the start of a block of entries, so that two bytes
    // reach any name however large the buffer.
    static constexpr unsigned block_shift = 8;

    std::size_t start(std::size_t position) const;

    Growing_bytes bytes_;   // each entry: its type byte, then its name
    Growing_bytes starts_;  // each entry: a std::uint16_t, its start in bytes_ from its block's
    std::vector<std::uint64_t> block_starts_;  // each block: its start in bytes_
    std::size_t count_ = 0;
};

}  // namespace velquist::native::mirror
