// What the job tells as it goes, one event where the module prints a line: the text
// report prints the module's lines, the JSON report one JSON object a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "native/engine/report/output.hpp"
#include "native/mirror/host_error.hpp"

namespace velquist::native::engine {

// One file of a reference directory, hashed. position counts from 1.
struct Reference_file {
    std::string_view directory;  // as given on the command line
    std::size_t position;
    std::size_t count;
    std::string_view name;
    std::string_view stem;
    std::string_view digest;  // hexadecimal MD5
    // The stem the digest was recorded with first, when it was; null for a new digest.
    const std::string* duplicate_of;
};

// Where a matched source entry's pair goes.
struct Source_match {
    std::string_view reference_stem;
    std::string_view image;       // the destination image's path
    std::string_view annotation;  // the destination annotation's path
};

// One entry of the source images, matched. position counts from 1.
struct Source_file {
    std::size_t position;
    std::size_t count;
    std::string_view name;
    std::string_view stem;
    // Empty when the entry's size ruled out every reference before it was read.
    std::string_view digest;
    const Source_match* match;  // null when nothing matched
};

class Report {
public:
    // output must outlive the report.
    explicit Report(Output& output) noexcept : output_{output} {}
    Report(const Report&) = delete;
    Report& operator=(const Report&) = delete;
    virtual ~Report() = default;

    virtual void reference_directory(std::string_view directory) = 0;
    // A reference file's line, made as source_line makes a source entry's.
    [[nodiscard]] virtual std::string reference_line(const Reference_file& file) const = 0;
    // Prints, at the file's turn, the line that reference_line made for it.
    virtual void reference_file(std::string_view line) { output_.line(line); }
    // After both reference directories: the number of distinct digests recorded.
    virtual void reference_total(std::size_t digests) = 0;
    virtual void source_directory(std::string_view directory) = 0;
    // A source entry's line, made by the thread that matches the entry, mostly a
    // worker ahead of the entry's turn: it reads nothing that the report changes.
    [[nodiscard]] virtual std::string source_line(const Source_file& file) const = 0;
    // Prints, at the entry's turn, the line that source_line made for it.
    virtual void source_file(std::string_view line) { output_.line(line); }
    // The number of pairs copied.
    virtual void source_total(long long pairs) = 0;
    // The failure that ends the job, told before the output is flushed for the last
    // time. Never throws: the failure may be this very output's.
    virtual void failure(const mirror::Host_error& error) noexcept = 0;

protected:
    Output& output() const noexcept { return output_; }

private:
    Output& output_;
};

// The module's lines, byte for byte. Its failure line goes to standard error, which
// the job writes itself.
class Text_report final : public Report {
public:
    using Report::Report;

    void reference_directory(std::string_view directory) override;
    [[nodiscard]] std::string reference_line(const Reference_file& file) const override;
    void reference_total(std::size_t digests) override;
    void source_directory(std::string_view directory) override;
    [[nodiscard]] std::string source_line(const Source_file& file) const override;
    void source_total(long long pairs) override;
    void failure(const mirror::Host_error& error) noexcept override;
};

}  // namespace velquist::native::engine
