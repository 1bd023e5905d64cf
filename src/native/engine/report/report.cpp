/*
 * Builds the text form of the job's progress from the templates in texts. Directory headers and
 * totals are printed at once through output(), while reference_line and source_line only return a
 * string made from their argument, so a line can be made on another thread and printed later by
 * the base class.
 */
#include "native/engine/report/report.hpp"

#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

void Text_report::reference_directory(std::string_view directory) {
    output().line(std::string{texts::scan_header}.append(directory));
}

std::string Text_report::reference_line(const Reference_file& file) const {
    const std::string position = mirror::str(static_cast<long long>(file.position));
    const std::string count = mirror::str(static_cast<long long>(file.count));
    // The earlier stem goes before this file's own, the reverse of source_line, where the entry's
    // stem comes first.
    if (file.duplicate_of != nullptr) {
        return mirror::format(texts::duplicate_line,
                              {position, count, *file.duplicate_of, file.stem});
    }
    return mirror::format(texts::progress_line, {position, count, file.stem});
}

void Text_report::reference_total(std::size_t digests) {
    output().line(
        mirror::format(texts::filter_total, {mirror::str(static_cast<long long>(digests))}));
}

void Text_report::source_directory(std::string_view directory) {
    output().line(std::string{texts::run_header}.append(directory));
}

std::string Text_report::source_line(const Source_file& file) const {
    const std::string position = mirror::str(static_cast<long long>(file.position));
    const std::string count = mirror::str(static_cast<long long>(file.count));
    // An unmatched entry still gets a line, from the same template as a reference file with a new
    // digest.
    if (file.match == nullptr) {
        return mirror::format(texts::progress_line, {position, count, file.stem});
    }
    return mirror::format(texts::rename_line,
                          {position, count, file.stem, file.match->reference_stem});
}

void Text_report::source_total(long long pairs) {
    output().line(mirror::format(texts::rename_total, {mirror::str(pairs)}));
}

void Text_report::failure(const mirror::Host_error& /*error*/) noexcept {}

}  // namespace velquist::native::engine
