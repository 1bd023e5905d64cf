/*
 * Fills an Annotation from a document in a single pass of expat callbacks, with no tree built.
 * Opening tags move the place down from the root to a size, an object or one of their fields,
 * character data is gathered there, and closing tags convert the text and move the place back up.
 * An element that does not matter is only counted until it closes, which skips all it contains. A
 * document type declaration stops the parse, and the outcome becomes a status, or bad_alloc when
 * memory runs out.
 */
#include "native/engine/report/annotation.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <new>
#include <type_traits>
#include <cstring>
#include <memory>
#include <random>

namespace velquist::native::engine {

namespace {

// Where the parser stands: the elements that matter, by their place under the root.
enum class Place { other, size, size_width, size_height, object, object_field, bndbox, coordinate };

// The state of one parse, which the callbacks reach through expat's user data. While other_depth
// is above 0, place stays at the last element that matters, ready for when the skipped one closes.
struct Reading {
    XML_Parser parser = nullptr;
    Annotation annotation;
    bool refused = false;
    std::size_t depth = 0;  // elements open, the root being 1
    Place place = Place::other;
    std::size_t other_depth = 0;  // elements open inside one that does not matter
    std::string field;            // the name of the open <object> child or coordinate
    std::string text;             // its text so far
    // The open object's coordinates, found so far.
    std::optional<double> xmin, ymin, xmax, ymax;
};

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The whole text as a number of type T, blanks around it allowed.
template <typename T>
std::optional<T> parsed(std::string_view text) {
    text = trimmed(text);
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must reach the end of the text: " 640 " gives 640, but "640px" gives nothing, and
    // neither does "640.0" when T is unsigned.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<double> number(std::string_view text) { return parsed<double>(text); }

std::optional<unsigned> whole(std::string_view text) { return parsed<unsigned>(text); }

bool is_coordinate(std::string_view name) {
    return name == "xmin" || name == "ymin" || name == "xmax" || name == "ymax";
}

void XMLCALL start(void* data, const XML_Char* element, const XML_Char** /*attributes*/) {
    auto& reading = *static_cast<Reading*>(data);
    // Counted for skipped elements too, as the closing tag takes one off in either case.
    ++reading.depth;
    const std::string_view name{element};
    if (reading.other_depth > 0) {
        ++reading.other_depth;
        return;
    }
    Place next = Place::other;
    switch (reading.place) {
        case Place::other:
            // Place::other also stands for being directly under the root, so the depth tells the
            // root (1) from its children (2). The root's name is not checked.
            if (reading.depth == 2 && name == "size") next = Place::size;
            else if (reading.depth == 2 && name == "object") {
                next = Place::object;
                reading.annotation.objects.emplace_back();
                // Cleared for each object, so that one without a coordinate cannot take over the
                // value of the object before it.
                reading.xmin = reading.ymin = reading.xmax = reading.ymax = std::nullopt;
            } else if (reading.depth == 1) {
                return;  // the root
            }
            break;
        case Place::size:
            if (name == "width") next = Place::size_width;
            else if (name == "height") next = Place::size_height;
            break;
        case Place::object:
            if (name == "bndbox") next = Place::bndbox;
            else if (name == "name" || name == "difficult" || name == "truncated") {
                next = Place::object_field;
                reading.field = name;
            }
            break;
        case Place::bndbox:
            if (is_coordinate(name)) {
                next = Place::coordinate;
                reading.field = name;
            }
            break;
        default:
            break;
    }
    // This covers an element nested in a field as well: in <name>ca<b>x</b>r</name>, the b is
    // skipped and the text gathered is "car", since the text is cleared only when an element that
    // matters opens.
    if (next == Place::other) {
        reading.other_depth = 1;
        return;
    }
    reading.place = next;
    reading.text.clear();
}

void XMLCALL end(void* data, const XML_Char* /*element*/) {
    auto& reading = *static_cast<Reading*>(data);
    --reading.depth;
    // The closing tag of a skipped element leaves place alone; at 0 again, the next tag belongs to
    // the element that was open before.
    if (reading.other_depth > 0) {
        --reading.other_depth;
        return;
    }
    Annotation& annotation = reading.annotation;
    switch (reading.place) {
        case Place::size_width:
            // Text that is not a whole number leaves the width empty, and a repeated element
            // replaces the earlier value.
            annotation.width = whole(reading.text);
            reading.place = Place::size;
            break;
        case Place::size_height:
            annotation.height = whole(reading.text);
            reading.place = Place::size;
            break;
        case Place::object_field: {
            // The object was added when its tag opened, so back() is the one now open.
            Annotated_object& object = annotation.objects.back();
            if (reading.field == "name") {
                object.name = std::string{trimmed(reading.text)};
            } else {
                // Anything that is not a number counts as 0, so "1" sets the flag, while "0",
                // "yes" and an empty text clear it.
                const bool set = number(reading.text).value_or(0) != 0;
                (reading.field == "difficult" ? object.difficult : object.truncated) = set;
            }
            reading.place = Place::object;
            break;
        }
        case Place::coordinate: {
            const std::optional<double> value = number(reading.text);
            if (reading.field == "xmin") reading.xmin = value;
            else if (reading.field == "ymin") reading.ymin = value;
            else if (reading.field == "xmax") reading.xmax = value;
            else reading.ymax = value;
            reading.place = Place::bndbox;
            break;
        }
        case Place::bndbox:
            // The box is made only from four numbers; with ymax missing, the object stays in the
            // list without one.
            if (reading.xmin && reading.ymin && reading.xmax && reading.ymax) {
                annotation.objects.back().box = Box{*reading.xmin, *reading.ymin, *reading.xmax,
                                                    *reading.ymax};
            }
            reading.place = Place::object;
            break;
        case Place::size:
        case Place::object:
            reading.place = Place::other;
            break;
        case Place::other:
            break;
    }
}

// Expat may give one element's text in several pieces, so each is appended and nothing is
// converted before the closing tag. Blanks between elements arrive here too and are dropped by the
// place.
void XMLCALL characters(void* data, const XML_Char* text, int length) {
    auto& reading = *static_cast<Reading*>(data);
    if (reading.other_depth > 0) return;
    switch (reading.place) {
        case Place::size_width:
        case Place::size_height:
        case Place::object_field:
        case Place::coordinate:
            break;
        default:
            return;
    }
    // The limit counts bytes before blanks are trimmed: with 190 held, a piece of 30 adds 10, and
    // later pieces add none.
    const std::size_t room =
        label_size_limit > reading.text.size() ? label_size_limit - reading.text.size() : 0;
    reading.text.append(text, std::min(static_cast<std::size_t>(length), room));
}

// Any document type declaration, internal subset or not, stops the parse before a
// declaration in it is read.
void XMLCALL doctype(void* data, const XML_Char* /*name*/, const XML_Char* /*system*/,
                     const XML_Char* /*public_id*/, int /*has_internal_subset*/) {
    auto& reading = *static_cast<Reading*>(data);
    // Set before the stop, because the parse then ends with an error that must be told from a
    // malformed document.
    reading.refused = true;
    XML_StopParser(reading.parser, XML_FALSE);
}

}  // namespace

Annotation_parser::Annotation_parser() : parser_{XML_ParserCreate(nullptr)} {
    if (parser_ == nullptr) throw std::bad_alloc{};
    // The salt of expat's hash tables, drawn once: a reset parser would otherwise
    // draw one from the kernel for every document.
    while (salt_ == 0) salt_ = std::random_device{}();
}

Annotation_parser::~Annotation_parser() { XML_ParserFree(parser_); }

// One parser and its buffers serve every call, so an object must not parse on two threads at once.
Annotation Annotation_parser::parse(std::string_view document) {
    // Kept apart from the reading's annotation, so that a document that fails gives back none of
    // the objects found before the failure.
    Annotation refused;
    if (document.size() > annotation_size_limit) {
        refused.status = Annotation::Status::too_large;
        return refused;
    }
    // A reset parser keeps its buffers, and forgets its handlers and user data.
    if (XML_ParserReset(parser_, nullptr) != XML_TRUE) throw std::bad_alloc{};
    // The reset forgets the salt too, and it must be set before parsing starts. The constructor
    // draws until it is not 0, which expat takes as no salt set.
    XML_SetHashSalt(parser_, salt_);
    Reading reading;
    reading.parser = parser_;
    // Points to a local: the pointer is stale after the return, and the next call's reset drops it
    // before expat could use it.
    XML_SetUserData(parser_, &reading);
    XML_SetElementHandler(parser_, start, end);
    XML_SetCharacterDataHandler(parser_, characters);
    XML_SetStartDoctypeDeclHandler(parser_, doctype);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    // The size limit above, 1048576 bytes, keeps the length within an int. XML_TRUE says that this
    // is the whole document, so an element left open is an error.
    const XML_Status status =
        XML_Parse(parser_, document.data(), static_cast<int>(document.size()), XML_TRUE);
    // Tested before status, which is an error here as well and would make a refused document look
    // malformed.
    if (reading.refused) {
        refused.status = Annotation::Status::refused_doctype;
        return refused;
    }
    if (status != XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser_);
        if (code == XML_ERROR_NO_MEMORY) throw std::bad_alloc{};
        refused.status = Annotation::Status::malformed;
        refused.error = std::string{XML_ErrorString(code)} + " at line " +
                        std::to_string(XML_GetCurrentLineNumber(parser_)) + ", column " +
                        std::to_string(XML_GetCurrentColumnNumber(parser_) + 1);
        // Expat counts columns from 0 and lines from 1, hence the 1 added to the column alone.
        return refused;
    }
    // A member of a local is not moved by itself on return; without std::move the objects would be
    // copied.
    return std::move(reading.annotation);
}

// Creates and frees a parser for each call; for many documents, one Annotation_parser saves that.
Annotation parse_annotation(std::string_view document) { return Annotation_parser{}.parse(document); }

}  // namespace velquist::native::engine
