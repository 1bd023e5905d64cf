// Untrusted bytes made safe for the gallery's pages: as HTML text, and as a relative
// URL whose every byte outside the unreserved set is percent-encoded.
#pragma once

#include <string>
#include <string_view>

namespace velquist::native::engine {

// bytes as HTML text: & < > " ' as character references; a byte that is not part of
// valid UTF-8, or is a control character, as the visible escape \xNN in a
// <span class="raw">, so that a name can be told apart from its neighbours.
std::string html_text(std::string_view bytes);

// The same appended to text.
void append_html_text(std::string& text, std::string_view bytes);

// path with every byte but A-Z a-z 0-9 - . _ ~ and / percent-encoded, so that the
// browser asks for exactly these bytes.
std::string url_path(std::string_view path);

// The same appended to url.
void append_url_path(std::string& url, std::string_view path);

// path made absolute against cwd (itself absolute), with ".", "" and ".." parts
// resolved by name as a browser resolves a URL's path.
std::string absolute_path(std::string_view path, std::string_view cwd);

// The relative path from the directory from to the file to, both absolute_path's.
std::string relative_path(std::string_view from, std::string_view to);

}  // namespace velquist::native::engine
