/*
 * Hashes a directory's .jpg files through a pipeline, while the calling thread takes the results
 * in listing order, fills the index and reports each file. A file that could not be opened ahead
 * comes back marked, and the calling thread opens and hashes it when its position comes up. The
 * first stem seen for a digest stays recorded, and later files with that digest are reported as
 * its duplicates. Digests already in the index when the scan starts count as seen.
 */
#include "native/engine/reference_scan.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "native/engine/md5.hpp"
#include "native/engine/pipeline.hpp"
#include "native/engine/read_ahead.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

struct Hashed_file {
    std::string digest;
    off_t size = 0;  // the length of the content hashed
    std::optional<Prefix_digest> prefix;  // when longer than prefix_size
    // Not hashed by the worker: the consumer hashes it at its turn.
    bool left_for_its_turn = false;
};

Hashed_file hash_file(mirror::Input_file&& file, std::vector<char>& buffer) {
    // Owned here from now on and destroyed on return, so the file does not live on while its
    // result waits for its turn.
    mirror::Input_file open{std::move(file)};
    mirror::Whole_read contents{open};
    std::optional<Prefix_digest> prefix;
    std::string digest = md5_hexdigest(contents, buffer, &prefix);
    // The size is what was read, not what the file's status states, so it is asked for only after
    // the hashing has consumed the contents.
    return Hashed_file{std::move(digest), static_cast<off_t>(contents.bytes_read()), prefix};
}

// Order and types are kept, because a position in the result is used to look up both name and
// type, and the result's size is the total reported.
mirror::Names jpg_names(const mirror::Names& names) {
    mirror::Names kept;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (mirror::endswith(names[i], texts::jpg)) {
            kept.push_back(names[i], names.type(i));
        }
    }
    return kept;
}

}  // namespace

// One step a line, as the module's scan reads.
void scan_reference(const std::string& directory, Reference_index& index, Report& report,
                    const Job_options& options, Progress::Phase phase) {
    report.reference_directory(directory);
    const mirror::Names names = jpg_names(mirror::listdir(directory));
    const Listing_progress listing{options.progress, phase, names.size()};

    // Nothing is renamed while the references are read: only what is not a regular
    // file waits for its turn.
    const Read_ahead read_ahead;
    // Declared after names and read_ahead, which its function uses by reference: locals are
    // destroyed in reverse order, so the pipeline goes first, even when an exception leaves the
    // loop.
    Ordered_pipeline<Hashed_file> hashing{
        0, names.size(), options.jobs, hash_chunk_size, [&](std::size_t position, Worker& worker) {
            std::optional<mirror::Input_file> file =
                read_ahead.open(mirror::join(directory, names[position]), names.type(position));
            return file ? hash_file(std::move(*file), worker.buffer)
                        : Hashed_file{{}, 0, std::nullopt, true};
        }};
    std::vector<char> consumer_buffer;
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        const std::string stem = mirror::splitext(names[i]).first;
        // Taken exactly once for each name, before anything can skip ahead: the result carries no
        // name, so only the order ties it to names[i].
        Hashed_file hashed = hashing.take();
        if (hashed.left_for_its_turn) {
            // Allocates at the first file left for its turn; later calls find the size already
            // right.
            consumer_buffer.resize(hash_chunk_size);
            hashed = hash_file(mirror::Input_file{mirror::join(directory, names[i])},
                               consumer_buffer);
        }
        index.sizes.insert(hashed.size);
        if (hashed.prefix) {
            index.prefixes.insert({static_cast<std::uint64_t>(hashed.size), *hashed.prefix});
        }

        const auto recorded = index.stem_by_digest.find(hashed.digest);
        // If a.jpg and b.jpg hold the same bytes, a is recorded first; b then finds that entry, is
        // reported with a's stem and leaves the index's stem as it is.
        if (recorded != index.stem_by_digest.end()) {
            report.reference_file({directory, i + 1, names.size(), names[i], stem, hashed.digest,
                                   &recorded->second});
            listing.entry_done(true);
            continue;
        }
        index.stem_by_digest.emplace(hashed.digest, stem);
        report.reference_file(
            {directory, i + 1, names.size(), names[i], stem, hashed.digest, nullptr});
        listing.entry_done(false);
    }
}

}  // namespace velquist::native::engine
