// Failures as the module reports them. The module's failures are interpreter
// exceptions; the native engine reports each one with the last line the
// interpreter's traceback would end with, for example
//   IOError: [Errno 2] No such file or directory: 'src/Annotations/000001.xml'
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace velquist::native::mirror {

class Host_error : public std::exception {
public:
    // type: the exception's name as the traceback prints it ("IOError", "OSError",
    // "ValueError", "shutil.Error", ...); message: str() of the exception; paths: the
    // files it is about, as the message names them.
    Host_error(std::string type, std::string message, int error_number = 0,
               std::vector<std::string> paths = {});

    const std::string& type() const { return type_; }
    const std::string& message() const { return message_; }
    // errno of an EnvironmentError (OSError, IOError), 0 for every other failure.
    int error_number() const { return error_number_; }
    const std::vector<std::string>& paths() const { return paths_; }
    // "type: message", the traceback's last line.
    std::string last_line() const;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string type_;
    std::string message_;
    int error_number_;
    std::vector<std::string> paths_;
};

// repr() of a Python 2.7 byte string: single quotes unless the text holds a single
// quote and no double quote; \\, the quote, \t \n \r and other bytes outside
// 0x20..0x7e escaped as \xNN in lower-case hex.
std::string str_repr(std::string_view bytes);

// EnvironmentError(error, strerror(error), filename) of the given type
// ("OSError" or "IOError"): "[Errno N] <strerror>: <str_repr(filename)>".
Host_error environment_error(const char* type, int error, std::string_view filename);
// The same without a file name: "[Errno N] <strerror>".
Host_error environment_error(const char* type, int error);

}  // namespace velquist::native::mirror
