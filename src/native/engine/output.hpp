// The job's standard output: lines gathered in a large buffer and written in big
// blocks, with a failing write reported as the interpreter reports it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace velquist::native::engine {

class Output {
public:
    explicit Output(std::FILE* stream) noexcept;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Adds text and "\n". Throws IOError with the errno when a block cannot be written.
    void line(std::string_view text);
    // Writes out everything gathered and flushes the stream; throws as line does.
    void flush();

private:
    void write_block();

    std::FILE* stream_;
    std::string pending_;
};

}  // namespace velquist::native::engine
