/*
 * Feeds parse_annotation XML documents built in memory and checks the status, the image size, the
 * objects and the error text it gives back. Small helpers put together the object and corner
 * markup, so a test spells out just what it is about. Two kinds of trouble are kept apart: an
 * incomplete size or box leaves the status at read and merely drops that value, while a document
 * that is refused or not well-formed gives another status and no objects.
 */
#include "native/engine/report/annotation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace velquist::native::engine {
namespace {

using Status = Annotation::Status;

// The text in more goes between the name and the box, so a test can add flags, or a nested part
// with a name and box of its own, ahead of the object's own box.
std::string object(const std::string& name, const std::string& box,
                   const std::string& more = "") {
    return "<object><name>" + name + "</name>" + more + "<bndbox>" + box + "</bndbox></object>";
}

// Makes the four corner elements without the bndbox around them, which object() adds.
std::string corners(int xmin, int ymin, int xmax, int ymax) {
    return "<xmin>" + std::to_string(xmin) + "</xmin><ymin>" + std::to_string(ymin) +
           "</ymin><xmax>" + std::to_string(xmax) + "</xmax><ymax>" + std::to_string(ymax) +
           "</ymax>";
}

// Covers blanks around a number (500), fractions (8.5), entities predefined by XML, and UTF-8
// text. The part named head must replace neither the person's name nor its box, though it comes
// before that box.
TEST(Annotation, ReadsTheSizeAndTheObjectsOfAVocAnnotation) {
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<annotation>\n"
        "\t<folder>VOC2012</folder><filename>a.jpg</filename>\n"
        "\t<size><width> 500 </width><height>375</height><depth>3</depth></size>\n" +
        object("dog", corners(48, 240, 195, 371),
               "<pose>Left</pose><truncated>1</truncated><difficult>0</difficult>") +
        // Coordinates as some tools write them, and the parts of a person, which are no
        // objects of their own.
        object("person &amp; &lt;friend&gt; \xC3\xA9",
               "<xmin>8.5</xmin><ymin>12</ymin><xmax>352.25</xmax><ymax>498</ymax>",
               "<difficult>1</difficult><part><name>head</name><bndbox>" +
                   corners(1, 1, 2, 2) + "</bndbox></part>") +
        "<object><name>no box</name></object>"
        "<object><name>half a box</name><bndbox><xmin>1</xmin><ymin>two</ymin>"
        "<xmax>3</xmax><ymax>4</ymax></bndbox></object>"
        "<extra><object><name>not at the top</name></object></extra>"
        "</annotation>\n";
    const Annotation annotation = parse_annotation(document);
    ASSERT_EQ(annotation.status, Status::read) << annotation.error;
    EXPECT_EQ(annotation.width, 500U);
    EXPECT_EQ(annotation.height, 375U);
    // name, difficult, truncated, and the box's corners (none: no box).
    using Seen = std::tuple<std::string, bool, bool, std::vector<double>>;
    // Objects are flattened to tuples so that one comparison covers their number, order and
    // values.
    std::vector<Seen> seen;
    for (const Annotated_object& object : annotation.objects) {
        std::vector<double> box;
        // An object without a usable box leaves the vector empty, which no complete box can equal.
        if (object.box) box = {object.box->xmin, object.box->ymin, object.box->xmax, object.box->ymax};
        seen.emplace_back(object.name, object.difficult, object.truncated, box);
    }
    // One bad corner, the word two, costs the object its whole box but not its place in the list.
    // The object inside extra is missing, as it is not a direct child of the root.
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {"dog", false, true, {48, 240, 195, 371}},
                        {"person & <friend> \xC3\xA9", true, false, {8.5, 12, 352.25, 498}},
                        {"no box", false, false, {}},
                        {"half a box", false, false, {}},
                    }));
}

// A negative number and one with an exponent count as bad sizes, yet the documents themselves
// still read without error.
TEST(Annotation, AMissingOrBadSizeIsNone) {
    const std::vector<std::string> documents = {
        "<annotation/>",
        "<annotation><size><width>10</width></size></annotation>",
        "<annotation><size><width>-1</width><height>5</height></size></annotation>",
        "<annotation><size><width>1e3</width><height>5</height></size></annotation>",
    };
    for (const std::string& document : documents) {
        const Annotation annotation = parse_annotation(document);
        EXPECT_EQ(annotation.status, Status::read) << document;
        // Passes when at least one of the two is missing: the second document has a proper width
        // of 10 and no height, and whether that width is kept is left open.
        EXPECT_FALSE(annotation.width && annotation.height) << document;
        EXPECT_TRUE(annotation.objects.empty()) << document;
    }
}

// The name is cut rather than the object dropped. This works as a test while label_size_limit is
// below 5000.
TEST(Annotation, ALongClassNameIsCut) {
    const Annotation annotation =
        parse_annotation("<a>" + object(std::string(5000, 'x'), corners(1, 1, 2, 2)) + "</a>");
    ASSERT_EQ(annotation.objects.size(), 1U);
    EXPECT_EQ(annotation.objects[0].name, std::string(label_size_limit, 'x'));
}

TEST(Annotation, RefusesWhatItMustNotReadAndTellsWhatIsNotWellFormed) {
    // Nested entities, where expanding the one reference to l2 would multiply the text at each
    // level. The document type is refused, so no expansion takes place.
    const std::string laughs =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE a [\n<!ENTITY l \"lol\">\n"
        "<!ENTITY l1 \"&l;&l;&l;&l;&l;&l;&l;&l;&l;&l;\">\n"
        "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">\n]>\n"
        "<annotation><object><name>&l2;</name></object></annotation>";
    struct Case {
        const char* name;
        std::string document;
        Status status;
        const char* error;
    };
    // Lines and columns count from 1. In the undefined entity row the three opening tags take 12 +
    // 8 + 6 = 26 characters, so the reference stands at column 27. For the mismatched tag, column
    // 9 is the name after the 8 characters of the size tag and the closing bracket and slash. The
    // oversized document is well-formed and 7 bytes over the limit, so its size alone refuses it.
    const std::vector<Case> cases = {
        {"entity definitions", laughs, Status::refused_doctype, ""},
        {"external entity",
         "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><annotation>&x;</annotation>",
         Status::refused_doctype, ""},
        {"a document type alone", "<!DOCTYPE annotation><annotation/>", Status::refused_doctype,
         ""},
        {"undefined entity", "<annotation><object><name>&x;</name></object></annotation>",
         Status::malformed, "undefined entity at line 1, column 27"},
        {"mismatched tag", "<annotation>\n<size></annotation>", Status::malformed,
         "mismatched tag at line 2, column 9"},
        {"cut short", "<annotation><object>", Status::malformed, "no element found at line 1, column 21"},
        {"empty", "", Status::malformed, "no element found at line 1, column 1"},
        {"not UTF-8", "<annotation><object><name>\xFF</name></object></annotation>",
         Status::malformed, "not well-formed (invalid token) at line 1, column 27"},
        {"two roots", "<a/><b/>", Status::malformed, "junk after document element at line 1, column 5"},
        {"too large", "<a>" + std::string(annotation_size_limit, ' ') + "</a>", Status::too_large,
         ""},
    };
    for (const Case& c : cases) {
        const Annotation annotation = parse_annotation(c.document);
        EXPECT_EQ(annotation.status, c.status) << c.name;
        // A refusal carries its reason in the status and leaves the error empty; a malformed
        // document has both.
        EXPECT_EQ(annotation.error, c.error) << c.name;
        EXPECT_TRUE(annotation.objects.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velquist::native::engine
