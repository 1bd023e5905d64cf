// What the gallery reads of a pair the run copied: its destination annotation and the
// header of its destination image, checked against each other and against the pairs
// after it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/report/annotation.hpp"
#include "native/engine/report/gallery_record.hpp"
#include "native/engine/report/jpeg_header.hpp"

namespace velquist::native::engine {

// What the gallery found in a pair's destination files.
struct Inspected_pair {
    Annotation annotation;
    // Why the annotation could not be read; empty when it was.
    std::string annotation_unreadable;
    Jpeg_header image;
    // Why the image could not be opened; empty when it was.
    std::string image_unreadable;
    // What needs a look, one phrase each; empty when nothing does.
    std::vector<std::string> problems;
};

// A regular file opened, and how much of its start is read, or why it was not.
struct Opened_file {
    Descriptor file{-1};
    std::uint64_t size = 0;
    std::uint64_t read = 0;  // bytes at the start of the inspector's buffer
    std::string error;
    bool short_of_descriptors = false;  // the open failed with EMFILE or ENFILE
};

// Bytes of an annotation read at once, before its size is asked for.
inline constexpr std::size_t first_annotation_read = std::size_t{64} * 1024;

// Reads pairs' destination files (an annotation up to annotation_size_limit, an image's
// header) and checks them against each other. Each directory is opened once, by its
// path, and its files are opened in it, never blocking on one that is not a regular file.
// One inspector serves one thread.
class Pair_inspector {
public:
    Inspected_pair inspect(const Copied_pair& pair);

    // Whether the last inspect could not open a file or directory for want of a
    // descriptor: what it found then tells of the process, not of the files.
    bool short_of_descriptors() const noexcept { return short_of_descriptors_; }

private:
    // The file at path, opened in its directory, and up to head bytes of it read into
    // buffer_ (more when buffer_ is larger).
    Opened_file open(const std::string& path, std::size_t head);

    struct Held {
        Descriptor directory;
        int error;  // of the directory's open, 0 when it is held
    };
    const Held& held(const std::string& directory);

    std::map<std::string, Held> held_;
    Held unheld_{Descriptor{-1}, 0};  // a directory that could not be opened just now
    bool short_of_descriptors_ = false;
    std::string buffer_;  // the annotation or the image's head being read
    Annotation_parser parser_;
};

// The run's pairs by the destination files they copied to, taken in their order as they
// come: which pairs a later pair copied over (two source images equal to the same
// reference). It keeps views of the pairs' paths: the pairs must stay where they are.
class Later_pairs {
public:
    // The next pair of the run: pairs[added()].
    void add(const Copied_pair& pair);
    std::size_t added() const noexcept { return added_; }
    // The pairs so far whose image or annotation a later pair copied to, in order.
    std::vector<std::size_t> replaced() const;
    // The last pair so far that copied to path, which one of them did.
    std::size_t last_at(std::string_view path) const { return last_.at(path); }

private:
    std::unordered_map<std::string_view, std::size_t> last_;
    std::vector<std::size_t> replaced_;  // in order, some more than once
    std::size_t added_ = 0;
};

// Flags each pair whose image a later pair replaced, given later of all the pairs: its
// card shows the later pair's files.
void mark_replaced_pairs(const Copied_pairs& pairs, const Later_pairs& later,
                         std::vector<Inspected_pair>& inspected);

// The size the boxes are drawn against: the image's own, else the annotation's.
struct Frame {
    unsigned width = 0;
    unsigned height = 0;
};

// The frame of the pair's image, when its header or its annotation tells it.
std::optional<Frame> frame_of(const Inspected_pair& pair);

}  // namespace velquist::native::engine
