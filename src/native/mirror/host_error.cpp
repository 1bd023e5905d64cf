/*
 * Builds the exception values that the mirror code throws, and the quoting their messages use.
 * Both environment_error overloads compose the text from the errno prefix; the one given a
 * filename quotes it into the message through str_repr and also keeps the raw bytes in paths, so a
 * caller need not parse the message to get the name back.
 */
#include "native/mirror/host_error.hpp"

#include <cstdio>
#include <cstring>
#include <utility>

namespace velquist::native::mirror {

namespace {

// The C locale's text whatever locale the process runs in, as the interpreter, which
// never sets LC_MESSAGES, reports it; and safe to call from the engine's workers.
std::string error_text(int error) {
    // A number it has no text for yields null, from which a std::string must not be built; hence
    // the fallback, which needs only the number.
    const char* description = ::strerrordesc_np(error);
    if (description == nullptr) {
        return "Unknown error " + std::to_string(error);
    }
    return description;
}

std::string errno_prefix(int error) {
    return "[Errno " + std::to_string(error) + "] " + error_text(error);
}

}  // namespace

Host_error::Host_error(std::string type, std::string message, int error_number,
                       std::vector<std::string> paths)
    : type_(std::move(type)),
      message_(std::move(message)),
      error_number_(error_number),
      paths_(std::move(paths)) {}

std::string Host_error::last_line() const {
    // The traceback prints an exception whose str() is empty by its type alone.
    if (message_.empty()) {
        return type_;
    }
    return type_ + ": " + message_;
}

std::string str_repr(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    // The bytes a'b are wrapped in double quotes and need no escape, while a'b"c stays in single
    // quotes and its inner single quote gets a backslash.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string text;
    text.reserve(bytes.size() + 2);
    text += quote;
    for (const char c : bytes) {
        // Where char is signed, 0xe9 would be negative and widen to 0xffffffe9 when formatted;
        // going through unsigned char gives \xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            text += '\\';
            text += c;
        } else if (c == '\t') {
            text += "\\t";
        } else if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            text += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Room for the four characters of an escape and the terminating null.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(byte));
            text += escape;
        } else {
            text += c;
        }
    }
    text += quote;
    return text;
}

Host_error environment_error(const char* type, int error, std::string_view filename) {
    return Host_error(type, errno_prefix(error) + ": " + str_repr(filename), error,
                      {std::string{filename}});
}

Host_error environment_error(const char* type, int error) {
    return Host_error(type, errno_prefix(error), error);
}

}  // namespace velquist::native::mirror
