#include "native/engine/match/reference_scan.hpp"

#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "native/engine/base/address_space.hpp"
#include "native/engine/base/descriptor_budget.hpp"
#include "native/engine/base/pipeline.hpp"
#include "native/engine/read/md5.hpp"
#include "native/engine/read/read_ahead.hpp"
#include "native/engine/read/stamp.hpp"
#include "native/engine/read/true_size.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

struct Hashed_file {
    std::string digest;
    off_t size = 0;                       // the length of the content hashed
    std::optional<Prefix_digest> prefix;  // when longer than prefix_size
    std::optional<Reference_copy> copy;   // with a prefix, when it can stand for its digest
    // Hashed by a worker: the file as it was when opened, confirmed at its turn.
    std::optional<Read_mark> read;
    std::string stem;
    // Its report line as a new digest's, made by whoever hashed it; a duplicate's is
    // made at its turn, when the index tells.
    std::string line;
};

// What the scan knows of its directory while the workers hash.
struct Scan_context {
    const std::string& directory;
    const mirror::Names& names;
    const Report& report;
    const True_size& true_size;
    int directory_fd;  // the directory held, or -1
};

Hashed_file hash_file(const Scan_context& context, std::size_t position, mirror::Input_file&& file,
                      Buffer& buffer) {
    Hashed_file hashed;
    const std::string_view name = context.names[position];
    {
        mirror::Input_file open{std::move(file)};
        mirror::Whole_read contents{open};
        hashed.digest = md5_hexdigest(contents, buffer, &hashed.prefix);
        hashed.size = static_cast<off_t>(contents.bytes_read());
        if (hashed.prefix) {
            hashed.copy = Reference_copy::of(context.directory_fd, name, open,
                                             context.true_size.holds_for(open),
                                             contents.bytes_read(), hashed.digest);
        }
    }
    hashed.stem = mirror::splitext(name).first;
    hashed.line =
        context.report.reference_line({context.directory, position + 1, context.names.size(), name,
                                       hashed.stem, hashed.digest, nullptr});
    return hashed;
}

// The directory held for reading its files again later; -1 in it when it cannot be.
Descriptor open_directory(const std::string& path) {
    return Descriptor{::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
}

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

    // Room for every file at once, so that the consumer never rehashes as it goes.
    index.stem_by_digest.reserve(index.stem_by_digest.size() + names.size());
    index.sizes.reserve(index.sizes.size() + names.size());
    // Nothing is renamed while the references are read: only what is not a regular
    // file waits for its turn.
    const Read_ahead read_ahead;
    const True_size true_size{directory};
    const int held = index.directories.emplace_back(open_directory(directory)).get();
    const Scan_context context{directory, names, report, true_size, held};
    // A worker holds the file it hashes. Left over: one for the consumer's file at its
    // turn, one for the listing of the source images going on meanwhile, and one for
    // what the hashing opens once (OpenSSL reads its configuration at the first digest).
    const unsigned workers =
        std::min(workers_within_descriptors(options.jobs, 1, 3),
                 workers_within_address_space(options.jobs, hash_chunk_size));
    Ordered_pipeline<Hashed_file> hashing{
        0,
        names.size(),
        workers,
        hash_chunk_size,
        [&](std::size_t position, Worker& worker) -> std::optional<Hashed_file> {
            const timespec began = read_begins();
            std::optional<mirror::Input_file> file =
                read_ahead.open(mirror::join(directory, names[position]), names.type(position));
            if (!file) {
                return std::nullopt;
            }
            const Read_mark read{stamp_of(file->status()), began};
            Hashed_file hashed = hash_file(context, position, std::move(*file), worker.buffer);
            hashed.read = read;
            return hashed;
        },
        [&](std::size_t position, Worker& consumer) {
            return hash_file(context, position,
                             mirror::Input_file{mirror::join(directory, names[position])},
                             consumer.buffer);
        },
        // Changed since the worker read it: hashed again, as the module reads it now.
        [&](const Hashed_file& hashed, std::size_t position) {
            return hashed.read && still_as_read_at(*hashed.read, mirror::join(directory, names[position]));
        }};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        Hashed_file hashed = hashing.take();
        index.sizes.insert(hashed.size);
        if (hashed.prefix) {
            index.prefixes.emplace(
                Sized_prefix{static_cast<std::uint64_t>(hashed.size), *hashed.prefix},
                std::move(hashed.copy));
        }

        const auto recorded = index.stem_by_digest.find(hashed.digest);
        if (recorded != index.stem_by_digest.end()) {
            report.reference_file(
                report.reference_line({directory, i + 1, names.size(), names[i], hashed.stem,
                                       hashed.digest, &recorded->second}));
            listing.entry_done(true);
            continue;
        }
        index.stem_by_digest.emplace(std::move(hashed.digest), std::move(hashed.stem));
        report.reference_file(hashed.line);
        listing.entry_done(false);
    }
}

}  // namespace velquist::native::engine
