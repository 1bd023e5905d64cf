/*
 * Makes the HTML of one card and the small pieces of text that the gallery's summary shares with
 * it. Card_maker::card writes the image with its URL relative to the pages, then the boxes as
 * percentages of the frame so that they scale with the image, then the pair's names and problems.
 * Output is appended to the caller's string, so cards can be built straight into a page. A maker
 * carries the last image directory's URL from one card to the next, which ties it to one place and
 * one thread at a time.
 */
#include "native/engine/report/gallery_card.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "native/engine/report/html.hpp"

namespace velquist::native::engine {

namespace {

// A percentage of the frame, to three decimals, kept near it so that a wild box stays
// drawable.
void append_percent(std::string& html, double value, unsigned whole) {
    // An offset of 50 in a frame 200 wide gives 25.000; an offset of -40 would give -20 and is
    // held at -5.
    const double share = std::clamp(value / whole * 100.0, -5.0, 105.0);
    char digits[32];
    // to_chars ignores the locale, so the decimal separator is the point that CSS requires. After
    // clamping, the longest result is 105.000, well within the buffer.
    const auto end = std::to_chars(std::begin(digits), std::end(digits), share,
                                   std::chars_format::fixed, 3)
                         .ptr;
    html.append(digits, end);
    html += '%';
}

// An object without a name gets the same words here as in the summary's class table.
void append_name(std::string& html, const std::string& name) {
    if (name.empty()) {
        html += "(no name)";
    } else {
        append_html_text(html, name);
    }
}

}  // namespace

void append_number(std::string& html, std::size_t value) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
    html.append(digits, end);
}

// Only the stems are escaped; the three other pieces are inserted as markup and must be fit for
// that. The summary's pieces show a pair as "12/40 a → b".
void append_pair_names(std::string& html, const Copied_pair& pair, std::string_view before_source,
                       std::string_view between, std::string_view after) {
    append_number(html, pair.position);
    html += '/';
    append_number(html, pair.count);
    html += before_source;
    append_html_text(html, pair.source_stem);
    html += between;
    append_html_text(html, pair.reference_stem);
    html += after;
}

void Card_maker::append_image_url(std::string& html, const std::string& image) {
    // The directory with its slash: "/" and "" are not the same.
    const std::size_t slash = image.rfind('/');
    // For out/img/a.jpg the last slash is at 7, so the directory is "out/img/" and the name
    // "a.jpg". Without a slash the directory is empty and the whole path is the name.
    const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
    const std::string_view directory = std::string_view{image}.substr(0, name_start);
    const std::string_view name = std::string_view{image}.substr(name_start);
    // A name that is a file's (not empty, "." or "..") is the last part of the relative
    // path whatever it is, after what its directory gives.
    const bool plain_name = !name.empty() && name != "." && name != "..";
    // place_ is fixed for the maker, so the same directory text leads to the same prefix and the
    // path work can be skipped. have_last_ tells an empty remembered directory from none
    // remembered.
    if (plain_name && have_last_ && directory == last_directory_) {
        html += last_prefix_;
        append_url_path(html, name);
        return;
    }
    const std::string relative =
        relative_path(place_.directory, absolute_path(image, place_.cwd));
    const std::string url = url_path(relative);
    html += url;
    // The prefix is kept only if the relative path really ends in the name, as cutting the name
    // off would otherwise take the wrong part.
    if (plain_name && relative.size() >= name.size() &&
        std::string_view{relative}.substr(relative.size() - name.size()) == name) {
        last_directory_.assign(directory);
        // Cut by the encoded name's length, not the plain one: "a b.jpg" has 7 characters but
        // takes 9 as "a%20b.jpg".
        last_prefix_ = url.substr(0, url.size() - url_path(name).size());
        have_last_ = true;
    }
}

void Card_maker::card(std::string& html, const Copied_pair& pair, const Inspected_pair& seen) {
    html += "<article class=\"card";
    if (!seen.problems.empty()) html += " flagged";
    html += "\" id=\"p";
    append_number(html, pair.position);
    html += "\">\n<div class=\"pic\"><img src=\"";
    append_image_url(html, pair.image);
    html += "\" loading=\"lazy\" decoding=\"async\" alt=\"\"";
    // Without a frame there is nothing to take percentages of, so the image gets no size and its
    // boxes are neither drawn nor counted.
    const std::optional<Frame> frame = frame_of(seen);
    if (frame) {
        // Room kept for the image before it loads.
        html += " width=\"";
        append_number(html, frame->width);
        html += "\" height=\"";
        append_number(html, frame->height);
        html += '"';
    }
    html += '>';
    std::size_t drawn = 0;
    std::size_t boxed = 0;
    for (const Annotated_object& object : seen.annotation.objects) {
        if (!object.box || !frame) continue;
        ++boxed;
        // Goes on instead of leaving the loop, so that boxed counts the rest: 230 boxes give 200
        // drawn and a line telling of 30 more.
        if (drawn == boxes_per_card) continue;
        ++drawn;
        const Box& box = *object.box;
        // Pascal VOC boxes count pixels from 1, both ends included.
        html += "<span class=\"box";
        if (object.difficult) html += " difficult";
        if (object.truncated) html += " truncated";
        html += "\" style=\"left:";
        // Counting from 1, an xmin of 51 has 50 pixels to its left, which is 25.000% of a frame
        // 200 wide.
        append_percent(html, box.xmin - 1, frame->width);
        html += ";top:";
        append_percent(html, box.ymin - 1, frame->height);
        html += ";width:";
        // Both ends belong to the box, hence the added 1: from 51 to 150 is 100 pixels, 50.000% of
        // 200.
        append_percent(html, box.xmax - box.xmin + 1, frame->width);
        html += ";height:";
        append_percent(html, box.ymax - box.ymin + 1, frame->height);
        html += "\"><span class=\"label\">";
        append_name(html, object.name);
        if (object.difficult) html += " \u00b7 difficult";
        if (object.truncated) html += " \u00b7 truncated";
        html += "</span></span>";
    }
    html += "</div>\n<p class=\"line\">line ";
    append_pair_names(html, pair, "</p>\n<p class=\"names\"><span class=\"source\" title=\"source stem\">",
                      "</span> \u2192 <span class=\"reference\" title=\"reference stem\">",
                      "</span></p>\n");
    if (boxed > drawn) {
        html += "<p>";
        append_number(html, boxed - drawn);
        html += " more boxes not drawn.</p>\n";
    }
    if (!seen.problems.empty()) {
        html += "<ul class=\"problems\">";
        for (const std::string& problem : seen.problems) {
            html += "<li>";
            append_html_text(html, problem);
            html += "</li>";
        }
        html += "</ul>\n";
    }
    html += "</article>\n";
}

}  // namespace velquist::native::engine
