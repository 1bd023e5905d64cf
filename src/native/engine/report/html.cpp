/*
 * Turns arbitrary bytes into HTML text and URL paths, and resolves paths by their names alone,
 * without asking the file system. The append functions do the encoding; the forms that return a
 * string reserve room and call them. HTML text is copied in runs of plain ASCII, stopping at each
 * byte that needs a reference, an escape or a UTF-8 check. The two path functions share one
 * splitter, so they agree on what counts as a part.
 */
#include "native/engine/report/html.hpp"

#include <cstddef>
#include <vector>

namespace velquist::native::engine {

namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The length of the valid UTF-8 sequence at the start of bytes; 0 when there is none.
std::size_t utf8_length(std::string_view bytes) {
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // bytes must not be empty: the lead is read before any length is checked.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    // The range allowed for the second byte, narrowed below for the leads where the full range
    // would let in overlong forms, surrogates or values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80 to E0 9F would start values below U+0800, which fit in two bytes.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        // F4 90 would already start U+110000, past the last code point.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Checked before the later bytes are read, so a sequence cut off at the end counts as invalid.
    if (bytes.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// The parts are views into path's bytes, which must outlive them. "/a//b/./../c" gives a and c:
// the empty and "." parts are skipped, and ".." takes b away.
std::vector<std::string_view> parts(std::string_view path) {
    std::vector<std::string_view> kept;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." with nothing before it is dropped, so a path cannot climb above the root.
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(part);
    }
    return kept;
}

}  // namespace

std::string html_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_html_text(text, bytes);
    return text;
}

void append_html_text(std::string& text, std::string_view bytes) {
    while (!bytes.empty()) {
        // Printable ASCII that needs no reference, appended as a run.
        std::size_t plain = 0;
        while (plain < bytes.size()) {
            const auto c = static_cast<unsigned char>(bytes[plain]);
            if (c < 0x20 || c >= 0x7F || c == '&' || c == '<' || c == '>' || c == '"' ||
                c == '\'') {
                break;
            }
            ++plain;
        }
        text.append(bytes.substr(0, plain));
        bytes.remove_prefix(plain);
        if (bytes.empty()) break;
        const auto byte = static_cast<unsigned char>(bytes.front());
        const std::size_t length = utf8_length(bytes);
        // An invalid sequence is escaped one byte at a time, and the check starts afresh at the
        // next: C3 41 gives \xC3 and then a plain A. Tabs and newlines are escaped as well.
        if (length == 0 || byte < 0x20 || byte == 0x7F) {
            text += "<span class=\"raw\">\\x";
            text += hex_digits[byte >> 4U];
            text += hex_digits[byte & 0xFU];
            text += "</span>";
            bytes.remove_prefix(1);
            continue;
        }
        switch (byte) {
            case '&': text += "&amp;"; break;
            case '<': text += "&lt;"; break;
            case '>': text += "&gt;"; break;
            case '"': text += "&quot;"; break;
            case '\'': text += "&#39;"; break;
            // Only sequences of two bytes or more get here; other printable ASCII went with the
            // run above.
            default: text.append(bytes.substr(0, length)); break;
        }
        bytes.remove_prefix(length);
    }
}

std::string url_path(std::string_view path) {
    std::string url;
    url.reserve(path.size());
    append_url_path(url, path);
    return url;
}

void append_url_path(std::string& url, std::string_view path) {
    for (const char c : path) {
        // Unsigned, so that the shift gives an index from 0 to 15: the byte C3 becomes %C3, where
        // a negative char would index outside the digits.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~' || byte == '/';
        if (unreserved) {
            url += c;
        } else {
            url += '%';
            url += hex_digits[byte >> 4U];
            url += hex_digits[byte & 0xFU];
        }
    }
}

std::string absolute_path(std::string_view path, std::string_view cwd) {
    std::string whole;
    // An empty path resolves to cwd itself.
    if (path.empty() || path.front() != '/') {
        whole.assign(cwd).append("/");
    }
    whole.append(path);
    std::string resolved;
    for (const std::string_view part : parts(whole)) {
        resolved.append("/").append(part);
    }
    return resolved.empty() ? "/" : resolved;
}

std::string relative_path(std::string_view from, std::string_view to) {
    const std::vector<std::string_view> base = parts(from);
    const std::vector<std::string_view> target = parts(to);
    // From /a/b to /a/c/d.jpg one part is shared: b gives one "../", and the rest gives
    // "../c/d.jpg".
    std::size_t common = 0;
    // The last part of to is the file's name: it is never a directory to share.
    while (common < base.size() && common + 1 < target.size() && base[common] == target[common]) {
        ++common;
    }
    std::string relative;
    for (std::size_t i = common; i < base.size(); ++i) relative += "../";
    for (std::size_t i = common; i < target.size(); ++i) {
        relative.append(target[i]);
        if (i + 1 < target.size()) relative += '/';
    }
    return relative;
}

}  // namespace velquist::native::engine
