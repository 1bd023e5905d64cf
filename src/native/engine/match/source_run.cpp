#include "native/engine/match/source_run.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "native/engine/base/pipeline.hpp"
#include "native/engine/commit/annotation_linker.hpp"
#include "native/engine/commit/dry_run.hpp"
#include "native/engine/commit/pair_copy.hpp"
#include "native/engine/commit/retired_files.hpp"
#include "native/engine/commit/staging.hpp"
#include "native/engine/commit/write_ahead_budget.hpp"
#include "native/engine/destination/names_at_start.hpp"
#include "native/engine/destination/own_names.hpp"
#include "native/engine/read/md5.hpp"
#include "native/engine/read/read_ahead.hpp"
#include "native/engine/read/true_size.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/posixpath.hpp"

namespace velquist::native::engine {

namespace {

enum class Write_ahead { not_tried, written, failed };

struct Match {
    std::string reference_stem;
    // The module's paths; once the copies are written ahead, their temporaries are
    // the staged ones.
    Pair_paths pair;
    // A real directory at a final name, found by the worker. Earlier pairs only ever
    // put files at final names, so what the worker saw still holds at this entry's turn.
    std::exception_ptr blocked;
    Write_ahead copies = Write_ahead::not_tried;
    // Something stood at a final name when the worker looked.
    bool replacing = false;
    std::uint64_t reserved = 0;  // of the budget, while the copies are written ahead
};

struct Source_entry {
    std::string stem;
    std::optional<Match> match;
    std::string digest;  // empty when the size ruled the entry out unread
    // Not examined by the worker: the consumer examines it at its turn.
    bool left_for_its_turn = false;
    // Its report line, made by whoever examined it and printed once it is settled.
    std::string line;
};

// What every worker reads and no one changes while the workers run.
struct Source_context {
    const Dataset_paths& dataset;
    const Destination& destination;
    const mirror::Names& names;
    const Reference_index& index;
    const std::string& run_token;
    bool dry_run;
    Write_ahead_budget& budget;
    Staging& staging;           // each worker uses its own part
    Retired_files& retired;     // the consumer's alone to hand over to
    Annotation_linker& linker;  // the consumer's alone
    const Read_ahead& read_ahead;
    const True_size& true_size;
    const Destination_names& at_start;
    const Report& report;  // only its lines are made ahead
};

// Whether something stands at a final name, a directory there refused; a name that
// was not in its directory when the run began is not looked up.
bool stands_at(const Place& place, const Names_at_start& at_start) {
    return at_start.may_hold(place.name) && refuse_directory_at(place);
}

// The entry at position, its image open: hashed unless its size rules it out, looked
// up, and when it matches, its pair's checks made and, when write_ahead, its copies
// written ahead.
Source_entry examine_image(const Source_context& context, std::size_t position,
                           const std::string& from_jpg_file, mirror::Input_file&& file,
                           bool write_ahead, Worker& worker) {
    Source_entry entry{
        mirror::splitext(context.names[position]).first, std::nullopt, {}, false, {}};
    std::string& digest = entry.digest;
    std::uint64_t size = 0;
    {
        // Closed once hashed, as the module closes it.
        mirror::Input_file image{std::move(file)};
        if (context.true_size.holds_for(image) &&
            context.index.sizes.count(image.status().st_size) == 0) {
            return entry;
        }
        mirror::Whole_read contents{image};
        const Reference_index& index = context.index;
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
            });
        if (!whole) {
            return entry;
        }
        digest = std::move(*whole);
        size = contents.bytes_read();
    }
    const auto recorded = context.index.stem_by_digest.find(digest);
    if (recorded == context.index.stem_by_digest.end()) {
        return entry;
    }
    Match& match = entry.match.emplace(Match{
        recorded->second,
        pair_paths(context.dataset, context.destination, from_jpg_file, entry.stem,
                   recorded->second, context.run_token, position),
        nullptr,
    });
    try {
        match.replacing = stands_at(match.pair.to_jpg_file, context.at_start.jpg);
        match.replacing =
            stands_at(match.pair.to_xml_file, context.at_start.xml) || match.replacing;
    } catch (const mirror::Host_error&) {
        match.blocked = std::current_exception();
        return entry;
    }
    // An annotation reached through a destination directory may be replaced by an
    // earlier pair: it is copied at its turn.
    if (!write_ahead || context.dry_run || !context.read_ahead.settled(match.pair.from_xml_file)) {
        return entry;
    }
    const std::optional<Pair_paths> staged = context.staging.staged(worker.index, match.pair);
    if (staged && context.budget.reserve(size)) {
        match.reserved = size;
        try {
            copy_to_temporaries(*staged, match.replacing);
            match.pair = *staged;
            match.copies = Write_ahead::written;
        } catch (const mirror::Host_error&) {
            // Not reported from here: the consumer redoes the copy at this entry, after
            // the later entries' copies are gone, and reports what the module would.
            match.copies = Write_ahead::failed;
        }
    }
    return entry;
}

// The report's line for the examined entry at position; none where the pair is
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

// The entry at position examined, and its line made.
Source_entry examine(const Source_context& context, std::size_t position,
                     const std::string& from_jpg_file, mirror::Input_file&& file, bool write_ahead,
                     Worker& worker) {
    Source_entry entry =
        examine_image(context, position, from_jpg_file, std::move(file), write_ahead, worker);
    entry.line = line_of(context, position, entry);
    return entry;
}

// The entry at position, examined by a worker ahead of its turn; left for its turn
// when its image may not be read ahead.
Source_entry examine_ahead(const Source_context& context, std::size_t position, bool write_ahead,
                           Worker& worker) {
    const std::string from_jpg_file =
        mirror::join(context.dataset.from_jpg_dir, context.names[position]);
    std::optional<mirror::Input_file> file =
        context.read_ahead.open(from_jpg_file, context.names.type(position));
    if (!file) {
        return Source_entry{{}, std::nullopt, {}, true, {}};
    }
    return examine(context, position, from_jpg_file, std::move(*file), write_ahead, worker);
}

// The entry at position, examined by the consumer at its turn, as the module does:
// the image opened (and waited for) however its size turns out, and nothing written
// ahead.
Source_entry examine_at_turn(const Source_context& context, std::size_t position,
                             Worker& consumer) {
    const std::string from_jpg_file =
        mirror::join(context.dataset.from_jpg_dir, context.names[position]);
    mirror::Input_file file{from_jpg_file};
    consumer.buffer.resize(hash_chunk_size);
    return examine(context, position, from_jpg_file, std::move(file), false, consumer);
}

// The source entries in listing order, examined ahead by the workers. Whatever the
// workers wrote ahead and the consumer did not take is removed when this goes away.
class Source_entries {
public:
    Source_entries(const Source_context& context, unsigned jobs) : context_{context}, jobs_{jobs} {
        start(true);
    }
    ~Source_entries() { discard_written_ahead(); }
    Source_entries(const Source_entries&) = delete;
    Source_entries& operator=(const Source_entries&) = delete;

    Source_entry take() {
        Source_entry entry = pipeline_->take();
        if (entry.left_for_its_turn) {
            entry = examine_at_turn(context_, next_, consumer_);
        }
        ++next_;
        return entry;
    }

    Write_ahead_budget& budget() const { return context_.budget; }

    Retired_files& retired() const { return context_.retired; }

    Annotation_linker& linker() const { return context_.linker; }

    bool writes_ahead() const { return writing_ahead_; }

    // From the entry after the one just taken, the workers only hash: what they wrote
    // ahead is removed with the staging directories, the old files still held are
    // freed, and the consumer makes every later copy itself.
    void stop_writing_ahead() {
        discard_written_ahead();
        context_.retired.drain();
        context_.staging.remove();
        start(false);
    }

private:
    void start(bool write_ahead) {
        writing_ahead_ = write_ahead && !context_.dry_run;
        const Source_context& context = context_;
        pipeline_ = std::make_unique<Ordered_pipeline<Source_entry>>(
            next_, context.names.size(), jobs_, hash_chunk_size,
            [&context, write_ahead](std::size_t position, Worker& worker) {
                return examine_ahead(context, position, write_ahead, worker);
            });
    }

    void discard_written_ahead() noexcept {
        if (!pipeline_) {
            return;
        }
        pipeline_->stop();
        pipeline_->for_each_left([this](const Source_entry& entry) {
            if (!entry.match) {
                return;
            }
            if (entry.match->copies == Write_ahead::written) {
                remove_temporaries(entry.match->pair);
            }
            context_.budget.release(entry.match->reserved);
        });
        pipeline_.reset();
    }

    const Source_context& context_;
    unsigned jobs_;
    std::size_t next_ = 0;
    bool writing_ahead_ = false;
    std::unique_ptr<Ordered_pipeline<Source_entry>> pipeline_;
    Worker consumer_{0, {}};  // its buffer made when it first examines an entry
};

// The consumer's own copy of a pair. Copies that the workers wrote ahead still hold
// space and inodes that the module's run would not have used yet, and so do old
// files replaced by earlier pairs and not freed yet, or freed only while the copy ran:
// when the copy fails, they are dropped and freed and it is tried once more, and that
// outcome is the one the module would have met.
void copy_now(const Match& match, Source_entries& entries) {
    const std::uint64_t closed_before = entries.retired().closed();
    try {
        copy_to_temporaries(match.pair, match.replacing);
    } catch (const mirror::Host_error&) {
        entries.retired().drain();
        const bool freed = entries.retired().closed() != closed_before;
        if (!entries.writes_ahead() && !freed) {
            throw;
        }
        if (entries.writes_ahead()) {
            entries.stop_writing_ahead();
        }
        copy_to_temporaries(match.pair, match.replacing);
    }
}

// The pair of a matched entry, settled at its turn: the outcome of the checks the
// module makes before copying, then the copies (already written ahead, or made now),
// then the renames. A dry run checks what can be checked without writing.
void settle(const Match& match, Source_entries& entries, bool dry_run) {
    struct Release {
        const Match& match;
        Write_ahead_budget& budget;
        ~Release() { budget.release(match.reserved); }
    } release{match, entries.budget()};
    if (match.blocked) {
        std::rethrow_exception(match.blocked);
    }
    if (dry_run) {
        check_pair_copy(match.pair);
        return;
    }
    if (match.copies == Write_ahead::failed) {
        // Later entries' copies may be what filled the disk: without them, the copy
        // made now fails or succeeds as the module's own would.
        entries.stop_writing_ahead();
    }
    if (match.copies != Write_ahead::written) {
        copy_now(match, entries);
    }
    rename_into_place(match.pair, entries.retired(), match.replacing ? nullptr : &entries.linker());
}

constexpr unsigned retiring_threads = 8;
// Freeing 20,000 written-back files of 2 KiB on ext4 took 1.12 s on 8 threads, 0.98 s
// on 16 and 0.84 s on 32 (bench/floors.cpp, 15 cores); a fresh run frees nothing
// and does not start them.
constexpr unsigned freeing_threads = 32;

}  // namespace

// One step a line, as the module's run reads.
void run_source(const Dataset_paths& dataset, const Destination& destination,
                const Reference_index& index, Listing_ahead& listing_ahead,
                const Job_options& options, Report& report) {
    report.source_directory(dataset.from_jpg_dir);
    const mirror::Names names = listing_ahead.take();
    long long rename_count = 0;
    const Listing_progress listing{options.progress, Progress::Phase::source_run, names.size()};

    Write_ahead_budget budget;
    const std::string run_token = own_names::new_run_token();
    // Made before the entries and gone after them, which remove what is left inside.
    // One part for each worker the pipeline can start.
    Staging staging{destination, run_token,
                    static_cast<unsigned>(std::min(
                        {std::size_t{options.jobs}, names.size(), window_for(options.jobs)}))};
    // Freeing old files mostly waits on the file system's journal, not on a core:
    // however few the job's threads, several of these overlap those waits.
    Retired_files retired{options.dry_run ? 0U : retiring_threads, freeing_threads};
    Annotation_linker linker{!options.dry_run, linker_spins(options.cores)};
    const Read_ahead read_ahead{{{destination.jpg.fd(), destination.jpg.path()},
                                 {destination.xml.fd(), destination.xml.path()}},
                                {dataset.from_jpg_dir, dataset.from_xml_dir}};
    const True_size true_size{dataset.from_jpg_dir};
    const Destination_names at_start{Names_at_start{destination.jpg},
                                     Names_at_start{destination.xml}};
    const Source_context context{dataset,         destination, names,    index,   run_token,
                                 options.dry_run, budget,      staging,  retired, linker,
                                 read_ahead,      true_size,   at_start, report};
    Source_entries entries{context, options.jobs};
    for (std::size_t i = 0; i < names.size(); ++i) {
        stop_if_requested(options);
        Source_entry entry = entries.take();
        if (!entry.match) {
            report.source_file(entry.line);
            listing.entry_done(false);
            continue;
        }
        settle(*entry.match, entries, options.dry_run);
        ++rename_count;
        report.source_file(entry.line);
        listing.entry_done(true);
    }
    report.source_total(rename_count);
}

}  // namespace velquist::native::engine
