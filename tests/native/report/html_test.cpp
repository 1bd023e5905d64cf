/*
 * Checks four string helpers against tables of input and expected output: escaping for HTML,
 * percent-encoding a path for a URL, making a path absolute, and expressing it relative to a
 * directory. The tests share no state, and each loops over its own table. The checks are EXPECT
 * ones that print the row's input, so one bad row doesn't hide the others.
 */
#include "native/engine/report/html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velquist::native::engine {
namespace {

TEST(Html, TextEscapesMarkupAndShowsBytesThatAreNoText) {
    // A byte that can't be shown gets its own span with two upper-case hex digits. C0 AF would be
    // an overlong "/", ED A0 80 is the surrogate U+D800, and F4 90 80 80 would decode to 0x110000,
    // one past the last code point.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"000001", "000001"},
        {"<img src=x onerror=\"a&b\">'", "&lt;img src=x onerror=&quot;a&amp;b&quot;&gt;&#39;"},
        {"#?%", "#?%"},
        {"caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\x95", "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x90\x95"},
        {"a\nb", "a<span class=\"raw\">\\x0A</span>b"},
        {"\x7F", "<span class=\"raw\">\\x7F</span>"},
        // Lone, overlong, surrogate and cut-short sequences are bytes, one by one.
        {"\xFF", "<span class=\"raw\">\\xFF</span>"},
        {"\xC0\xAF", "<span class=\"raw\">\\xC0</span><span class=\"raw\">\\xAF</span>"},
        {"\xED\xA0\x80x",
         "<span class=\"raw\">\\xED</span><span class=\"raw\">\\xA0</span><span "
         "class=\"raw\">\\x80</span>x"},
        {"\xE2\x86", "<span class=\"raw\">\\xE2</span><span class=\"raw\">\\x86</span>"},
        {"\xF4\x90\x80\x80",
         "<span class=\"raw\">\\xF4</span><span class=\"raw\">\\x90</span><span "
         "class=\"raw\">\\x80</span><span class=\"raw\">\\x80</span>"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(html_text(bytes), text) << bytes;
    }
}

TEST(Html, UrlPathEncodesEveryByteButTheUnreserved) {
    // The slash stays, so directories survive, while "%" itself becomes %25 and can't be mistaken
    // for an escape. A colon is encoded because "x:" at the start of a relative URL would read as
    // a scheme.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../dest/JPEGImages/2008_000101.jpg", "../dest/JPEGImages/2008_000101.jpg"},
        {"a b#c?d%e&f\"g<h>.jpg", "a%20b%23c%3Fd%25e%26f%22g%3Ch%3E.jpg"},
        {"x:y\n\xFF\xC3\xA9~", "x%3Ay%0A%FF%C3%A9~"},
    };
    for (const auto& [path, url] : cases) {
        EXPECT_EQ(url_path(path), url) << path;
    }
}

TEST(Html, RelativePathsBetweenAbsoluteOnes) {
    struct Case {
        std::string path;
        std::string absolute;
    };
    // In "/data/../../x" the first ".." cancels "data" and the second has nothing left to remove,
    // so it stays at the root.
    const std::vector<Case> absolute = {
        {"dest/JPEGImages/a.jpg", "/work/run/dest/JPEGImages/a.jpg"},
        {"./dest//JPEGImages/../JPEGImages/a.jpg", "/work/run/dest/JPEGImages/a.jpg"},
        {"/data/../../x", "/x"},
        {"", "/work/run"},
    };
    for (const Case& c : absolute) {
        EXPECT_EQ(absolute_path(c.path, "/work/run"), c.absolute) << c.path;
    }
    struct Relative {
        std::string from;
        std::string to;
        std::string relative;
    };
    // Shared leading directories drop out and each one left in "from" becomes "..": "/a/b/c"
    // shares nothing with "/x/a.jpg", hence three.
    const std::vector<Relative> cases = {
        {"/work/run", "/work/run/dest/JPEGImages/a.jpg", "dest/JPEGImages/a.jpg"},
        {"/work/run/pages", "/work/run/dest/JPEGImages/a.jpg", "../dest/JPEGImages/a.jpg"},
        {"/", "/a.jpg", "a.jpg"},
        {"/a/b/c", "/x/a.jpg", "../../../x/a.jpg"},
        // A directory named as the file is not the file's own directory.
        {"/d/a.jpg", "/d/a.jpg", "../a.jpg"},
    };
    for (const Relative& c : cases) {
        EXPECT_EQ(relative_path(c.from, c.to), c.relative) << c.from << " " << c.to;
    }
}

}  // namespace
}  // namespace velquist::native::engine
