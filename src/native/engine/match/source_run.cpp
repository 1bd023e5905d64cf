#include "native/engine/match/source_run.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "native/engine/base/address_space.hpp"
#include "native/engine/base/descriptor.hpp"
#include "native/engine/base/descriptor_budget.hpp"
#include "native/engine/base/pipeline.hpp"
#include "native/engine/commit/committer.hpp"
#include "native/engine/read/md5.hpp"
#include "native/engine/read/read_ahead.hpp"
#include "native/engine/read/stamp.hpp"
#include "native/engine/read/true_size.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/posixpath.hpp"

namespace velquist::native::engine {

namespace {

struct Source_entry {
    std::string stem;
    std::optional<Matched_pair> match;
    std::string digest;  // empty when the size ruled the entry out unread
    // Its report line, made by whoever matched it and printed once it is committed.
    std::string line;
    // Matched by a worker: the image as it was when opened, confirmed at its turn.
    std::optional<Read_mark> image_read;
};

// What every worker reads and no one changes while the workers run.
struct Source_context {
    const Source_dataset& source;
    const mirror::Names& names;
    const Reference_index& index;
    Committer& committer;  // stages from the workers, commits from the consumer
    const Read_ahead& read_ahead;
    const True_size& true_size;
    const Report& report;  // only its lines are made ahead
    // The images' directory, held for the workers to open the listed names in (-1 where
    // it is not held).
    int images_fd;
    const Turn_thread& turn;  // the consumer's
};

// The entry at position, its image open: hashed unless its size rules it out, looked
// up, and when it matches, its pair planned and checked and, with stage, its copies
// staged. Ahead of its turn, an image too long to be held is compared with the
// reference its size and prefix point to, and may throw Read_again.
Source_entry match_image(const Source_context& context, std::size_t position,
                         mirror::Input_file&& file, bool stage, bool ahead, Worker& worker) {
    Source_entry entry{mirror::splitext(context.names[position]).first, std::nullopt, {}, {}, {}};
    std::string& digest = entry.digest;
    std::uint64_t size = 0;
    // A matched image is kept open until its final name is judged against it, and its copy
    // staged from it.
    std::optional<mirror::Input_file> hashed;
    {
        // Closed once hashed, as the module closes it.
        mirror::Input_file image{std::move(file)};
        const bool true_size = context.true_size.holds_for(image);
        if (true_size && context.index.sizes.count(image.status().st_size) == 0) {
            return entry;
        }
        // Ahead, on a worker, the image is judged again at its turn (confirm_at_turn):
        // one that grew after its read fails there, and its read that would return 0
        // is spared.
        mirror::Whole_read contents{image, context.turn.short_at_size(ahead && true_size)};
        const Reference_index& index = context.index;
        const auto expected = static_cast<std::uint64_t>(image.status().st_size);
        // Compared only ahead, and only where the size is the content's. (Two captures
        // keep the function in place, not on the heap, for every image read.)
        std::function<std::unique_ptr<Known_content>(const Prefix_digest&)> compare_long;
        if (ahead && true_size) {
            compare_long =
                [&index, expected](const Prefix_digest& prefix) -> std::unique_ptr<Known_content> {
                const auto found = index.prefixes.find({expected, prefix});
                if (found == index.prefixes.end() || !found->second) {
                    return nullptr;
                }
                return std::make_unique<Reference_copy::Reading>(*found->second);
            };
        }
        std::optional<std::string> whole = md5_hexdigest_unless_prefix(
            contents, worker.buffer,
            [&index](std::uint64_t length, const Prefix_digest& prefix,
                     std::string_view content) -> Prefix_verdict {
                const auto found = index.prefixes.find({length, prefix});
                if (found == index.prefixes.end()) {
                    return {false, {}};
                }
                const std::optional<Reference_copy>& copy = found->second;
                if (copy && copy->holds(content)) {
                    return {true, copy->digest()};
                }
                return {true, {}};
            },
            compare_long,
            // Read no further than its prefix where that rules it out, and not hashed
            // where all of a short one does: a regular file's reads have no effect that
            // reading it whole would make.
            true_size
                ? std::function<bool(std::string_view, Bytes_of)>{[&index](std::string_view bytes,
                                                                           Bytes_of what) {
                      const Head_key key = head_key_of(bytes);
                      return what == Bytes_of::head ? index.head_keys.count(key) == 0
                                                    : index.no_whole_key(key);
                  }}
                : nullptr);
        if (!whole) {
            return entry;
        }
        digest = std::move(*whole);
        size = contents.bytes_read();
        hashed.emplace(std::move(image));
    }
    const auto recorded = context.index.stem_by_digest.find(digest);
    if (recorded == context.index.stem_by_digest.end()) {
        return entry;
    }
    const std::string from_jpg_file = mirror::join(context.source.jpg_dir, context.names[position]);
    Matched_pair& match = entry.match.emplace(Matched_pair{
        recorded->second,
        context.committer.plan(from_jpg_file, entry.stem, recorded->second, position),
        nullptr,
    });
    // An annotation reached through a destination directory may be replaced by an
    // earlier pair: it is copied at its turn.
    const bool settled = context.read_ahead.settled(match.pair.from_xml_file);
    const bool checked = context.committer.check(match, hashed->fd(), settled, worker.buffer);
    if (checked && stage && settled) {
        context.committer.stage(worker.index, match, size, *hashed);
    }
    return entry;
}

// The report's line for the matched entry at position; none where the pair is
// already known to fail.
std::string line_of(const Source_context& context, std::size_t position,
                    const Source_entry& entry) {
    Source_file file{position + 1, context.names.size(), context.names[position],
                     entry.stem,   entry.digest,         nullptr};
    if (!entry.match) {
        return context.report.source_line(file);
    }
    if (entry.match->blocked) {
        return {};
    }
    const Source_match match{entry.match->reference_stem, entry.match->pair.to_jpg_file.path,
                             entry.match->pair.to_xml_file.path};
    file.match = &match;
    return context.report.source_line(file);
}

// The entry at position matched, and its line made.
Source_entry match_entry(const Source_context& context, std::size_t position,
                         mirror::Input_file&& file, bool stage, bool ahead, Worker& worker) {
    Source_entry entry = match_image(context, position, std::move(file), stage, ahead, worker);
    entry.line = line_of(context, position, entry);
    return entry;
}

// The entry at position, matched by a worker ahead of its turn; nothing, to be matched
// at its turn, when its image may not be read ahead or must be read again.
std::optional<Source_entry> match_ahead(const Source_context& context, std::size_t position,
                                        bool stage, Worker& worker) {
    const timespec began = read_begins();
    std::optional<mirror::Input_file> file =
        context.read_ahead.open_entry(context.images_fd, context.source.jpg_dir,
                                      context.names[position], context.names.type(position));
    if (!file) {
        return std::nullopt;
    }
    const Read_mark image{stamp_of(file->status()), began};
    try {
        Source_entry entry = match_entry(context, position, std::move(*file), stage, true, worker);
        entry.image_read = image;
        return entry;
    } catch (const Read_again&) {
        return std::nullopt;
    }
}

// Whether what a worker read for the entry at position is what the module reads at its
// turn: a stat of the image, and of the annotation where its copy was staged or it was
// found in place. Where it is not, what was staged for the entry is discarded.
bool confirm_at_turn(const Source_context& context, std::size_t position, Source_entry& entry) {
    if (!entry.image_read) {
        if (entry.match) {
            context.committer.discard(*entry.match);
        }
        return false;
    }
    if (!entry.match) {
        return still_as_read_at(*entry.image_read,
                                mirror::join(context.source.jpg_dir, context.names[position]));
    }
    const bool holds = context.committer.sources_as_read(*entry.match, *entry.image_read);
    if (!holds) {
        context.committer.discard(*entry.match);
    }
    return holds;
}

// The image opened at its turn. Old files that renames took off final names and that
// are still held to be freed take descriptors the module's run would have free: with
// none left, they are freed and the open is tried once more.
mirror::Input_file open_at_turn(const Source_context& context, const std::string& path) {
    try {
        return mirror::Input_file{path};
    } catch (const mirror::Host_error& failure) {
        if (failure.error_number() != EMFILE) {
            throw;
        }
        context.committer.free_replaced();
        return mirror::Input_file{path};
    }
}

// The entry at position, matched by the consumer at its turn, as the module does:
// the image opened (and waited for) however its size turns out, and nothing staged.
Source_entry match_at_turn(const Source_context& context, std::size_t position, Worker& consumer) {
    const std::string from_jpg_file = mirror::join(context.source.jpg_dir, context.names[position]);
    mirror::Input_file file = open_at_turn(context, from_jpg_file);
    return match_entry(context, position, std::move(file), false, false, consumer);
}

// The source entries in listing order, matched ahead by the workers. Whatever the
// workers staged and the consumer did not take is discarded when this goes away.
class Source_entries {
public:
    Source_entries(const Source_context& context, unsigned jobs) : context_{context}, jobs_{jobs} {
        start(true);
    }
    ~Source_entries() { discard_staged(); }
    Source_entries(const Source_entries&) = delete;
    Source_entries& operator=(const Source_entries&) = delete;

    Source_entry take() {
        Source_entry entry = pipeline_->take();
        ++next_;
        return entry;
    }

    bool stages() const { return staging_; }

    // From the entry after the one just taken, the workers only hash: what they staged
    // is discarded with the staging directories, the old files still held are freed,
    // and the consumer makes every later copy itself.
    void stop_staging() {
        discard_staged();
        context_.committer.stop_staging();
        start(false);
    }

private:
    void start(bool stage) {
        staging_ = stage && !context_.committer.dry_run();
        const Source_context& context = context_;
        pipeline_ = std::make_unique<Ordered_pipeline<Source_entry>>(
            next_, context.names.size(), jobs_, hash_chunk_size,
            [&context, stage = staging_](std::size_t position, Worker& worker) {
                return match_ahead(context, position, stage, worker);
            },
            [&context](std::size_t position, Worker& consumer) {
                return match_at_turn(context, position, consumer);
            },
            // Changed since a worker read it: examined again, as the module reads it now.
            [&context](Source_entry& entry, std::size_t position) {
                return confirm_at_turn(context, position, entry);
            });
    }

    void discard_staged() noexcept {
        if (!pipeline_) {
            return;
        }
        pipeline_->stop();
        pipeline_->for_each_left([this](Source_entry& entry) {
            if (entry.match) {
                context_.committer.discard(*entry.match);
            }
        });
        pipeline_.reset();
    }

    const Source_context& context_;
    unsigned jobs_;
    std::size_t next_ = 0;
    bool staging_ = false;
    std::unique_ptr<Ordered_pipeline<Source_entry>> pipeline_;
};

// The descriptors the consumer's own steps hold at once.
constexpr unsigned consumer_descriptors = 3;

}  // namespace

// One step a line, as the module's run reads.
void run_source(const Source_dataset& source, const Destination& destination,
                const Reference_index& index, Listing_ahead& listing_ahead,
                const Job_options& options, Report& report) {
    report.source_directory(source.jpg_dir);
    const mirror::Names names = listing_ahead.take();
    long long rename_count = 0;
    const Listing_progress listing{options.progress, Progress::Phase::source_run, names.size()};

    // A worker that stages holds staging_worker_descriptors; one that only hashes holds
    // the file it hashes. (The copies staged with no name hold descriptors of their own,
    // within a share of the limit that the committer keeps.) The consumer's own copy
    // takes two, and one more holds what a rename replaces. Each takes its buffer, and
    // its stack, of the address space. The images' directory is held before they are
    // counted, so that it takes none of theirs, and given back where no worker opens.
    Descriptor images{::open(source.jpg_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    const unsigned fitting = workers_within_address_space(options.jobs, hash_chunk_size);
    const unsigned staging =
        options.dry_run
            ? 0U
            : workers_within_descriptors(fitting, staging_worker_descriptors, consumer_descriptors);
    const unsigned workers =
        staging > 0 ? staging : workers_within_descriptors(fitting, 1, consumer_descriptors);
    if (workers == 0) {
        images.close();
    }
    // One part of its staging for each worker the pipeline can start, when they may stage.
    Committer committer{
        destination,
        source,
        static_cast<unsigned>(std::min({std::size_t{staging}, names.size(), window_for(workers)})),
        options.dry_run,
        options.cores,
        options.rewrite_identical};
    const Read_ahead read_ahead{{{destination.jpg.fd(), destination.jpg.path()},
                                 {destination.xml.fd(), destination.xml.path()}},
                                {source.jpg_dir, source.xml_dir}};
    const True_size true_size{source.jpg_dir};
    const Turn_thread turn;
    const Source_context context{source,    names,  index,        committer, read_ahead,
                                 true_size, report, images.get(), turn};
    Source_entries entries{context, workers};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        Source_entry entry = entries.take();
        if (!entry.match) {
            report.source_file(entry.line);
            listing.entry_done(false);
            continue;
        }
        while (committer.commit(*entry.match, entries.stages()) == Committer::Outcome::needs_room) {
            entries.stop_staging();
        }
        ++rename_count;
        report.source_file(entry.line);
        listing.entry_done(true);
    }
    report.source_total(rename_count);
}

}  // namespace velquist::native::engine
