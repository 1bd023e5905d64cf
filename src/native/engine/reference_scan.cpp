#include "native/engine/reference_scan.hpp"

#include <vector>

#include "native/engine/md5.hpp"
#include "native/engine/pipeline.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

struct Hashed_file {
    std::string digest;
    off_t size = 0;
};

std::vector<std::string> jpg_names(std::vector<std::string> names) {
    std::vector<std::string> kept;
    for (std::string& name : names) {
        if (mirror::endswith(name, texts::jpg)) {
            kept.push_back(std::move(name));
        }
    }
    return kept;
}

}  // namespace

// One step a line, as the module's scan reads.
void scan_reference(const std::string& directory, Reference_index& index, Output& output,
                    const Job_options& options, Progress::Phase phase) {
    output.line(std::string{texts::scan_header} + directory);
    const std::vector<std::string> names = jpg_names(mirror::listdir(directory));
    const std::string num = mirror::str(static_cast<long long>(names.size()));
    const Listing_progress listing{options.progress, phase, names.size()};

    Ordered_pipeline<Hashed_file> hashing{
        0, names.size(), options.jobs, hash_chunk_size, [&](std::size_t position, Worker& worker) {
            mirror::Input_file file{mirror::join(directory, names[position])};
            return Hashed_file{md5_hexdigest(file, worker.buffer), file.status().st_size};
        }};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        const std::string stem = mirror::splitext(names[i]).first;
        const Hashed_file hashed = hashing.take();
        const std::string position = mirror::str(static_cast<long long>(i) + 1);
        index.sizes.insert(hashed.size);

        const auto recorded = index.stem_by_digest.find(hashed.digest);
        if (recorded != index.stem_by_digest.end()) {
            output.line(
                mirror::format(texts::duplicate_line, {position, num, recorded->second, stem}));
            listing.entry_done(true);
            continue;
        }
        index.stem_by_digest.emplace(hashed.digest, stem);
        output.line(mirror::format(texts::progress_line, {position, num, stem}));
        listing.entry_done(false);
    }
}

}  // namespace velquist::native::engine
