// The gallery of a run: static HTML pages that show each pair the run copied, the
// destination image with its annotation's boxes drawn over it, in the order of the
// run's lines, after a summary of the run and of the pairs that need a look. It reads
// only the destination's annotations and the headers of its images; the pages refer
// to the images where they are, by relative URLs, and hold no script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/engine/descriptor.hpp"
#include "native/engine/report/annotation.hpp"
#include "native/engine/report/gallery_record.hpp"
#include "native/engine/report/jpeg_header.hpp"
#include "native/engine/stop.hpp"

namespace velquist::native::engine {

inline constexpr std::size_t cards_per_page = 250;
// The summary lists this many of each kind at most, then says how many more there are.
inline constexpr std::size_t summary_rows = 1000;
// Boxes drawn on one card at most; the rest are counted.
inline constexpr std::size_t boxes_per_card = 200;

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

// Reads pairs' destination files (an annotation up to annotation_size_limit, an image's
// header) and checks them against each other. Each directory is opened once, by its
// path, and its files are opened in it, never blocking on one that is not a regular file.
// A regular file opened, or why it was not.
struct Opened_file {
    Descriptor file{-1};
    std::uint64_t size = 0;
    std::string error;
};

class Pair_inspector {
public:
    Inspected_pair inspect(const Copied_pair& pair);

private:
    // The file at path, opened in its directory.
    Opened_file open(const std::string& path);

    struct Held {
        Descriptor directory;
        int error;  // of the directory's open, 0 when it is held
    };
    const Held& held(const std::string& directory);

    std::map<std::string, Held> held_;
    std::string buffer_;  // the annotation being read
    Annotation_parser parser_;
};

// Flags each pair whose destination files a later pair of the run replaced (two source
// images equal to the same reference): its card shows the later pair's files.
void mark_replaced_pairs(const std::vector<Copied_pair>& pairs,
                         std::vector<Inspected_pair>& inspected);

struct Gallery_page {
    std::string name;  // the file's name, beside the first page
    std::string html;
};

// The run as its gallery tells it.
struct Gallery_run {
    const Gallery_record& record;
    int exit_status;
    // The gallery's first page, as given, and the directory that relative paths start
    // from (write_gallery takes the working directory's for an empty one).
    std::string path;
    std::string cwd;
    // When not null and requested, write_gallery gives up at its next pair or page.
    const Stop_request* stop = nullptr;
    // Threads that read the destination's files, at least 1.
    unsigned threads = 1;
};

// The pages of the gallery, first page first, given what inspect_pair found for each of
// the record's pairs; each is handed to take as soon as it is made.
void make_gallery_pages(const Gallery_run& run, const std::vector<Inspected_pair>& inspected,
                        const std::function<void(const Gallery_page&)>& take);

// A page that could not be written: its path and the reason.
class Gallery_failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Inspects the record's pairs and writes the gallery's pages: each to a temporary file
// beside run.path, all renamed into place once all are written. Throws Gallery_failure
// when one cannot be, or when run.stop is requested, with every temporary removed.
void write_gallery(const Gallery_run& run);

// write_gallery, a failure told as one line on err. Never throws.
void write_gallery_or_tell(const Gallery_run& run, std::FILE* err) noexcept;

}  // namespace velquist::native::engine
