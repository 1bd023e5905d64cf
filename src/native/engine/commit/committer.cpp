#include "native/engine/commit/committer.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <optional>

#include "native/engine/base/descriptor_budget.hpp"
#include "native/engine/commit/dry_run.hpp"
#include "native/engine/destination/own_names.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/shutil.hpp"

namespace velquist::native::engine {

namespace {

constexpr unsigned retiring_threads = 8;
// Freeing 20,000 written-back files of 2 KiB on ext4 took 1.12 s on 8 threads, 0.98 s
// on 16 and 0.84 s on 32 (bench/floors.cpp, 15 cores); a fresh run frees nothing
// and does not start them.
constexpr unsigned freeing_threads = 32;

// A copy with no name holds a descriptor until its pair is committed, which a copy
// under a name does not: they take what the descriptors left free now leave over once
// the workers (each as the source run counts it), the consumer's own steps and the old
// files held to be freed have theirs, and some to spare; as many as the workers'
// window of pairs needs at most. Where few would be left, copies are made under names.
constexpr unsigned consumer_descriptors = 4;
constexpr unsigned spare_descriptors = 32;
constexpr unsigned most_unnamed = 2048;
constexpr unsigned fewest_unnamed = 16;

// Files with no name pay where few workers write at once: on ext4 each is kept on the
// file system's list of orphans until it is linked, and that list is one lock for all.
// Set A on 2 cores, 2 workers: 0.694 s with named temporaries, 0.627 s without; on 15
// workers set A took 0.322 s and 0.336 s, set B 0.078 s and 0.106 s.
constexpr unsigned most_workers_unnamed = 2;

std::uint64_t unnamed_limit(unsigned workers) {
    if (workers > most_workers_unnamed) {
        return 0;
    }
    const std::size_t others = std::size_t{workers} * staging_worker_descriptors +
                               consumer_descriptors + retired_held_limit() + spare_descriptors;
    if (others >= std::numeric_limits<unsigned>::max()) {
        return 0;
    }
    const unsigned fitting =
        workers_within_descriptors(most_unnamed, 1, static_cast<unsigned>(others));
    return fitting >= fewest_unnamed ? fitting : 0;
}

// How the copies are named in the destination's directories: the same way in both, or
// not at all.
Naming naming_for(const Destination& destination, std::uint64_t unnamed_limit) {
    if (!destination.jpg.pinned() || !destination.xml.pinned() || unnamed_limit == 0) {
        return Naming::none;
    }
    const Naming jpg = naming_in(destination.jpg.fd());
    return naming_in(destination.xml.fd()) == jpg ? jpg : Naming::none;
}

// A full file system or quota, of blocks or of inodes.
bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT; }

// What stands at a final name, a directory there refused; a name that was not in its
// directory when the run began is not looked up.
std::optional<struct statx> check_final_name(const Place& place, const Names_at_start& at_start) {
    return at_start.may_hold(place.name) ? refuse_directory_at(place) : std::nullopt;
}

// The final names found holding their copies that still hold them, untouched: a
// name that an earlier pair or someone else changed since is copied after all.
Left_in_place left_at_turn(const Matched_pair& match) {
    return {match.image_in_place && still_holds(match.pair.to_jpg_file, *match.image_in_place),
            match.annotation_in_place &&
                still_holds(match.pair.to_xml_file, *match.annotation_in_place)};
}

}  // namespace

Committer::Committer(const Destination& destination, const Source_dataset& source, unsigned workers,
                     bool dry_run, unsigned cores, bool rewrite_identical)
    : destination_{destination},
      source_{source},
      annotation_sizes_{source.xml_dir},
      dry_run_{dry_run},
      run_token_{own_names::new_run_token()},
      at_start_{Names_at_start{destination.jpg}, Names_at_start{destination.xml}},
      identical_{dry_run || rewrite_identical ? Identical_check{} : Identical_check{destination}},
      unnamed_budget_{dry_run ? 0 : unnamed_limit(workers)},
      naming_{naming_for(destination, unnamed_budget_.limit())},
      staging_{destination, run_token_, workers},
      // Freeing old files mostly waits on the file system's journal, not on a core:
      // however few the job's threads, several of these overlap those waits.
      retired_{dry_run ? 0U : retiring_threads, freeing_threads},
      linker_{!dry_run && linker_thread_pays(cores)} {}

Pair_paths Committer::plan(const std::string& from_jpg_file, const std::string& stem,
                           const std::string& reference_stem, std::size_t position) const {
    return pair_paths(source_, destination_, from_jpg_file, stem, reference_stem, run_token_,
                      position);
}

bool Committer::check(Matched_pair& match, int image_fd, bool annotation_settled,
                      Buffer& buffer) const {
    std::optional<struct statx> image_there;
    std::optional<struct statx> annotation_there;
    try {
        image_there = check_final_name(match.pair.to_jpg_file, at_start_.jpg);
        annotation_there = check_final_name(match.pair.to_xml_file, at_start_.xml);
        match.replacing = image_there || annotation_there;
    } catch (const mirror::Host_error&) {
        match.blocked = std::current_exception();
        return false;
    }
    if (image_there) {
        match.image_in_place =
            identical_.image(match.pair.to_jpg_file, image_fd, buffer, &*image_there);
    }
    if (annotation_there && annotation_settled) {
        // Read ahead: left in place only while the source is, at the pair's turn, the
        // file compared (confirmed as a staged copy's is).
        const timespec began = read_begins();
        const std::optional<Stamp> source = stamp_at(match.pair.from_xml_file);
        if (source) {
            match.annotation_in_place = identical_.annotation(
                match.pair.to_xml_file, match.pair.from_xml_file, buffer, &*annotation_there);
        }
        if (match.annotation_in_place) {
            match.annotation_read = Read_mark{*source, began};
        }
    }
    return true;
}

void Committer::stage(unsigned worker, Matched_pair& match, std::uint64_t size,
                      mirror::Input_file& image) {
    if (match.image_in_place && match.annotation_in_place) {
        return;
    }
    const std::optional<Pair_paths> staged = staging_.staged(worker, match.pair);
    if (!staged || !budget_.reserve(size)) {
        return;
    }
    // The annotation copied, opened as the copy opens it, its mark taken as it is
    // opened; or the one found in place (its mark taken then). One that cannot be
    // opened now is copied at its turn, which meets what the module meets.
    const bool copies_annotation = !match.annotation_in_place;
    const timespec annotation_began = read_begins();
    std::optional<mirror::Input_file> annotation;
    if (copies_annotation) {
        try {
            annotation.emplace(mirror::open_copy_source(match.pair.from_xml_file));
        } catch (const mirror::Host_error&) {
            budget_.release(size);
            return;
        }
    }
    match.reserved = size;
    const Naming naming = unnamed_naming(match);
    if (naming != Naming::none && unnamed_budget_.reserve(2)) {
        match.unnamed_reserved = 2;
    }
    // The copies end where their sources were found to end, the image as it was read for
    // its digest and the annotation as its size says where sizes are true: each source
    // counts only if its turn finds it unchanged since it was opened (read/stamp.hpp),
    // before its copy began, and one that grew or changed since is copied again then.
    const Held_source held_image{image, size};
    std::optional<Held_source> held_annotation;
    if (annotation) {
        held_annotation.emplace(Held_source{
            *annotation, annotation_sizes_.holds_for(*annotation)
                             ? static_cast<std::uint64_t>(annotation->status().st_size)
                             : 0});
    }
    try {
        match.written =
            write_copies(*staged, match.replacing,
                         {match.image_in_place.has_value(), match.annotation_in_place.has_value()},
                         match.unnamed_reserved != 0 ? naming : Naming::none, &held_image,
                         held_annotation ? &*held_annotation : nullptr);
        match.pair = *staged;
        match.copies = Staged::written;
        if (annotation) {
            match.annotation_read = Read_mark{stamp_of(annotation->status()), annotation_began};
        }
    } catch (const mirror::Host_error&) {
        match.copies = Staged::failed;
    }
}

Naming Committer::unnamed_naming(const Matched_pair& match) const {
    // A copy that replaces what stands at its final name goes there by a rename, which
    // needs it under a name of its own first.
    return match.replacing ? Naming::none : naming_.load();
}

Written_pair Committer::write_copies(const Pair_paths& pair, bool replacing, Left_in_place left,
                                     Naming naming, const Held_source* image,
                                     const Held_source* annotation) {
    Written_pair written = copy_to_temporaries(pair, replacing, left, naming, image, annotation);
    if (naming != Naming::none && written.any_named()) {
        // No copy with no name could be made here: the rest are made under names.
        naming_.store(Naming::none);
    }
    return written;
}

void Committer::release(Matched_pair& match) noexcept {
    budget_.release(match.reserved);
    match.reserved = 0;
    unnamed_budget_.release(match.unnamed_reserved);
    match.unnamed_reserved = 0;
}

Committer::Outcome Committer::commit(Matched_pair& match, bool others_staged) {
    // The pair's share of the budget is freed once it is committed or has failed; kept
    // while the commit waits for the room that the staged copies hold.
    struct Release {
        Matched_pair& match;
        Committer& committer;
        bool keep = false;
        ~Release() {
            if (!keep) {
                committer.release(match);
            }
        }
    } release{match, *this};
    if (match.blocked) {
        std::rethrow_exception(match.blocked);
    }
    if (dry_run_) {
        check_pair_copy(match.pair);
        return Outcome::committed;
    }
    const Left_in_place left = left_at_turn(match);
    if (match.copies != Staged::written) {
        // A copy that failed when it was staged may have failed for want of the room
        // that later pairs' copies hold: without them, the copy made now fails or
        // succeeds as the module's own would.
        const bool room_held = match.copies == Staged::failed && others_staged;
        if (room_held || !copy_at_turn(match, others_staged, left)) {
            release.keep = true;
            return Outcome::needs_room;
        }
    } else if ((match.image_in_place && !left.image) ||
               (match.annotation_in_place && !left.annotation)) {
        // Staged but for a name that no longer holds its copy.
        try {
            Written_pair more =
                write_copies(match.pair, match.replacing,
                             {!match.image_in_place || left.image,
                              !match.annotation_in_place || left.annotation},
                             match.unnamed_reserved != 0 ? naming_.load() : Naming::none);
            if (more.xml.state != Written_copy::State::none) {
                match.written.xml = std::move(more.xml);
            }
            if (more.jpg.state != Written_copy::State::none) {
                match.written.jpg = std::move(more.jpg);
            }
            if (more.naming != Naming::none) {
                match.written.naming = more.naming;
            }
        } catch (...) {
            remove_temporaries(match.pair, match.written);
            throw;
        }
    }
    try {
        rename_into_place(match.pair, match.written, retired_,
                          match.replacing ? nullptr : &linker_, left);
    } catch (const mirror::Host_error& failure) {
        // Where a link or a rename needs room (btrfs takes some for each, of the quota
        // too), the room later pairs' staged copies hold is given back first, and the
        // pair is copied and committed again, meeting what the module's own would.
        if (!others_staged || !out_of_room(failure.error_number())) {
            throw;
        }
        unstage(match);
        release.keep = true;
        return Outcome::needs_room;
    }
    return Outcome::committed;
}

void Committer::unstage(Matched_pair& match) const noexcept {
    match.pair.tmp_jpg = destination_.jpg.place(match.pair.tmp_jpg.name);
    match.pair.tmp_xml = destination_.xml.place(match.pair.tmp_xml.name);
    match.pair.staged = false;
    match.written = Written_pair{};
    match.copies = Staged::not_tried;
}

// Copies that were staged for later pairs still hold space and inodes that the
// module's run would not have used yet, and so do old files replaced by earlier pairs
// and not freed yet, or freed only while the copy ran, and the second names of linked
// pairs not removed yet (a link takes an inode of its own on tmpfs): when the copy
// fails, those are freed and it is tried once more (after the caller has discarded the
// staged copies, where there are any), and that outcome is the one the module would
// have met. A full file system or quota, of blocks or of inodes, is always tried once
// more after that.
bool Committer::copy_at_turn(Matched_pair& match, bool others_staged, Left_in_place left) {
    const std::uint64_t closed_before = retired_.closed();
    Naming naming = unnamed_naming(match);
    if (naming != Naming::none && match.unnamed_reserved == 0) {
        if (unnamed_budget_.reserve(2)) {
            match.unnamed_reserved = 2;
        } else {
            naming = Naming::none;
        }
    }
    try {
        match.written = write_copies(match.pair, match.replacing, left, naming);
    } catch (const mirror::Host_error& failure) {
        retired_.wait_until_freed();
        const bool freed = retired_.closed() != closed_before;
        const bool full = out_of_room(failure.error_number());
        if (others_staged) {
            return false;
        }
        if (!freed && !full) {
            throw;
        }
        match.written = write_copies(match.pair, match.replacing, left, naming);
    }
    return true;
}

bool Committer::sources_as_read(const Matched_pair& match, const Read_mark& image) noexcept {
    if (!match.annotation_read) {
        return still_as_read_at(image, match.pair.from_jpg_file);
    }
    linker_.start_stamp(match.pair.from_xml_file);
    const bool image_holds = still_as_read_at(image, match.pair.from_jpg_file);
    const std::optional<Stamp> annotation = linker_.finish_stamp();
    return image_holds &&
           still_as_read(match.annotation_read->stamp, match.annotation_read->began, annotation);
}

void Committer::discard(Matched_pair& match) noexcept {
    if (match.copies == Staged::written) {
        remove_temporaries(match.pair, match.written);
    }
    release(match);
}

void Committer::free_replaced() noexcept { retired_.wait_until_freed(); }

void Committer::stop_staging() noexcept {
    retired_.wait_until_freed();
    staging_.remove();
    // What was just removed counts against a btrfs quota until its transaction is
    // committed: the pair tried again must find the room the module's run would have.
    ::syncfs(destination_.jpg.fd());
    ::syncfs(destination_.xml.fd());
}

}  // namespace velquist::native::engine
