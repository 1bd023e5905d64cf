// The size of a JPEG image, read from its frame header: the markers are walked by
// their lengths, from the start of the file to the first start-of-frame, and the file's
// tail is looked at for the end-of-image marker. The image data is never read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velquist::native::engine {

struct Jpeg_header {
    enum class Kind {
        jpeg,       // width and height hold the frame's size
        not_jpeg,   // no start-of-image marker
        truncated,  // the file ends before its frame header or its end-of-image marker
        damaged,    // the markers do not lead to a frame header of a known size
        unreadable  // a read failed; error holds its errno
    };
    Kind kind = Kind::not_jpeg;
    unsigned width = 0;
    unsigned height = 0;
    int error = 0;
};

// The header read through a window of this many bytes at a time.
inline constexpr std::size_t jpeg_window_size = 4096;

// The header of the file of size bytes open at fd, read with pread; head holds the
// file's first bytes when the caller has read them already.
Jpeg_header read_jpeg_header(int fd, std::uint64_t size,
                             std::string_view head = {});

}  // namespace velquist::native::engine
