/*
 * Turns report events into compact JSON text and hands each to the shared Output as a single line.
 * Each event method builds a fresh ordered object, wrapping byte strings through the small
 * helpers, and passes it to write(). That tries a strict dump first and, only when it throws, adds
 * base64 fields and dumps again with replacement characters. No state is carried from one event to
 * the next, so line order is simply call order.
 */
#include "native/engine/json_report.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velquist::native::engine {

namespace {

// Keys in the order they were set, so that "event" leads each line.
using Json = nlohmann::ordered_json;

constexpr char base64_suffix[] = "_base64";

// EVP_EncodeBlock writes a terminating NUL that its return value leaves out, hence the extra byte
// and the resize. For 4 bytes the buffer is 4 * 2 + 1 = 9 long, and 8 characters are kept.
std::string base64(const std::string& bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

// A strict dump is the test itself, so this rejects the same strings that make the first dump in
// write() throw.
bool is_utf8(const std::string& bytes) {
    try {
        static_cast<void>(Json(bytes).dump());
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

// Looks at the array's own string elements only, not inside nested arrays or objects.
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
    // Collected apart and set after the loop: adding a key to an ordered object can move its
    // members and invalidate the iteration.
    std::vector<std::pair<std::string, Json>> added;
    for (auto& [key, value] : object.items()) {
        if (value.is_object()) {
            add_exact_bytes(value);
        } else if (value.is_string() && !is_utf8(value.get_ref<const std::string&>())) {
            added.emplace_back(key + base64_suffix, base64(value.get_ref<const std::string&>()));
        } else if (value.is_array() && any_not_utf8(value)) {
            Json exact = Json::array();
            for (const Json& element : value) {
                // A null holds the place of an element that is not a string, so indexes match the
                // original array. For the bytes "a" and 0xFF the result is "YQ==" and "/w==".
                exact.push_back(element.is_string() ? Json(base64(element.get<std::string>()))
                                                    : Json(nullptr));
            }
            added.emplace_back(key + base64_suffix, std::move(exact));
        }
    }
    for (auto& [key, value] : added) {
        object[key] = std::move(value);
    }
}

Json text_of(std::string_view bytes) { return Json(std::string{bytes}); }

Json stem_or_null(const std::string* stem) { return stem == nullptr ? Json(nullptr) : Json(*stem); }

Json digest_or_null(std::string_view digest) {
    return digest.empty() ? Json(nullptr) : text_of(digest);
}

// event may gain fields here. Nothing reaches output until a dump has succeeded whole, and a
// failure of output.line() passes to the caller.
void write(Output& output, Json& event) {
    std::string text;
    try {
        text = event.dump();
    } catch (const Json::type_error&) {
        // Only a string that is not UTF-8 makes the dump throw; such strings are rare,
        // so they are looked for only then.
        add_exact_bytes(event);
        text = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    output.line(text);
}

}  // namespace

void Json_report::reference_directory(std::string_view directory) {
    Json event;
    event["event"] = "reference_directory";
    event["directory"] = text_of(directory);
    write(output_, event);
}

void Json_report::reference_file(const Reference_file& file) {
    Json event;
    event["event"] = "reference_file";
    event["directory"] = text_of(file.directory);
    event["position"] = file.position;
    event["count"] = file.count;
    event["name"] = text_of(file.name);
    event["stem"] = text_of(file.stem);
    event["digest"] = text_of(file.digest);
    event["duplicate_of"] = stem_or_null(file.duplicate_of);
    write(output_, event);
}

void Json_report::reference_total(std::size_t digests) {
    Json event;
    event["event"] = "reference_total";
    event["digests"] = digests;
    write(output_, event);
}

void Json_report::source_directory(std::string_view directory) {
    Json event;
    event["event"] = "source_directory";
    event["directory"] = text_of(directory);
    write(output_, event);
}

void Json_report::source_file(const Source_file& file) {
    Json event;
    event["event"] = "source_file";
    event["position"] = file.position;
    event["count"] = file.count;
    event["name"] = text_of(file.name);
    event["stem"] = text_of(file.stem);
    event["digest"] = digest_or_null(file.digest);
    if (file.match == nullptr) {
        event["match"] = nullptr;
    } else {
        // This reference points into event's storage, so match is filled before anything else is
        // added to event.
        Json& match = event["match"];
        match["reference_stem"] = text_of(file.match->reference_stem);
        match["image"] = text_of(file.match->image);
        match["annotation"] = text_of(file.match->annotation);
    }
    write(output_, event);
}

void Json_report::source_total(long long pairs) {
    Json event;
    event["event"] = "source_total";
    event["pairs"] = pairs;
    write(output_, event);
}

void Json_report::failure(const mirror::Host_error& error) noexcept {
    // Building the object can throw as well as writing it, and an exception leaving a noexcept
    // method would terminate the process.
    try {
        Json event;
        event["event"] = "error";
        event["type"] = error.type();
        // Error number 0 means there is none and is written as null.
        event["errno"] = error.error_number() != 0 ? Json(error.error_number()) : Json(nullptr);
        event["message"] = error.message();
        event["paths"] = error.paths();
        write(output_, event);
    } catch (...) {
        // The output that failed may be the one written to; the line on standard error
        // still tells the failure.
    }
}

}  // namespace velquist::native::engine
