/*
 * Tests the gallery from the record of a run to the HTML pages on disk. A Recording_report passes
 * a run's report through while noting its copied pairs, a Pair_inspector finds the problems in
 * each pair's files, Later_pairs tells which pairs were overwritten, and page making turns record
 * and findings into linked pages. Pairs may be inspected after the run or by a Gallery_reader
 * during it, on one thread or several, and the pages must come out the same. Helpers build records
 * whose line numbers differ from their indexes, so that a mix-up of the two shows.
 */
#include "native/engine/report/gallery.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../engine_fixture.hpp"
#include "native/engine/report/output.hpp"
#include "native/engine/report/report.hpp"
#include "native/engine/report/gallery_card.hpp"
#include "native/engine/report/gallery_reader.hpp"
#include "native/engine/report/gallery_record.hpp"

namespace velquist::native::engine {
namespace {

using engine_test::listing;
using engine_test::read_file;
using engine_test::Scratch;
using engine_test::write_file;

// What a report printed, read back once it is done.
class Printed {
public:
    // The stream keeps the addresses of bytes_ and size_ and updates both at each flush.
    Printed() : stream_{::open_memstream(&bytes_, &size_)} {}
    // The stream is closed first because closing still writes to the buffer; the buffer then
    // belongs to the caller and is released with free.
    ~Printed() {
        std::fclose(stream_);
        std::free(bytes_);
    }
    // A copy would close the same stream and free the same buffer twice.
    Printed(const Printed&) = delete;
    Printed& operator=(const Printed&) = delete;
    std::FILE* stream() const { return stream_; }
    std::string text() {
        // Without the flush, bytes_ and size_ may lag behind what was printed.
        std::fflush(stream_);
        return {bytes_, size_};
    }

private:
    // Declared before stream_, so that these defaults are set before open_memstream is given their
    // addresses and cannot overwrite what it stores there.
    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// Drives a plain report and a recording one through the same calls. The printed text must be
// equal, and the record must follow the lines handed to source_file and reference_file, not those
// merely made.
TEST(RecordingReport, PrintsWhatItsReportPrintsAndKeepsThePairsWhoseLinesWerePrinted) {
    Printed plain;
    Printed recorded;
    Output plain_output{plain.stream()};
    Output recorded_output{recorded.stream()};
    Text_report alone{plain_output};
    Text_report inner{recorded_output};
    Gallery_record record;
    Recording_report recording{recorded_output, inner, record};

    const std::string first = "a";
    for (Report* report : std::vector<Report*>{&alone, &recording}) {
        report->reference_directory("test");
        // Made ahead as new, then at its turn as the duplicate it turned out to be.
        const std::string ahead = report->reference_line({"test", 2, 2, "b.jpg", "b", "d1", nullptr});
        // The line for b.jpg was made before this one, but lines are printed in the order they are
        // handed over here.
        report->reference_file(report->reference_line({"test", 1, 2, "a.jpg", "a", "d1", nullptr}));
        static_cast<void>(ahead);
        report->reference_file(report->reference_line({"test", 2, 2, "b.jpg", "b", "d1", &first}));
        report->reference_total(1);
        report->source_directory("src/JPEGImages");
        const Source_match to_a{"a", "dest/JPEGImages/a.jpg", "dest/Annotations/a.xml"};
        // Lines made out of order, as workers make them; the third entry examined again
        // at its turn and found unmatched, its first line never printed.
        const std::string third = report->source_line({3, 4, "3.jpg", "3", "d1", &to_a});
        const std::string first_line = report->source_line({1, 4, "1.jpg", "1", "d1", &to_a});
        const std::string second = report->source_line({2, 4, "2.jpg", "2", "d2", nullptr});
        report->source_file(first_line);
        report->source_file(second);
        static_cast<void>(third);
        // Position 3 now has two lines: the earlier one matched a, this one matches nothing. Only
        // this one is printed, so position 3 must not become a pair.
        report->source_file(report->source_line({3, 4, "3.jpg", "3", "d3", nullptr}));
        const std::string fourth = report->source_line({4, 4, "4.jpg", "4", "d1", &to_a});
        report->source_file(fourth);
        report->source_total(2);
        report->failure(mirror::Host_error{"IOError", "disk gone"});
    }
    EXPECT_EQ(recorded.text(), plain.text());

    // Positions 1 and 4 are left: position 2 had no match and the matched line of position 3 was
    // dropped.
    ASSERT_EQ(record.pairs.size(), 2U);
    EXPECT_EQ(record.pairs[0].position, 1U);
    EXPECT_EQ(record.pairs[0].count, 4U);
    EXPECT_EQ(record.pairs[0].source_stem, "1");
    EXPECT_EQ(record.pairs[0].reference_stem, "a");
    EXPECT_EQ(record.pairs[0].image, "dest/JPEGImages/a.jpg");
    EXPECT_EQ(record.pairs[0].annotation, "dest/Annotations/a.xml");
    EXPECT_EQ(record.pairs[1].position, 4U);
    // Entries without a match count here too, so this is 4 although there are 2 pairs.
    EXPECT_EQ(record.source_entries, 4U);
    EXPECT_TRUE(record.source_total_told);
    // b.jpg was first made as new and then as a duplicate of a; only the printed line counts, so
    // there is one duplicate and not none.
    ASSERT_EQ(record.duplicates.size(), 1U);
    EXPECT_EQ(record.duplicates[0].directory, "test");
    EXPECT_EQ(record.duplicates[0].first_stem, "a");
    EXPECT_EQ(record.duplicates[0].stem, "b");
    EXPECT_EQ(record.failure, "IOError: disk gone");
}

// Reads a JPEG from the source tree, so the tests need the examples folder of the checkout at run
// time.
std::string sample_image(const char* stem) {
    return read_file(std::filesystem::path{VELQUIST_SOURCE_DIR} / "examples/sample/source/JPEGImages" /
                     (std::string{stem} + ".jpg"));
}

// The size is passed as whole markup, so an empty text leaves the element out altogether.
std::string annotation(const std::string& size, const std::string& objects) {
    return "<annotation><filename>x.jpg</filename>" + size + objects + "</annotation>\n";
}

constexpr char size_64x48[] = "<size><width>64</width><height>48</height></size>";

std::string box(const char* name, const char* corners, const char* more = "") {
    return std::string{"<object><name>"} + name + "</name>" + more + "<bndbox>" + corners +
           "</bndbox></object>";
}

// Lies inside 64 by 48 with each minimum below its maximum, so this box adds no problem of its
// own.
constexpr char disc_corners[] = "<xmin>11</xmin><ymin>13</ymin><xmax>35</xmax><ymax>37</ymax>";

// Writes the files of each row, inspects them as a pair and compares the full list of problems,
// order included.
TEST(Gallery, EachPairsProblemsAreFoundInItsDestinationFiles) {
    const Scratch scratch;
    const std::filesystem::path jpg = scratch.root() / "JPEGImages";
    const std::filesystem::path xml = scratch.root() / "Annotations";
    std::filesystem::create_directories(jpg);
    std::filesystem::create_directories(xml);
    const std::string image = sample_image("000001");  // 64x48
    // An empty annotation or image means that the file is not written at all, which is how the
    // rows for missing files work.
    struct Case {
        const char* name;
        std::string annotation;  // none written when empty
        std::string image;
        std::vector<std::string> problems;
    };
    // In the row with several bad boxes, wide ends at 65 of 64, above starts at -3, flat has both
    // y at 5, and back runs from 30 to 20. Names are gathered by kind of problem, in document
    // order, and each box is listed under one kind.
    const std::vector<Case> cases = {
        {"fine", annotation(size_64x48, box("disc", disc_corners)), image, {}},
        {"no objects", annotation(size_64x48, ""), image, {"annotation has no objects"}},
        {"no size", annotation("", box("disc", disc_corners)), image,
         {"annotation has no <size>"}},
        {"size differs",
         annotation("<size><width>640</width><height>48</height></size>", box("disc", disc_corners)),
         image, {"image is 64\u00d748, its <size> says 640\u00d748"}},
        {"outside and empty",
         annotation(size_64x48,
                    box("wide", "<xmin>10</xmin><ymin>1</ymin><xmax>65</xmax><ymax>2</ymax>") +
                        box("flat", "<xmin>10</xmin><ymin>5</ymin><xmax>20</xmax><ymax>5</ymax>") +
                        box("back", "<xmin>30</xmin><ymin>1</ymin><xmax>20</xmax><ymax>9</ymax>") +
                        box("above", "<xmin>1</xmin><ymin>-3</ymin><xmax>2</xmax><ymax>9</ymax>") +
                        "<object><name>boxless</name></object>"),
         image,
         {"no complete <bndbox>: boxless",
          "box with xmin \u2265 xmax or ymin \u2265 ymax: flat, back",
          "box outside the image: wide, above"}},
        {"malformed", "<annotation><object></annotation>", image,
         {"annotation not well-formed XML: mismatched tag at line 1, column 23"}},
        {"entities",
         "<!DOCTYPE a [<!ENTITY x \"y\">]><annotation>&x;</annotation>", image,
         {"annotation declares a document type: not read"}},
        {"huge", std::string(annotation_size_limit + 1, ' '), image,
         {"annotation larger than 1 MiB: not read"}},
        {"missing annotation", "", image, {"annotation unreadable: No such file or directory"}},
        {"not a jpeg", annotation(size_64x48, box("disc", disc_corners)), "\x89PNG\r\n\x1A\n",
         {"image is not a JPEG"}},
        {"truncated", annotation(size_64x48, box("disc", disc_corners)),
         image.substr(0, image.size() / 2), {"image is truncated"}},
        // Without the image's own size the boxes are checked against the annotation's.
        {"missing image", annotation(size_64x48, box("far", "<xmin>1</xmin><ymin>1</ymin><xmax>99</xmax><ymax>9</ymax>")),
         "", {"image unreadable: No such file or directory", "box outside the image: far"}},
    };
    // One inspector serves all rows, so anything it kept from an earlier pair would show up in a
    // later one.
    Pair_inspector inspector;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A stem of its own for each row keeps a file that is meant to be missing from being found
        // among those of an earlier row.
        const std::string stem = "p" + std::to_string(i);
        if (!c.annotation.empty()) write_file(xml / (stem + ".xml"), c.annotation);
        if (!c.image.empty()) write_file(jpg / (stem + ".jpg"), c.image);
        const Copied_pair pair{i + 1, cases.size(), "s", stem, jpg / (stem + ".jpg"),
                               xml / (stem + ".xml")};
        EXPECT_EQ(inspector.inspect(pair).problems, c.problems) << c.name;
    }
    // A FIFO at the annotation's name is not waited on, and neither it nor a directory
    // is taken for a file.
    ASSERT_EQ(::mkfifo((xml / "fifo.xml").c_str(), 0644), 0);
    std::filesystem::create_directory(jpg / "folder.jpg");
    const Copied_pair fifo{1, 1, "s", "p0", jpg / "folder.jpg", xml / "fifo.xml"};
    EXPECT_EQ(inspector.inspect(fifo).problems,
              (std::vector<std::string>{"annotation unreadable: not a regular file",
                                        "image unreadable: not a regular file"}));
}

TEST(Gallery, FilesAreReadWholeAtTheSizesWhereOneReadNoLongerDoes) {
    // An annotation and an image at, and one byte past, the bytes read before the size
    // is asked for, and well past them: each is read to its end.
    const Scratch scratch;
    const std::string image = sample_image("000001");
    const std::string document = annotation(size_64x48, box("disc", disc_corners));
    // These sizes lie around the point where one read stops being enough; the last needs several
    // more.
    for (const std::size_t size : {first_annotation_read - 1, first_annotation_read,
                                   first_annotation_read + 1, 3 * first_annotation_read}) {
        // The document padded with blanks to size bytes.
        const std::string padded = document + std::string(size - document.size(), ' ');
        ASSERT_EQ(padded.size(), size);
        write_file(scratch.root() / "a.xml", padded);
        // The image padded after its end marker, where the tail is looked at.
        for (const std::size_t image_size : {jpeg_window_size, jpeg_window_size + 1}) {
            std::string padded_image = image;
            // Leaves out sizes below that of the sample, for which the subtraction in the next
            // line would wrap around.
            if (image_size < image.size()) continue;
            // The zeros go in front of the last two bytes, so the file still ends as the sample
            // does and is exactly image_size bytes long.
            padded_image.insert(padded_image.size() - 2, image_size - image.size(), '\0');
            write_file(scratch.root() / "a.jpg", padded_image);
            // A new inspector each time, so no buffer that grew for a larger file hides a short
            // first read.
            Pair_inspector inspector;
            const Inspected_pair seen = inspector.inspect(
                {1, 1, "s", "a", scratch.root() / "a.jpg", scratch.root() / "a.xml"});
            EXPECT_EQ(seen.problems, std::vector<std::string>{}) << size << " " << image_size;
            ASSERT_EQ(seen.annotation.objects.size(), 1U) << size;
            EXPECT_EQ(seen.image.width, 64U) << image_size;
        }
    }
}

// Sets an old access time, inspects the pair, and expects that time to be unchanged. On a mount
// that records no access times this passes however the files are read.
TEST(Gallery, ReadingAPairLeavesItsFilesAccessTimes) {
    // Access times older than the modification, which a mount's relatime would write
    // at the next read.
    const Scratch scratch;
    const std::filesystem::path image = scratch.root() / "a.jpg";
    const std::filesystem::path document = scratch.root() / "a.xml";
    write_file(image, sample_image("000001"));
    write_file(document, annotation(size_64x48, box("disc", disc_corners)));
    // The first entry is the access time and the second the modification time, here the present.
    const timespec times[2] = {{1000000000, 0}, {UTIME_NOW, UTIME_NOW}};
    for (const std::filesystem::path& path : {image, document}) {
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Pair_inspector inspector;
    EXPECT_EQ(inspector.inspect({1, 1, "s", "a", image, document}).problems,
              std::vector<std::string>{});
    for (const std::filesystem::path& path : {image, document}) {
        struct stat status {};
        // Asking for the status does not itself change the access time, so the check does not
        // disturb what it measures.
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_atim.tv_sec, times[0].tv_sec) << path;
    }
}

// The record of count pairs, numbered from 1, each copied under its own name.
Gallery_record record_of(std::size_t count) {
    Gallery_record record;
    for (std::size_t i = 1; i <= count; ++i) {
        const std::string stem = "r" + std::to_string(i);
        record.pairs.push_back({i * 2, count * 2, "s" + std::to_string(i), stem,
                                "dest/JPEGImages/" + stem + ".jpg", "dest/Annotations/" + stem + ".xml"});
    }
    record.source_entries = count * 2;
    return record;
}

// Indexes 0, 2 and 4 share both files, while 1 and 3 share the annotation alone. Being listed by
// replaced() and being flagged are not the same, as index 1 shows.
TEST(Gallery, APairWhoseFilesALaterPairReplacedIsFlagged) {
    Gallery_record record = record_of(5);
    // The first, the third and the fifth source image equal the same reference; the
    // second pair's annotation alone is copied to again by the fourth.
    record.pairs[2].image = record.pairs[4].image = record.pairs[0].image;
    record.pairs[2].annotation = record.pairs[4].annotation = record.pairs[0].annotation;
    record.pairs[3].annotation = record.pairs[1].annotation;
    Later_pairs later;
    for (std::size_t i = 0; i < record.pairs.size(); ++i) later.add(record.pairs[i]);
    EXPECT_EQ(later.added(), 5U);
    // In index order, not in the order in which the replacements were found. Index 4 and index 3
    // are the last to write their files and so are absent.
    EXPECT_EQ(later.replaced(), (std::vector<std::size_t>{0, 1, 2}));
    std::vector<Inspected_pair> inspected(5);
    // A problem set beforehand shows that marking adds to the list and does not overwrite it.
    inspected[0].problems = {"annotation has no objects"};
    mark_replaced_pairs(record.pairs, later, inspected);
    EXPECT_EQ(inspected[0].problems, (std::vector<std::string>{"annotation has no objects",
                                                               "replaced by the pair of line 10"}));
    EXPECT_EQ(inspected[2].problems,
              std::vector<std::string>{"replaced by the pair of line 10"});
    // Index 1 is in replaced() because its annotation was written again, but its image is still
    // its own, so it gets no problem.
    for (const std::size_t i : {1, 3, 4}) EXPECT_TRUE(inspected[i].problems.empty()) << i;
}

TEST(Gallery, EachCardFindsItsImageWhereverTheOneBeforeItWas) {
    // One maker for pairs in turn in the same directory and in others, relative and
    // absolute, and names that are a directory's.
    const std::vector<std::pair<std::string, std::string>> images = {
        {"dest/JPEGImages/a.jpg", "../dest/JPEGImages/a.jpg"},
        {"dest/JPEGImages/b c.jpg", "../dest/JPEGImages/b%20c.jpg"},
        {"other/a.jpg", "../other/a.jpg"},
        {"dest/JPEGImages/%.jpg", "../dest/JPEGImages/%25.jpg"},
        {"/x.jpg", "../../x.jpg"},
        {"x.jpg", "../x.jpg"},
        {"/w/pages/in.jpg", "in.jpg"},
        {"dest/JPEGImages/..", "../dest"},
        {"dest/JPEGImages/.", "../dest/JPEGImages"},
        {"dest/JPEGImages/d.jpg", "../dest/JPEGImages/d.jpg"},
    };
    // Pages are in /w/pages and relative images start from /w, so dest/JPEGImages/a.jpg is one
    // level up, and /x.jpg at the root is two levels up. The same maker is used throughout, so a
    // directory remembered from one image must not leak into the next.
    Card_maker maker{Card_place{"/w/pages", "/w"}};
    for (const auto& [image, url] : images) {
        const std::string card = maker.card({1, 1, "s", "r", image, "a.xml"}, Inspected_pair{});
        // The closing quote and the blank are part of the search, so the whole URL must match and
        // not just its beginning.
        EXPECT_NE(card.find("<img src=\"" + url + "\" "), std::string::npos) << image << "\n" << card;
    }
}

// Collects the pages by name instead of writing them. The map has no lock, so this relies on the
// callback being called by one thread at a time and not after make_gallery_pages returns.
std::map<std::string, std::string> pages_of(const Gallery_run& run,
                                            const std::vector<Inspected_pair>& inspected) {
    std::map<std::string, std::string> pages;
    make_gallery_pages(run, inspected, [&pages](const Gallery_page& page) {
        // False when the name is already there, so two pages of one name fail the test rather than
        // one hiding the other.
        EXPECT_TRUE(pages.emplace(page.name, page.html).second) << page.name;
    });
    return pages;
}

// The search goes on one character after each match, so overlapping matches would count; the parts
// searched for here cannot overlap themselves.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST(Gallery, ManyPairsAreSplitIntoLinkedPagesThatTheSummaryLinksTo) {
    // Two full pages and a third with a single card, the smallest count that needs three pages.
    const std::size_t count = 2 * cards_per_page + 1;
    const Gallery_record record = record_of(count);
    std::vector<Inspected_pair> inspected(count);
    // The fifth card of the second page, as that page starts at index cards_per_page.
    inspected[cards_per_page + 4].problems = {"image is truncated"};
    const Gallery_run run{record, 0, "out/g.html", "/work/run"};
    const std::map<std::string, std::string> pages = pages_of(run, inspected);
    ASSERT_EQ(pages.size(), 3U);
    const std::string& first = pages.at("g.html");
    const std::string& second = pages.at("g-2.html");
    const std::string& third = pages.at("g-3.html");
    EXPECT_EQ(count_of(first, "<article"), cards_per_page);
    EXPECT_EQ(count_of(second, "<article"), cards_per_page);
    EXPECT_EQ(count_of(third, "<article"), 1U);
    // The flagged card, on the second page, is linked from the summary.
    const std::string flagged_id = "p" + std::to_string((cards_per_page + 5) * 2);
    EXPECT_NE(first.find("Pairs that need a look: 1"), std::string::npos);
    EXPECT_NE(first.find("<a href=\"g-2.html#" + flagged_id + "\">"), std::string::npos);
    EXPECT_NE(second.find("<article class=\"card flagged\" id=\"" + flagged_id + "\">"),
              std::string::npos);
    // The first page links straight to the last, not just to its neighbour.
    EXPECT_NE(first.find("href=\"g-3.html\">"), std::string::npos);
    EXPECT_NE(second.find("href=\"g.html\" rel=\"prev\""), std::string::npos);
    EXPECT_NE(second.find("href=\"g-3.html\" rel=\"next\""), std::string::npos);
    EXPECT_EQ(third.find("rel=\"next\""), std::string::npos);
    // Images are lazily loaded, from where they are, relative to the pages.
    EXPECT_NE(third.find("<img src=\"../dest/JPEGImages/r" + std::to_string(count) +
                         ".jpg\" loading=\"lazy\""),
              std::string::npos);
    for (const auto& [name, html] : pages) {
        EXPECT_NE(html.find("content=\"default-src 'none'; script-src 'none';"), std::string::npos)
            << name;
    }
}

TEST(Gallery, NamesFromTheRunAreEscapedAndTheirUrlsEncoded) {
    // Puts together markup, quotes, characters reserved in URLs, a line break, and a byte that
    // never occurs in UTF-8.
    const std::string hostile = "<script>alert(1)</script>\"&#?% \n\xFF";
    Gallery_record record;
    record.pairs.push_back({1, 1, hostile, hostile + "r", "d/JPEGImages/" + hostile + "r.jpg",
                            "d/Annotations/" + hostile + "r.xml"});
    record.duplicates.push_back({"t<", hostile, "b"});
    record.failure = "IOError: [Errno 2] No such file or directory: '<b>'";
    record.source_entries = 1;
    std::vector<Inspected_pair> inspected(1);
    Annotated_object object;
    object.name = "<i>dog</i>";
    object.difficult = true;
    // Corners are counted from 1 and inclusive: left is (1 - 1) / 64 = 0 and width is (32 - 1 + 1)
    // / 64 = 50 percent, and likewise 24 / 48 for the height. Leaving out the + 1 would give
    // 48.438 percent.
    object.box = Box{1, 1, 32, 24};
    inspected[0].annotation.width = 64;
    inspected[0].annotation.height = 48;
    inspected[0].annotation.objects.push_back(object);
    const std::map<std::string, std::string> pages =
        pages_of({record, 1, "g.html", "/run"}, inspected);
    const std::string& html = pages.at("g.html");
    // The only markup is the page's own: its data holds no tag, and it has no script.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<i>"), std::string::npos);
    EXPECT_EQ(html.find("'<b>'"), std::string::npos);
    EXPECT_EQ(html.find('\n' + std::string{"\xFF"}), std::string::npos);
    // In text, characters special to HTML become entities, while the line break and the stray byte
    // are shown by their hex values in a span.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&amp;#?% "
                        "<span class=\"raw\">\\x0A</span><span class=\"raw\">\\xFF</span>"),
              std::string::npos);
    // In the URL the same name is percent-encoded byte by byte, but its slash stays, since it
    // separates directories in the path.
    EXPECT_NE(html.find("<img src=\"d/JPEGImages/%3Cscript%3Ealert%281%29%3C/script%3E%22%26%23%3F%25%20%0A%FFr.jpg\""),
              std::string::npos);
    EXPECT_NE(html.find("The run failed: <code>IOError: [Errno 2] No such file or directory: "
                        "&#39;&lt;b&gt;&#39;</code>"),
              std::string::npos);
    // The box at its place, in percent of the image, marked difficult.
    EXPECT_NE(html.find("<span class=\"box difficult\" style=\"left:0.000%;top:0.000%;"
                        "width:50.000%;height:50.000%\"><span class=\"label\">&lt;i&gt;dog"
                        "&lt;/i&gt; \u00b7 difficult</span></span>"),
              std::string::npos);
}

// The ending shown depends on the exit status and on whether the record has a failure text.
TEST(Gallery, TellsHowTheRunEnded) {
    Gallery_record record = record_of(1);
    const std::vector<Inspected_pair> inspected(1);
    EXPECT_NE(pages_of({record, 0, "g.html", "/"}, inspected).at("g.html").find("The run succeeded."),
              std::string::npos);
    record.failure = "";  // its line could not be made
    // With a status of 1 and an empty text the sentence ends without a colon. The closing tag in
    // the search makes sure nothing follows.
    EXPECT_NE(pages_of({record, 1, "g.html", "/"}, inspected)
                  .at("g.html")
                  .find("The run failed</p>"),
              std::string::npos);
    record.failure = "OSError: [Errno 28] No space left on device";
    EXPECT_NE(pages_of({record, 1, "g.html", "/"}, inspected)
                  .at("g.html")
                  .find("The run failed: <code>OSError: [Errno 28] No space left on device</code>"),
              std::string::npos);
}

// Writes the same record with one thread and with four and compares all the files, names as well
// as contents.
TEST(Gallery, PagesWrittenOnSeveralThreadsAreThoseOfOne) {
    const Scratch scratch;
    const std::filesystem::path dest = scratch.root() / "dest";
    std::filesystem::create_directories(dest / "JPEGImages");
    std::filesystem::create_directories(dest / "Annotations");
    const std::string image = sample_image("000001");
    // Three full pages and 7 cards more make the 4 pages expected below.
    Gallery_record record = record_of(3 * cards_per_page + 7);
    std::size_t flagged = 0;
    for (std::size_t i = 0; i < record.pairs.size(); ++i) {
        Copied_pair& pair = record.pairs[i];
        // Absolute paths, since the run's directory is given as the root below and relative ones
        // would be looked for there.
        pair.image = (dest / "JPEGImages" / (pair.reference_stem + ".jpg")).string();
        pair.annotation = (dest / "Annotations" / (pair.reference_stem + ".xml")).string();
        // Every third pair lacks its annotation, every fifth has an empty one.
        write_file(pair.image, image);
        // A pair counts once even when both conditions hold. Of indexes 0 to 14, these are 0, 3,
        // 5, 6, 9, 10 and 12, so 7.
        flagged += i % 3 == 0 || i % 5 == 0 ? 1 : 0;
        if (i % 3 != 0) {
            write_file(pair.annotation,
                       i % 5 == 0 ? "" : annotation(size_64x48, box("disc", disc_corners)));
        }
    }
    std::map<std::string, std::string> written[2];
    for (const unsigned threads : {1U, 4U}) {
        // The two folders lie at the same depth, so the relative image URLs on their pages are
        // equal.
        const std::filesystem::path pages = scratch.root() / ("pages-" + std::to_string(threads));
        std::filesystem::create_directory(pages);
        write_gallery({record, 0, (pages / "g.html").string(), "/", nullptr, threads});
        for (const std::string& name : listing(pages)) {
            written[threads == 1 ? 0 : 1][name] = read_file(pages / name);
        }
    }
    EXPECT_EQ(written[0].size(), 4U);
    EXPECT_EQ(written[0], written[1]);
    EXPECT_NE(written[0]["g.html"].find("Pairs that need a look: " + std::to_string(flagged)),
              std::string::npos);
}

TEST(Gallery, PairsReadWhileTheRunGoesOnShowWhatIsReadAfterIt) {
    // 70 pairs handed over as the run would, the last with the first one's files, which
    // it rewrites: the pages are those of the same record read whole after the run.
    const Scratch scratch;
    const std::filesystem::path dest = scratch.root() / "dest";
    std::filesystem::create_directories(dest / "JPEGImages");
    std::filesystem::create_directories(dest / "Annotations");
    const std::string image = sample_image("000001");
    Gallery_record read_after = record_of(70);
    for (std::size_t i = 0; i < 70; ++i) {
        Copied_pair& pair = read_after.pairs[i];
        // The first pair's paths are already absolute at this point. Appending an absolute path to
        // the scratch root gives that path unchanged, so the lines below do no harm to it.
        if (i == 69) {
            pair.image = read_after.pairs[0].image;
            pair.annotation = read_after.pairs[0].annotation;
        }
        pair.image = (scratch.root() / pair.image).string();
        pair.annotation = (scratch.root() / pair.annotation).string();
    }
    // Plays the part of the run: it writes the pair's two files, with a box name that tells which
    // write is on disk.
    const auto copy = [&](std::size_t i, const char* name) {
        write_file(read_after.pairs[i].annotation,
                   annotation(size_64x48, box(name, disc_corners)));
        write_file(read_after.pairs[i].image, image);
    };
    // Read during the run by a reader that makes the cards for the pages' folder, and by
    // one that makes them for another folder than its pages', whose cards are made again.
    const auto first_page = [&scratch](const char* folder) {
        return (scratch.root() / folder / "g.html").string();
    };
    // Copied before a reader is set, so read_after keeps none and has its files read after the
    // run.
    Gallery_record read_during = read_after;
    Gallery_record read_elsewhere = read_after;
    read_during.reader = Gallery_reader::start(gallery_card_place(first_page("during"), "/"));
    if (!read_during.reader) GTEST_SKIP() << "no reader thread on a single core";
    // Given the place of the other folder on purpose: its pages go to elsewhere, so cards made for
    // during do not fit as they are.
    read_elsewhere.reader = Gallery_reader::start(gallery_card_place(first_page("during"), "/"));
    for (std::size_t i = 0; i < 70; ++i) {
        // The last round writes the box name later into the first pair's files, which the readers
        // may have read as first.
        copy(i, i == 69 ? "later" : "first");
        read_during.reader->read(read_during.pairs[i]);
        read_elsewhere.reader->read(read_elsewhere.pairs[i]);
        if (i == 40) {
            // Makes certain that the first pair was read before round 69 rewrites it. Otherwise a
            // slow reader might see just the new content, and the stale case would go untested.
            read_during.reader->wait_until_read();
            read_elsewhere.reader->wait_until_read();
        }
    }
    // Gives back g.html alone, so the last pair's card has to be on the first page for the counts
    // below: cards_per_page must be at least 70.
    const auto pages = [&scratch, &first_page](const Gallery_record& record, const char* folder) {
        std::filesystem::create_directory(scratch.root() / folder);
        write_gallery({record, 0, first_page(folder), "/"});
        return read_file(first_page(folder));
    };
    // Given the time, the reader makes every card; write_gallery takes what it read as it is.
    read_during.reader->wait_until_read();
    const Gallery_reading& reading = read_during.reader->finish(nullptr);
    ASSERT_EQ(reading.cards.size(), 70U);
    EXPECT_EQ(std::count(reading.cards.begin(), reading.cards.end(), std::string{}), 0);
    const std::string after = pages(read_after, "after");
    // The pages' folders differ in name only, at the same depth.
    const std::string during = pages(read_during, "during");
    EXPECT_EQ(during, after);
    EXPECT_EQ(pages(read_elsewhere, "elsewhere"), after);
    // The cards of the first and the last pair both show the rewritten file, though the first was
    // read while it still said first.
    EXPECT_EQ(count_of(during, "<span class=\"label\">later"), 2U);
    // Index 69 has position 140. Only the first pair was overwritten, and the text is on the page
    // twice.
    EXPECT_EQ(count_of(during, "replaced by the pair of line 140"), 2U);

    // Asked to stop, the reader gives nothing and no page is written.
    Gallery_record stopped = read_after;
    // Started without a card place, as nothing from this reader goes on a page.
    stopped.reader = Gallery_reader::start();
    for (std::size_t i = 0; i < 70; ++i) stopped.reader->read(stopped.pairs[i]);
    Stop_request stop;
    stop.request();
    EXPECT_TRUE(stopped.reader->finish(&stop).inspected.empty());
}

// Covers the names and permissions of pages that are written, and then the failures, after which
// no page may be left. The files named in the record are not created, and the pages are written
// all the same.
TEST(Gallery, WritesItsPagesWholeOrNothing) {
    const Scratch scratch;
    const Gallery_record record = record_of(cards_per_page + 1);
    const std::string first = (scratch.root() / "g.html").string();
    write_gallery({record, 0, first, {}});
    std::vector<std::string> names = listing(scratch.root());
    // Listing order is not relied on. Sorted, g-2.html comes first because the hyphen precedes the
    // full stop in ASCII.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"g-2.html", "g.html"}));
    struct stat status {};
    ASSERT_EQ(::stat(first.c_str(), &status), 0);
    // The mask can only be read by setting it, so it is put back at once; it holds for the whole
    // process. With a mask of 022 the expected mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(status.st_mode & 0777U, 0666U & ~mask);

    const std::vector<std::pair<std::string, std::string>> refused = {
        {(scratch.root() / "missing" / "g.html").string(), "No such file or directory"},
        {scratch.root().string() + "/", "Is a directory"},
        {scratch.root().string() + "/..", "Is a directory"},
    };
    for (const auto& [path, reason] : refused) {
        try {
            write_gallery({record, 0, path, {}});
            ADD_FAILURE() << "written to " << path;
        } catch (const Gallery_failure& failure) {
            // The message begins with the path exactly as it was given, with its trailing slash or
            // dots.
            EXPECT_EQ(std::string{failure.what()}, std::string{path}.append(": ").append(reason));
        }
    }
    // A page that cannot be written leaves none of the others' temporaries behind.
    std::filesystem::create_directory(scratch.root() / "pages");
    // A directory at the second page's name makes the rename fail, although the first page could
    // be written.
    std::filesystem::create_directory(scratch.root() / "pages" / "g-2.html");
    write_file(scratch.root() / "pages" / "g-2.html" / "in the way", "");
    try {
        write_gallery({record, 0, (scratch.root() / "pages" / "g.html").string(), {}});
        ADD_FAILURE() << "renamed over a directory";
    } catch (const Gallery_failure& failure) {
        // Looks for the reason alone and leaves open which path the message names.
        EXPECT_NE(std::string{failure.what()}.find(": Is a directory"), std::string::npos)
            << failure.what();
    }
    // Neither g.html nor a temporary may be left, only the directory that was there before.
    EXPECT_EQ(listing(scratch.root() / "pages"), std::vector<std::string>{"g-2.html"});

    // Asked to stop, by a signal, it writes nothing.
    Stop_request stop;
    // The request is made before writing starts, so the call has to end in a Gallery_failure and
    // create no file.
    stop.request();
    const std::string stopped = (scratch.root() / "stopped.html").string();
    try {
        write_gallery({record, 0, stopped, {}, &stop});
        ADD_FAILURE() << "written when asked to stop";
    } catch (const Gallery_failure& failure) {
        EXPECT_EQ(std::string{failure.what()}, stopped + ": stopped by a signal");
    }
    EXPECT_FALSE(std::filesystem::exists(stopped));
}

}  // namespace
}  // namespace velquist::native::engine
