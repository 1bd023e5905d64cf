// The job's standard output, written as the interpreter's print statement writes to
// sys.stdout: the text and then "\n", each by one fwrite on the stream, a failing one
// reported at once as IOError with its errno. The stream's own buffering (full with
// the stream's default buffer, by lines on a terminal, none under PYTHONUNBUFFERED) is
// then what decides when bytes reach the descriptor, and so at which line a write
// fails, as it decides for the module.
#pragma once

#include <cstdio>
#include <string_view>

namespace velquist::native::engine {

class Output {
public:
    explicit Output(std::FILE* stream) noexcept;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Prints text and "\n". Throws IOError with the errno when the stream fails to
    // write either; the bytes the stream held then are gone, as they are for the module.
    void line(std::string_view text);
    // Writes out what the stream holds; throws as line does.
    void flush();
    // Whether a write or a flush has failed: what is written after that cannot reach
    // the descriptor either.
    bool failed() const noexcept { return failed_; }

private:
    // Throws IOError with the error; failed() from then on.
    [[noreturn]] void fail_write(int error);

    std::FILE* stream_;
    bool failed_ = false;
};

}  // namespace velquist::native::engine
