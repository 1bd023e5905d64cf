// The job's report as JSON Lines: one object a line, in the order of the text lines,
// each naming its kind in "event". Names and paths are bytes: a string that is not
// valid UTF-8 is written with U+FFFD for each bad byte and comes with a second field,
// its name + "_base64", that holds the exact bytes.
#pragma once

#include <memory>

#include "native/engine/output.hpp"
#include "native/engine/report.hpp"

namespace velquist::native::engine {

class Json_report final : public Report {
public:
    // output must outlive the report.
    explicit Json_report(Output& output);
    ~Json_report() override;

    void reference_directory(std::string_view directory) override;
    void reference_file(const Reference_file& file) override;
    void reference_total(std::size_t digests) override;
    void source_directory(std::string_view directory) override;
    void source_file(const Source_file& file) override;
    void source_total(long long pairs) override;
    // The error object, as the stream's last line.
    void failure(const mirror::Host_error& error) noexcept override;

private:
    // One object of each kind, made once.
    struct Events;

    Output& output_;
    std::unique_ptr<Events> events_;
};

}  // namespace velquist::native::engine
