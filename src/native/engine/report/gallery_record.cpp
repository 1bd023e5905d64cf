/*
 * Passes each event of a run on to the inner report and keeps beside it what a gallery needs
 * afterwards. A source entry's pair is built with its line, on whichever thread makes it, and
 * waits in a slot found by the entry's position. Printing the line moves the pair into the record
 * and hands it to the reader. Source lines have to be printed in the order of their positions,
 * since the printing side finds the slot by counting lines.
 */
#include "native/engine/report/gallery_record.hpp"

#include <utility>

#include "native/engine/report/gallery_reader.hpp"

namespace velquist::native::engine {

Copied_pairs& Copied_pairs::operator=(const Copied_pairs& other) {
    if (this == &other) return *this;
    // Built aside and moved in at the end, so that a copy that throws leaves this list as it was.
    std::vector<std::unique_ptr<Copied_pair>> copies;
    copies.reserve(other.size());
    for (const std::unique_ptr<Copied_pair>& pair : other.pairs_) {
        copies.push_back(std::make_unique<Copied_pair>(*pair));
    }
    pairs_ = std::move(copies);
    return *this;
}

void Recording_report::reference_directory(std::string_view directory) {
    inner_.reference_directory(directory);
}

std::string Recording_report::reference_line(const Reference_file& file) const {
    std::string line = inner_.reference_line(file);
    if (file.duplicate_of != nullptr) {
        // The line is kept as a key: reference_file gets only the text, and compares it to know
        // that this duplicate is the one printed.
        duplicate_ = Pending_duplicate{
            line, {std::string{file.directory}, *file.duplicate_of, std::string{file.stem}}};
    }
    return line;
}

void Recording_report::reference_file(std::string_view line) {
    inner_.reference_file(line);
    if (duplicate_ && duplicate_->line == line) {
        record_.duplicates.push_back(std::move(duplicate_->duplicate));
    }
    // Dropped whether it matched or not, so that it cannot be taken for a later line's.
    duplicate_.reset();
}

void Recording_report::reference_total(std::size_t digests) { inner_.reference_total(digests); }

void Recording_report::source_directory(std::string_view directory) {
    inner_.source_directory(directory);
    // start may give no reader; source_file then only records the pairs.
    if (!record_.reader) record_.reader = Gallery_reader::start(record_.card_place);
}

std::string Recording_report::source_line(const Source_file& file) const {
    // Sized once for all threads: a later resize would move slots that others are filling.
    std::call_once(slots_made_, [this, &file] { slots_.resize(file.count); });
    // Positions count from 1; one outside the listing makes at throw.
    std::unique_ptr<Copied_pair>& slot = slots_.at(file.position - 1);
    if (file.match == nullptr) {
        // Examined again and found unmatched this time.
        slot.reset();
    } else {
        slot = std::make_unique<Copied_pair>(Copied_pair{
            file.position, file.count, std::string{file.stem},
            std::string{file.match->reference_stem}, std::string{file.match->image},
            std::string{file.match->annotation}});
    }
    return inner_.source_line(file);
}

void Recording_report::source_file(std::string_view line) {
    inner_.source_file(line);
    // Entries without a pair count too: if the second matched nothing, the third line still takes
    // slots_[2].
    const std::size_t position = ++record_.source_entries;
    if (position <= slots_.size() && slots_[position - 1]) {
        // Only the pointer moves, so the address given to the reader stays good.
        record_.pairs.adopt(std::move(slots_[position - 1]));
        if (record_.reader) record_.reader->read(record_.pairs.back());
    }
}

void Recording_report::source_total(long long pairs) {
    inner_.source_total(pairs);
    record_.source_total_told = true;
}

void Recording_report::failure(const mirror::Host_error& error) noexcept {
    inner_.failure(error);
    try {
        record_.failure = error.last_line();
    } catch (...) {
        // Out of memory: the gallery tells the run failed without its line.
        record_.failure.emplace();
    }
}

}  // namespace velquist::native::engine
