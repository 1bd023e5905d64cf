// How the JSON writers that Debian packages compare for the --json report: the time
// to write a million source-entry events (the report's longest kind, half of them
// with a match) as JSON Lines, and what each does with a name that is not UTF-8.
// Run by hand; it needs nlohmann-json3-dev and rapidjson-dev:
//
//   g++ -O2 -std=c++17 bench/json_writers.cpp -o /tmp/json_writers && /tmp/json_writers
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

constexpr int entries = 1000000;
// Thirty-two plain hexadecimal characters: the length of an MD5 digest written out, with nothing
// that a JSON writer has to escape.
const std::string digest = "0123456789abcdef0123456789abcdef";

// Built as the report builds its objects: keys in the order set, dumped one by one.
template <class Json>
std::size_t with_nlohmann() {
    // Events gather here and are thrown away once counted, so the figure holds formatting and
    // memory work but no output.
    std::string lines;
    std::size_t total = 0;
    for (int i = 0; i < entries; ++i) {
        const std::string name = std::to_string(100000 + i) + ".jpg";
        // A fresh object for each event, so that building and freeing it is part of the time.
        // nlohmann::json keeps its keys sorted, ordered_json keeps them as assigned below; the
        // byte total is the same for both.
        Json event;
        event["event"] = "source_file";
        event["position"] = i + 1;
        event["count"] = entries;
        event["name"] = name;
        // Drops the four characters of ".jpg": "100000.jpg" gives "100000".
        event["stem"] = name.substr(0, name.size() - 4);
        event["digest"] = digest;
        if (i % 2 == 0) {
            // The lookup inserts a null under "match", and the first assignment below turns it
            // into an object. The reference must not outlive another insertion into event:
            // ordered_json stores its members in a vector, which may move them.
            Json& match = event["match"];
            match["reference_stem"] = "train_" + name.substr(0, 6);
            match["image"] = "dest/JPEGImages/train_" + name;
            match["annotation"] = "dest/Annotations/train_" + name.substr(0, 6) + ".xml";
        } else {
            event["match"] = nullptr;
        }
        // Without arguments dump() writes no line breaks and escapes those inside strings, so one
        // event stays one line.
        lines += event.dump();
        lines += '\n';
        // Tested after the append, so a batch passes 1 MiB by less than one event before it is
        // counted and dropped.
        if (lines.size() > (std::size_t{1} << 20)) {
            total += lines.size();
            lines.clear();
        }
    }
    // Adds the last batch, which seldom ends exactly on the limit.
    return total + lines.size();
}

// Writes the same events as with_nlohmann, but straight into the buffer with no object built
// first: the order of the calls is the order of the keys.
std::size_t with_rapidjson() {
    rapidjson::StringBuffer buffer;
    std::size_t total = 0;
    for (int i = 0; i < entries; ++i) {
        const std::string name = std::to_string(100000 + i) + ".jpg";
        const std::string stem = name.substr(0, name.size() - 4);
        // A Writer takes one root value, so each event gets its own; the buffer they share carries
        // the output on from one to the next.
        rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
        writer.StartObject();
        writer.Key("event");
        writer.String("source_file");
        writer.Key("position");
        writer.Uint64(static_cast<std::uint64_t>(i) + 1);
        writer.Key("count");
        writer.Uint64(entries);
        writer.Key("name");
        // Passing the length spares the writer a search for the terminating NUL.
        writer.String(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        writer.Key("stem");
        writer.String(stem.data(), static_cast<rapidjson::SizeType>(stem.size()));
        writer.Key("digest");
        writer.String(digest.data(), static_cast<rapidjson::SizeType>(digest.size()));
        writer.Key("match");
        if (i % 2 == 0) {
            const std::string reference = "train_" + name.substr(0, 6);
            const std::string image = "dest/JPEGImages/train_" + name;
            const std::string annotation = "dest/Annotations/train_" + name.substr(0, 6) + ".xml";
            writer.StartObject();
            writer.Key("reference_stem");
            writer.String(reference.data(), static_cast<rapidjson::SizeType>(reference.size()));
            writer.Key("image");
            writer.String(image.data(), static_cast<rapidjson::SizeType>(image.size()));
            writer.Key("annotation");
            writer.String(annotation.data(), static_cast<rapidjson::SizeType>(annotation.size()));
            writer.EndObject();
        } else {
            writer.Null();
        }
        writer.EndObject();
        // Put on the buffer directly, since the newline stands between two root values and belongs
        // to neither.
        buffer.Put('\n');
        if (buffer.GetSize() > (std::size_t{1} << 20)) {
            total += buffer.GetSize();
            // Clear() keeps the memory, so later batches reuse it.
            buffer.Clear();
        }
    }
    return total + buffer.GetSize();
}

// Runs write once and divides by entries: 2 s would print as 2000 ns an event. write must return
// its byte count, which shows whether the writers produced equally long output.
template <class Write>
void timed(const char* label, Write write) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t bytes = write();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%-24s %.3f s for %d events, %zu bytes: %.0f ns an event\n", label, took.count(),
                entries, bytes, took.count() * 1e9 / entries);
}

// Makes every byte visible: printable ASCII as it is, the rest in hexadecimal, so that an
// unescaped newline shows as <0a> and cannot break the line.
void show_bytes(const char* label, const std::string& text) {
    std::printf("%-24s ", label);
    for (const char c : text) {
        // Where char is signed, 0xc3 would be negative and print as ffffffc3 without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            std::putchar(c);
        } else {
            std::printf("<%02x>", byte);
        }
    }
    std::putchar('\n');
}

}  // namespace

int main() {
    timed("nlohmann::json", with_nlohmann<nlohmann::json>);
    timed("nlohmann::ordered_json", with_nlohmann<nlohmann::ordered_json>);
    timed("rapidjson::Writer", with_rapidjson);

    // A valid two-byte character, two bytes that UTF-8 never uses, then a quote, a backslash, a
    // tab, a newline and a control character that JSON must escape.
    const std::string odd = "caf\xc3\xa9 \xff\xfe \"q\" back\\slash\t new\nline \x01";
    show_bytes("name", odd);
    using handler = nlohmann::json::error_handler_t;
    // Strict throws on the bad bytes, replace puts U+FFFD in their place, and ignore leaves them
    // out.
    for (const auto& [label, how] : {std::pair{"nlohmann strict", handler::strict},
                                     std::pair{"nlohmann replace", handler::replace},
                                     std::pair{"nlohmann ignore", handler::ignore}}) {
        try {
            // The constructor takes any bytes; the encoding is checked only in dump(), so that is
            // where strict throws.
            show_bytes(label, nlohmann::json(odd).dump(-1, ' ', false, how));
        } catch (const std::exception& failure) {
            std::printf("%-24s throws: %s\n", label, failure.what());
        }
    }
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer{buffer};
        writer.String(odd.data(), static_cast<rapidjson::SizeType>(odd.size()));
        // Reading up to the NUL loses nothing, since JSON text holds control characters only as
        // escapes. By default this writer does not validate, so the bad bytes pass through.
        show_bytes("rapidjson", buffer.GetString());
    }
    {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                          rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>
            writer{buffer};
        // With the validating flag String() gives up at the first bad byte and returns false; what
        // it wrote before that stays in the buffer and is shown below.
        const bool written = writer.String(odd.data(), static_cast<rapidjson::SizeType>(odd.size()));
        std::printf("%-24s String() returns %s after writing: ", "rapidjson validating",
                    written ? "true" : "false");
        show_bytes("", buffer.GetString());
    }
    return 0;
}
