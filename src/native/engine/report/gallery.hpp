// The gallery of a run: static HTML pages that show each pair the run copied, the
// destination image with its annotation's boxes drawn over it, in the order of the
// run's lines, after a summary of the run and of the pairs that need a look. It reads
// only the destination's annotations and the headers of its images; the pages refer
// to the images where they are, by relative URLs, and hold no script.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/engine/report/gallery_record.hpp"
#include "native/engine/report/pair_review.hpp"
#include "native/engine/base/stop.hpp"

namespace velquist::native::engine {

inline constexpr std::size_t cards_per_page = 250;
// The summary lists this many of each kind at most, then says how many more there are.
inline constexpr std::size_t summary_rows = 1000;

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

// Where the cards of the gallery whose first page is at path link from; an empty cwd is
// the working directory.
Card_place gallery_card_place(const std::string& path, const std::string& cwd = {});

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
