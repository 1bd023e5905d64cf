/*
 * Makes a line of JSON for each of the run's events. The objects for the listing events are built
 * once with all their members; each event overwrites the values through references into them, and
 * the whole is then dumped to text. Directory and total objects belong to the report, while the
 * objects for single files belong to the thread that makes the line, so that several threads can
 * make lines at once. Text that is not UTF-8 takes a slower path, which adds its exact bytes in
 * base64.
 */
#include "native/engine/report/json_report.hpp"

#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquist::native::engine {

namespace {

// Keys in the order they were set, so that "event" leads each line.
using Json = nlohmann::ordered_json;

// Put after the member's own key: a stem that is not UTF-8 gets a "stem_base64" beside it.
constexpr char base64_suffix[] = "_base64";

std::string base64(const std::string& bytes) {
    // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock writes
    // at the end: 4 bytes need 4 * 2 + 1 = 9.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    // The length returned leaves out the NUL, so this cuts it off: 8 of those 9 characters stay.
    text.resize(static_cast<std::size_t>(length));
    return text;
}

bool is_utf8(const std::string& bytes) {
    try {
        // The library's own strict dump is the test, so the answer agrees with what makes
        // text_of's first dump throw.
        static_cast<void>(Json(bytes).dump());
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

bool any_not_utf8(const Json& array) {
    for (const Json& element : array) {
        if (element.is_string() && !is_utf8(element.get_ref<const std::string&>())) {
            return true;
        }
    }
    return false;
}

// Beside each string of object (and of the objects within) that is not UTF-8, its
// bytes in base64; beside an array of strings with such a string, all its elements'.
void add_exact_bytes(Json& object) {
    // Collected here and added after the loop: an ordered object keeps its members in a vector,
    // and adding one during the walk could move them from under the iterator.
    std::vector<std::pair<std::string, Json>> added;
    for (auto& [key, value] : object.items()) {
        if (value.is_object()) {
            // A nested object gets its additions inside itself, as "match" does for its paths.
            add_exact_bytes(value);
        } else if (value.is_string() && !is_utf8(value.get_ref<const std::string&>())) {
            added.emplace_back(key + base64_suffix, base64(value.get_ref<const std::string&>()));
        } else if (value.is_array() && any_not_utf8(value)) {
            Json exact = Json::array();
            for (const Json& element : value) {
                // An element that is not a string becomes null, so that both arrays keep the same
                // indexes.
                exact.push_back(element.is_string() ? Json(base64(element.get<std::string>()))
                                                    : Json(nullptr));
            }
            added.emplace_back(key + base64_suffix, std::move(exact));
        }
    }
    for (auto& [key, value] : added) {
        // New keys go to the end, so "event" still leads the line.
        object[key] = std::move(value);
    }
}

using Number = Json::number_unsigned_t;

std::string text_of(const Json& event) {
    try {
        return event.dump();
    } catch (const Json::type_error&) {
        // Only a string that is not UTF-8 makes the dump throw; such strings are rare,
        // so they are looked for only then.
        Json exact = event;
        // Works on the copy, because event is an object used again for later lines, and an added
        // member would stay in it and could move the numbers that its slots refer to.
        add_exact_bytes(exact);
        // Keeps the first dump's layout, on one line with non-ASCII text unescaped, but writes
        // U+FFFD for invalid bytes instead of throwing.
        return exact.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// The member must already be there as a string: object[key] would add a missing one as null, and
// get_ref then throws.
std::string& text_at(Json& object, const char* key) { return object[key].get_ref<std::string&>(); }

Number& number_at(Json& object, const char* key) { return object[key].get_ref<Number&>(); }

// Assigning keeps the string's capacity, so a value that fits in it needs no allocation.
void put(std::string& slot, std::string_view bytes) { slot.assign(bytes.data(), bytes.size()); }

// An event of one kind, made once with all its members: each event only overwrites
// the values in place, which keeps the report's objects off the allocator.
Json event_object(const char* kind, std::initializer_list<std::pair<const char*, Json>> members) {
    Json object;
    object["event"] = kind;
    for (const auto& [key, value] : members) {
        object[key] = value;
    }
    return object;
}

const Json text_value = Json(std::string{});
// Made from a Number so that it is stored as unsigned; get_ref in number_at throws for a signed
// integer, even one of the same value.
const Json number_value = Json(Number{0});
const Json null_value = Json(nullptr);

// object is declared before directory because members are initialised in that order and the
// reference is taken from the built object. It is initialised with parentheses, as braces could
// wrap it in an array. A copied event would still write into the first one's string, so events are
// made in place and stay there.
struct Directory_event {
    explicit Directory_event(const char* kind)
        : object(event_object(kind, {{"directory", text_value}})),
          directory{text_at(object, "directory")} {}
    Json object;
    std::string& directory;
};

// Members that both listings' entries have, after "event" and, for a reference file,
// "directory".
struct Entry_slots {
    // All four keys must be in the object already, and it must get no new members afterwards,
    // since the numbers lie in the members' own storage.
    explicit Entry_slots(Json& object)
        : position{number_at(object, "position")},
          count{number_at(object, "count")},
          name{text_at(object, "name")},
          stem{text_at(object, "stem")} {}
    Number& position;
    Number& count;
    std::string& name;
    std::string& stem;
};

// Comes in two shapes, because a member's type is settled when the object is made: duplicate_of is
// text in one and null in the other, where the pointer is null too.
struct Reference_file_event {
    explicit Reference_file_event(bool duplicate)
        : object(event_object("reference_file",
                              {{"directory", text_value},
                               {"position", number_value},
                               {"count", number_value},
                               {"name", text_value},
                               {"stem", text_value},
                               {"digest", text_value},
                               {"duplicate_of", duplicate ? text_value : null_value}})),
          directory{text_at(object, "directory")},
          entry{object},
          digest{text_at(object, "digest")},
          duplicate_of{duplicate ? &text_at(object, "duplicate_of") : nullptr} {}
    Json object;
    std::string& directory;
    Entry_slots entry;
    std::string& digest;
    std::string* duplicate_of;
};

// Decides which members are null: both digest and match for unread, match alone for unmatched,
// neither for matched.
enum class Source_kind { unread, unmatched, matched };

// The members that can be null are held by pointer, null whenever the JSON value is. The braces of
// "match" make an object, not an array, because each element in them is a pair that starts with a
// string.
struct Source_file_event {
    explicit Source_file_event(Source_kind kind)
        : object(event_object(
              "source_file",
              {{"position", number_value},
               {"count", number_value},
               {"name", text_value},
               {"stem", text_value},
               {"digest", kind == Source_kind::unread ? null_value : text_value},
               {"match", kind == Source_kind::matched ? Json{{"reference_stem", text_value},
                                                             {"image", text_value},
                                                             {"annotation", text_value}}
                                                      : null_value}})),
          entry{object},
          digest{kind == Source_kind::unread ? nullptr : &text_at(object, "digest")},
          reference_stem{kind == Source_kind::matched ? &text_at(object["match"], "reference_stem")
                                                      : nullptr},
          image{kind == Source_kind::matched ? &text_at(object["match"], "image") : nullptr},
          annotation{kind == Source_kind::matched ? &text_at(object["match"], "annotation")
                                                  : nullptr} {}
    Json object;
    Entry_slots entry;
    std::string* digest;
    std::string* reference_stem;
    std::string* image;
    std::string* annotation;
};

struct Total_event {
    Total_event(const char* kind, const char* key)
        : object(event_object(kind, {{key, number_value}})), total{number_at(object, key)} {}
    Json object;
    Number& total;
};

void put_entry(Entry_slots& slots, std::size_t position, std::size_t count, std::string_view name,
               std::string_view stem) {
    slots.position = position;
    slots.count = count;
    put(slots.name, name);
    put(slots.stem, stem);
}

}  // namespace

// One set for the whole report, overwritten without a lock, so the directory and total events have
// to come from one thread at a time.
struct Json_report::Events {
    Directory_event reference_directory{"reference_directory"};
    Total_event reference_total{"reference_total", "digests"};
    Directory_event source_directory{"source_directory"};
    Total_event source_total{"source_total", "pairs"};
};

namespace {

// A file's objects, one set for each thread that makes lines.
struct File_events {
    // One object for each shape a line can take, so that no line has to turn a null member into
    // text or back.
    Reference_file_event reference{false};
    Reference_file_event duplicate{true};
    Source_file_event unread{Source_kind::unread};
    Source_file_event unmatched{Source_kind::unmatched};
    Source_file_event matched{Source_kind::matched};
};

}  // namespace

Json_report::Json_report(Output& output) : Report{output}, events_{std::make_unique<Events>()} {}

// Defined here, where Events is complete, as the unique_ptr needs to delete it.
Json_report::~Json_report() = default;

void Json_report::reference_directory(std::string_view directory) {
    Directory_event& event = events_->reference_directory;
    put(event.directory, directory);
    output().line(text_of(event.object));
}

std::string Json_report::reference_line(const Reference_file& file) const {
    // Built at a thread's first call and kept until the thread ends. Every slot of the chosen
    // object is overwritten before the dump, so nothing of the entry before it shows.
    thread_local File_events events;
    Reference_file_event& event =
        file.duplicate_of != nullptr ? events.duplicate : events.reference;
    put(event.directory, file.directory);
    put_entry(event.entry, file.position, file.count, file.name, file.stem);
    put(event.digest, file.digest);
    if (file.duplicate_of != nullptr) {
        put(*event.duplicate_of, *file.duplicate_of);
    }
    return text_of(event.object);
}

void Json_report::reference_total(std::size_t digests) {
    events_->reference_total.total = digests;
    output().line(text_of(events_->reference_total.object));
}

void Json_report::source_directory(std::string_view directory) {
    Directory_event& event = events_->source_directory;
    put(event.directory, directory);
    output().line(text_of(event.object));
}

std::string Json_report::source_line(const Source_file& file) const {
    thread_local File_events events;
    // A match decides first; without one, an empty digest stands for an entry that was not read.
    Source_file_event& event = file.match != nullptr ? events.matched
                               : file.digest.empty() ? events.unread
                                                     : events.unmatched;
    put_entry(event.entry, file.position, file.count, file.name, file.stem);
    // Null only in the unread object, whose digest stays null.
    if (event.digest != nullptr) {
        put(*event.digest, file.digest);
    }
    if (file.match != nullptr) {
        put(*event.reference_stem, file.match->reference_stem);
        put(*event.image, file.match->image);
        put(*event.annotation, file.match->annotation);
    }
    // The text is a string of its own, so the object is free for this thread's next entry.
    return text_of(event.object);
}

void Json_report::source_total(long long pairs) {
    // pairs must not be negative: the cast would wrap it round to a huge count.
    events_->source_total.total = static_cast<Number>(pairs);
    output().line(text_of(events_->source_total.object));
}

void Json_report::failure(const mirror::Host_error& error) noexcept {
    if (output().failed()) {
        // The failure is this output's own, or followed one of its own: the record
        // could not reach the descriptor, and would only fail again when flushed.
        return;
    }
    // Building the object and its text can throw as well as the writing, and an exception leaving
    // a noexcept function would end the program. An error number of 0 is written as null.
    try {
        output().line(text_of(event_object(
            "error",
            {{"type", error.type()},
             {"errno", error.error_number() != 0 ? Json(error.error_number()) : null_value},
             {"message", error.message()},
             {"paths", error.paths()}})));
    } catch (...) {
        // The output that failed may be the one written to; the line on standard error
        // still tells the failure.
    }
}

}  // namespace velquist::native::engine
