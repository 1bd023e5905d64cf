#include "native/engine/report/jpeg_header.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

namespace velquist::native::engine {

namespace {

// Bytes of the file read through a small window, so that runs of fill bytes and
// neighbouring markers cost one read.
class Window {
public:
    // head: the file's first bytes, already read.
    Window(int fd, std::uint64_t size, std::string_view head) noexcept
        : fd_{fd}, size_{size} {
        length_ = std::min<std::uint64_t>({head.size(), bytes_.size(), size});
        if (length_ > 0) std::memcpy(bytes_.data(), head.data(), static_cast<std::size_t>(length_));
    }

    std::uint64_t size() const noexcept { return size_; }
    int error() const noexcept { return error_; }

    // The byte at offset; nothing past the end or when the read fails.
    std::optional<unsigned char> at(std::uint64_t offset) {
        if (offset >= size_) return std::nullopt;
        if (offset < start_ || offset >= start_ + length_) {
            if (!fill(offset)) return std::nullopt;
        }
        return bytes_[static_cast<std::size_t>(offset - start_)];
    }

    // The big-endian 16-bit number at offset.
    std::optional<unsigned> u16(std::uint64_t offset) {
        const std::optional<unsigned char> high = at(offset);
        const std::optional<unsigned char> low = at(offset + 1);
        if (!high || !low) return std::nullopt;
        return static_cast<unsigned>(*high) << 8U | *low;
    }

private:
    bool fill(std::uint64_t offset) {
        // No more than the file holds, so that a whole read needs no second one to
        // meet the end.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes_.size(), size_ - offset));
        std::size_t got = 0;
        while (got < wanted) {
            const ssize_t count = ::pread(fd_, bytes_.data() + got, wanted - got,
                                          static_cast<off_t>(offset + got));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                error_ = errno;
                return false;
            }
            if (count == 0) break;
            got += static_cast<std::size_t>(count);
        }
        start_ = offset;
        length_ = got;
        return got > 0;
    }

    int fd_;
    std::uint64_t size_;
    std::array<unsigned char, jpeg_window_size> bytes_{};
    std::uint64_t start_ = 0;
    std::uint64_t length_ = 0;
    int error_ = 0;
};

bool starts_frame(unsigned marker) {
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
           marker != 0xCC;
}

bool stands_alone(unsigned marker) {
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// Entropy-coded data never holds FF D9; bytes after the end-of-image marker (padding
// some cameras add) are allowed up to the tail looked at.
constexpr std::uint64_t tail_looked_at = 1024;

bool ends_image(Window& window, std::uint64_t after) {
    const std::uint64_t size = window.size();
    const std::uint64_t from = size > tail_looked_at ? size - tail_looked_at : 0;
    // The whole tail in the window at once, rather than a read for each byte stepped back.
    if (size >= std::max(from, after) + 2) static_cast<void>(window.at(std::max(from, after)));
    for (std::uint64_t offset = size; offset >= std::max(from, after) + 2; --offset) {
        if (window.at(offset - 2) == 0xFF && window.at(offset - 1) == 0xD9) return true;
    }
    return false;
}

Jpeg_header failed(Window& window, Jpeg_header::Kind otherwise) {
    Jpeg_header header;
    header.kind = window.error() != 0 ? Jpeg_header::Kind::unreadable : otherwise;
    header.error = window.error();
    return header;
}

}  // namespace

Jpeg_header read_jpeg_header(int fd, std::uint64_t size, std::string_view head) {
    using Kind = Jpeg_header::Kind;
    Window window{fd, size, head};
    if (window.at(0) != 0xFF || window.at(1) != 0xD8) {
        return failed(window, size < 2 && size > 0 && window.at(0) == 0xFF ? Kind::truncated
                                                                          : Kind::not_jpeg);
    }
    std::uint64_t offset = 2;
    for (;;) {
        const std::optional<unsigned char> lead = window.at(offset);
        if (!lead) return failed(window, Kind::truncated);
        if (*lead != 0xFF) return failed(window, Kind::damaged);
        std::optional<unsigned char> marker = window.at(++offset);
        while (marker == 0xFF) marker = window.at(++offset);  // fill bytes
        if (!marker) return failed(window, Kind::truncated);
        ++offset;
        if (stands_alone(*marker)) continue;
        if (*marker == 0xD8 || *marker == 0xD9 || *marker == 0xDA || *marker == 0x00) {
            // A second start, the end or the scan before any frame header.
            return failed(window, Kind::damaged);
        }
        const std::optional<unsigned> length = window.u16(offset);
        if (!length) return failed(window, Kind::truncated);
        if (*length < 2) return failed(window, Kind::damaged);
        if (starts_frame(*marker)) {
            if (*length < 8) return failed(window, Kind::damaged);
            const std::optional<unsigned> height = window.u16(offset + 3);
            const std::optional<unsigned> width = window.u16(offset + 5);
            if (!height || !width) return failed(window, Kind::truncated);
            // A height of 0 is set later by a DNL marker, after the first scan.
            if (*height == 0 || *width == 0) return failed(window, Kind::damaged);
            if (!ends_image(window, offset + *length)) return failed(window, Kind::truncated);
            Jpeg_header header;
            header.kind = Kind::jpeg;
            header.width = *width;
            header.height = *height;
            return header;
        }
        offset += *length;
    }
}

}  // namespace velquist::native::engine
