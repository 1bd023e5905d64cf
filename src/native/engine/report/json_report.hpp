// The job's report as JSON Lines: one object a line, in the order of the text lines,
// each naming its kind in "event". Names and paths are bytes: a string that is not
// valid UTF-8 is written with U+FFFD for each bad byte and comes with a second field,
// its name + "_base64", that holds the exact bytes.
#pragma once

#include <memory>
#include <string>

#include "native/engine/report/output.hpp"
#include "native/engine/report/report.hpp"

namespace velquist::native::engine {

class Json_report final : public Report {
public:
    // output must outlive the report.
    explicit Json_report(Output& output);
    ~Json_report() override;

    void reference_directory(std::string_view directory) override;
    [[nodiscard]] std::string reference_line(const Reference_file& file) const override;
    void reference_total(std::size_t digests) override;
    void source_directory(std::string_view directory) override;
    [[nodiscard]] std::string source_line(const Source_file& file) const override;
    void source_total(long long pairs) override;
    // The error object, as the stream's last line.
    void failure(const mirror::Host_error& error) noexcept override;

private:
    // One object of each kind, made once; a file's are the line-making thread's own.
    struct Events;

    std::unique_ptr<Events> events_;
};

}  // namespace velquist::native::engine
