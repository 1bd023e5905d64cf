// What the gallery reads of an annotation: the image size it states and its objects,
// parsed with expat. A document type declaration is refused before anything in it is
// read, so that no entity is ever defined, let alone expanded; an annotation larger
// than annotation_size_limit is not parsed at all.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct XML_ParserStruct;

namespace velquist::native::engine {

inline constexpr std::size_t annotation_size_limit = std::size_t{1024} * 1024;
// Text kept of a class name; a longer one is cut there.
inline constexpr std::size_t label_size_limit = 200;

struct Box {
    double xmin = 0;
    double ymin = 0;
    double xmax = 0;
    double ymax = 0;
};

struct Annotated_object {
    std::string name;  // UTF-8, as expat gives it
    bool difficult = false;
    bool truncated = false;
    std::optional<Box> box;  // none when a coordinate is missing or not a number
};

struct Annotation {
    enum class Status { read, too_large, malformed, refused_doctype };
    Status status = Status::read;
    // For malformed: expat's message and where it stopped, e.g. "mismatched tag at
    // line 3, column 2".
    std::string error;
    // The <size>'s width and height, when both are whole numbers.
    std::optional<unsigned> width;
    std::optional<unsigned> height;
    std::vector<Annotated_object> objects;
};

// One expat parser, reset for each document.
class Annotation_parser {
public:
    Annotation_parser();
    ~Annotation_parser();
    Annotation_parser(const Annotation_parser&) = delete;
    Annotation_parser& operator=(const Annotation_parser&) = delete;

    // The annotation that the document's bytes hold.
    Annotation parse(std::string_view document);

private:
    XML_ParserStruct* parser_;
    unsigned long salt_ = 0;
};

// The same with a parser of its own.
Annotation parse_annotation(std::string_view document);

}  // namespace velquist::native::engine
