/*
 * Turns the events of a run into lines of text, filling the templates in texts and passing each
 * line to output_. A pointer in the entry chooses the line: a null duplicate_of or match gives the
 * plain progress line. The text of the last count is kept between calls, and reference and source
 * lines share it.
 */
#include "native/engine/report.hpp"

#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

void Text_report::reference_directory(std::string_view directory) {
    output_.line(std::string{texts::scan_header}.append(directory));
}

void Text_report::reference_file(const Reference_file& file) {
    const std::string position = mirror::str(static_cast<long long>(file.position));
    if (file.duplicate_of != nullptr) {
        // The stem recorded earlier comes before this file's own; the rename line has them the
        // other way round, the file's own stem first.
        output_.line(mirror::format(texts::duplicate_line, {position, count_text(file.count),
                                                            *file.duplicate_of, file.stem}));
        return;
    }
    output_.line(mirror::format(texts::progress_line, {position, count_text(file.count), file.stem}));
}

void Text_report::reference_total(std::size_t digests) {
    output_.line(
        mirror::format(texts::filter_total, {mirror::str(static_cast<long long>(digests))}));
}

void Text_report::source_directory(std::string_view directory) {
    output_.line(std::string{texts::run_header}.append(directory));
}

void Text_report::source_file(const Source_file& file) {
    const std::string position = mirror::str(static_cast<long long>(file.position));
    if (file.match == nullptr) {
        output_.line(
            mirror::format(texts::progress_line, {position, count_text(file.count), file.stem}));
        return;
    }
    output_.line(mirror::format(texts::rename_line, {position, count_text(file.count), file.stem,
                                                     file.match->reference_stem}));
}

void Text_report::source_total(long long pairs) {
    output_.line(mirror::format(texts::rename_total, {mirror::str(pairs)}));
}

// Writes no line, so an error does not show in this text.
void Text_report::failure(const mirror::Host_error& /*error*/) noexcept {}

// A listing's count is the same on each of its lines: made once a listing.
const std::string& Text_report::count_text(std::size_t count) {
    // The empty text marks a cache not yet filled; without that test, a first count equal to the
    // initial count_ would return an empty string. Counts of 120, 120 and 80 are converted twice.
    // The reference returned shows the new text once another count is asked for.
    if (count != count_ || count_text_.empty()) {
        count_ = count;
        count_text_ = mirror::str(static_cast<long long>(count));
    }
    return count_text_;
}

}  // namespace velquist::native::engine
