// What a run tells that its gallery shows: the pairs it copied, in the order of their
// lines, the duplicate references it warned of, and how it ended. A Recording_report
// stands in front of the run's own report, passes every event on unchanged and keeps
// what was printed.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/engine/report/report.hpp"

namespace velquist::native::engine {

struct Copied_pair {
    std::size_t position = 0;  // the line's, from 1
    std::size_t count = 0;     // entries in the source listing
    std::string source_stem;
    std::string reference_stem;
    std::string image;       // the destination image's path
    std::string annotation;  // the destination annotation's path
};

// The pairs copied, in the order of their lines, each in a block of its own: a pair stays
// where it is as later ones are added, so that the reader can read it while they are,
// and the run's thread keeps the block the worker made, neither moved nor freed.
class Copied_pairs {
public:
    Copied_pairs() = default;
    Copied_pairs(const Copied_pairs& other) { *this = other; }
    Copied_pairs& operator=(const Copied_pairs& other);
    Copied_pairs(Copied_pairs&&) noexcept = default;
    Copied_pairs& operator=(Copied_pairs&&) noexcept = default;
    ~Copied_pairs() = default;

    std::size_t size() const noexcept { return pairs_.size(); }
    bool empty() const noexcept { return pairs_.empty(); }
    Copied_pair& operator[](std::size_t index) { return *pairs_[index]; }
    const Copied_pair& operator[](std::size_t index) const { return *pairs_[index]; }
    const Copied_pair& back() const { return *pairs_.back(); }
    void push_back(Copied_pair pair) { adopt(std::make_unique<Copied_pair>(std::move(pair))); }
    // pair, not null, added as it is.
    void adopt(std::unique_ptr<Copied_pair> pair) { pairs_.push_back(std::move(pair)); }

private:
    std::vector<std::unique_ptr<Copied_pair>> pairs_;
};

struct Duplicate_reference {
    std::string directory;
    std::string first_stem;  // the stem the digest was recorded with
    std::string stem;
};

// Where the links of the gallery's cards start from, both absolute: the directory of its
// pages, and the one that the run's relative paths start from.
struct Card_place {
    std::string directory;
    std::string cwd;

    bool operator==(const Card_place& other) const {
        return directory == other.directory && cwd == other.cwd;
    }
};

class Gallery_reader;

struct Gallery_record {
    Copied_pairs pairs;
    // Where the pairs are read as the run goes on, when they are; see gallery_reader.hpp.
    std::shared_ptr<Gallery_reader> reader;
    // Where the gallery's cards link from, when told before the run: the reader then
    // makes each pair's card too.
    std::optional<Card_place> card_place;
    std::vector<Duplicate_reference> duplicates;
    std::size_t source_entries = 0;  // lines printed for source entries
    bool source_total_told = false;  // the run got to its total of pairs
    // The last line of the failure that ended the run, when one did.
    std::optional<std::string> failure;
};

class Recording_report final : public Report {
public:
    // inner prints through output; inner and record must outlive this report.
    Recording_report(Output& output, Report& inner, Gallery_record& record) noexcept
        : Report{output}, inner_{inner}, record_{record} {}

    void reference_directory(std::string_view directory) override;
    [[nodiscard]] std::string reference_line(const Reference_file& file) const override;
    void reference_file(std::string_view line) override;
    void reference_total(std::size_t digests) override;
    // Starts the record's reader.
    void source_directory(std::string_view directory) override;
    // Called ahead of the entry's turn, on any thread: a matched entry's pair is kept
    // in the entry's slot until its line is printed.
    [[nodiscard]] std::string source_line(const Source_file& file) const override;
    // The entry's pair, if it has one, recorded and handed to the record's reader.
    void source_file(std::string_view line) override;
    void source_total(long long pairs) override;
    void failure(const mirror::Host_error& error) noexcept override;

private:
    struct Pending_duplicate {
        std::string line;
        Duplicate_reference duplicate;
    };

    Report& inner_;
    Gallery_record& record_;
    // A duplicate's line is made by the thread that prints it, right before it prints it.
    mutable std::optional<Pending_duplicate> duplicate_;
    // One slot for each source entry, made at the first source line: the pair of the
    // entry's last examination, empty when it matched nothing. An entry is examined by
    // one thread at a time, and handed on to the thread that prints it through the
    // pipeline's own synchronisation, so the slots need no lock of their own.
    mutable std::once_flag slots_made_;
    mutable std::vector<std::unique_ptr<Copied_pair>> slots_;
};

}  // namespace velquist::native::engine
