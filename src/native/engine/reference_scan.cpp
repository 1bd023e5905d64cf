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
void scan_reference(const std::string& directory, Reference_index& index, Report& report,
                    const Job_options& options, Progress::Phase phase) {
    report.reference_directory(directory);
    const std::vector<std::string> names = jpg_names(mirror::listdir(directory));
    const Listing_progress listing{options.progress, phase, names.size()};

    Ordered_pipeline<Hashed_file> hashing{
        0, names.size(), options.jobs, hash_chunk_size, [&](std::size_t position, Worker& worker) {
            mirror::Input_file file{mirror::join(directory, names[position])};
            mirror::Whole_read contents{file};
            return Hashed_file{md5_hexdigest(contents, worker.buffer), file.status().st_size};
        }};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        const std::string stem = mirror::splitext(names[i]).first;
        const Hashed_file hashed = hashing.take();
        index.sizes.insert(hashed.size);

        const auto recorded = index.stem_by_digest.find(hashed.digest);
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
