/*
 * Expands a pattern in one left-to-right pass, reporting Python's own errors as Host_error and
 * unsupported field kinds as std::invalid_argument; the other two helpers are independent
 * one-liners.
 */
#include "native/mirror/str.hpp"

#include "native/mirror/host_error.hpp"

#include <stdexcept>

namespace velquist::native::mirror {

std::string format(std::string_view pattern, std::initializer_list<std::string_view> fields) {
    std::string text;
    text.reserve(pattern.size() + 32);
    const auto* next_field = fields.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        // Pairs are taken from the left: "{{}}" gives "{}", but in "{}}" the field uses up the
        // first "}" and the second, left single, throws.
        const bool doubled = i + 1 < pattern.size() && pattern[i + 1] == c;
        if (c == '}') {
            if (!doubled) {
                throw Host_error("ValueError", "Single '}' encountered in format string");
            }
            text += '}';
            ++i;
        } else if (c == '{') {
            if (doubled) {
                text += '{';
                ++i;
            } else if (i + 1 == pattern.size()) {
                throw Host_error("ValueError", "Single '{' encountered in format string");
            } else if (pattern[i + 1] != '}') {
                // Numbered, named and formatted fields are not the printed texts' kind.
                throw std::invalid_argument("format: only automatic {} fields are supported");
            } else {
                // Too few fields throw; surplus ones are ignored.
                if (next_field == fields.end()) {
                    throw Host_error("IndexError", "tuple index out of range");
                }
                // The field's text is not rescanned, so braces inside it stay literal.
                text += *next_field++;
                ++i;
            }
        } else {
            text += c;
        }
    }
    return text;
}

std::string str(long long n) { return std::to_string(n); }

bool endswith(std::string_view s, std::string_view suffix) {
    // The size test comes first because a longer suffix would wrap the unsigned subtraction and
    // make substr throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace velquist::native::mirror
