// The commit of the source run's matched pairs: one place that stages a pair's copies
// ahead of its turn, commits it at its turn, and discards what was staged and never
// committed. It owns everything a commit touches: the workers' staging directories,
// the write-ahead budget, the second committer (the annotation linker), the threads
// that free replaced files, and the dry run's checks in place of the writes.
//
// The commit's invariant: when commit() returns, the pair is wholly at its final names
// (both copies, the old files taken off them handed to be freed), or it threw and
// nothing of the pair is at its final names (what the annotation's name held is given
// back, the temporaries are gone). Pairs are committed one at a time, in listing order,
// so at most one pair is ever partly in place: the one being committed. A pair staged
// and not committed is discarded, its temporaries removed, whatever way the run ends.
//
// A commit never calls back into the match stage. When a copy made at its turn fails
// while copies staged for later pairs may hold the room it needs, commit() says so
// (needs_room) and changes nothing; the caller stops staging, discards what was staged,
// calls stop_staging() and commits the pair again, which then meets the outcome the
// module's own copy would meet.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "native/engine/base/buffer.hpp"
#include "native/engine/commit/annotation_linker.hpp"
#include "native/engine/commit/identical.hpp"
#include "native/engine/commit/pair_copy.hpp"
#include "native/engine/commit/retired_files.hpp"
#include "native/engine/commit/staging.hpp"
#include "native/engine/commit/write_ahead_budget.hpp"
#include "native/engine/destination/destination.hpp"
#include "native/engine/destination/names_at_start.hpp"
#include "native/engine/read/stamp.hpp"
#include "native/engine/read/true_size.hpp"

namespace velquist::native::engine {

enum class Staged { not_tried, written, failed };

// A source entry that matched a reference: its pair, what the checks made ahead of its
// turn found, and what was staged.
struct Matched_pair {
    std::string reference_stem;
    // The module's paths; once the copies are staged, their temporaries are the staged
    // ones.
    Pair_paths pair;
    // A real directory at a final name, found ahead of the turn. Earlier pairs only ever
    // put files at final names, so what was seen still holds at this pair's turn.
    std::exception_ptr blocked;
    Staged copies = Staged::not_tried;
    // Something stood at a final name when the pair was checked.
    bool replacing = false;
    // Final names that held their copies already when the pair was checked: nothing is
    // staged for them, and they are left as they are if they still hold them at the
    // pair's turn.
    std::optional<Held_copy> image_in_place{};
    std::optional<Held_copy> annotation_in_place{};
    std::uint64_t reserved = 0;  // of the budget, while the copies are staged
    // The copies written, staged or at the pair's turn.
    Written_pair written{};
    // Descriptors reserved for copies staged with no name.
    std::uint64_t unnamed_reserved = 0;
    // The source annotation as it was when its copy was staged, or when it was found
    // in place; confirmed at its turn.
    std::optional<Read_mark> annotation_read{};
};

// The descriptors a worker that stages holds at once: its two staging folders, the
// image it hashed and the two files of a copy.
inline constexpr unsigned staging_worker_descriptors = 5;

class Committer {
public:
    enum class Outcome { committed, needs_room };

    // workers: the most workers that stage at once, each by its number. Lists the
    // destination directories' names once, now (names_at_start.hpp). dry_run: commit()
    // checks instead of writing, and nothing is staged. cores: as Job_options::cores.
    // rewrite_identical: every pair is copied, onto final names that hold its copies
    // already too.
    Committer(const Destination& destination, const Source_dataset& source, unsigned workers,
              bool dry_run, unsigned cores, bool rewrite_identical = false);
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;

    bool dry_run() const { return dry_run_; }

    // The paths of the pair of the source image from_jpg_file (its stem, at 0-based
    // position in the listing) as the reference stem names its copies.
    Pair_paths plan(const std::string& from_jpg_file, const std::string& stem,
                    const std::string& reference_stem, std::size_t position) const;

    // The pair's final names checked ahead of its turn, from any thread: a real
    // directory at one is recorded as what blocks the pair (false), and whether
    // anything stands there (a name not in its directory at the start is not looked
    // up). A final name that something stands at is compared with its source (the
    // image through image_fd, the descriptor it was hashed by, read from its start; the
    // annotation only where annotation_settled, read_ahead.hpp): when it holds exactly
    // the copy, the pair leaves it in place (identical.hpp). buffer is scratch.
    bool check(Matched_pair& match, int image_fd, bool annotation_settled, Buffer& buffer) const;

    // Worker number worker stages the checked pair's copies, size bytes of image, in its
    // staging directories, when they can be made and the budget has room; otherwise the
    // copies are made at the pair's turn, and so they are for an annotation that cannot
    // be opened now. The image is copied from image, the file its digest was read
    // from, and the annotation from the file opened for its copy: the pair's turn
    // confirms that their paths still lead to those files, unchanged (read/stamp.hpp).
    // Nothing is staged for a final name found holding its copy. A failure is not
    // reported from here: the commit makes the copy again at its turn, and reports what
    // the module would.
    void stage(unsigned worker, Matched_pair& match, std::uint64_t size, mirror::Input_file& image);

    // At the pair's turn: the outcome of the checks, then the copies (staged, or made
    // now), then the renames; in a dry run, the checks of what they would meet. A final
    // name found holding its copy is looked at once more: left alone while it is still
    // that file, untouched, and copied after all when it changed since.
    // others_staged: later pairs may hold staged copies. Throws what the module would
    // meet.
    [[nodiscard]] Outcome commit(Matched_pair& match, bool others_staged);

    // At the pair's turn, whether its source image (read ahead as image says) and, where
    // its annotation was read ahead too, the annotation are still as they were read
    // (read/stamp.hpp): one stat of each, the annotation's on the second committer's
    // thread where there is one, at the same time as the image's.
    bool sources_as_read(const Matched_pair& match, const Read_mark& image) noexcept;

    // A pair staged and not to be committed: its temporaries removed, its budget freed.
    void discard(Matched_pair& match) noexcept;

    // The old files that renames took off final names and that are still held are
    // freed, and their descriptors with them; returns once they are.
    void free_replaced() noexcept;

    // Once no worker stages and every staged pair left is discarded: the replaced files
    // still held are freed, the staging directories removed; nothing is staged after.
    void stop_staging() noexcept;

private:
    // The copies made at the pair's turn; false (nothing made) where others_staged and
    // the copy failed.
    bool copy_at_turn(Matched_pair& match, bool others_staged, Left_in_place left);
    // The pair's copies written, with no name where naming allows it.
    Written_pair write_copies(const Pair_paths& pair, bool replacing, Left_in_place left,
                              Naming naming, const Held_source* image = nullptr,
                              const Held_source* annotation = nullptr);
    void release(Matched_pair& match) noexcept;
    // After a failed commit left nothing of the pair at its final names and removed its
    // copies: the pair is to be copied again at its turn, beside its final names.
    void unstage(Matched_pair& match) const noexcept;
    // How the pair's copies are named where they are made with no name, or none.
    Naming unnamed_naming(const Matched_pair& match) const;

    const Destination& destination_;
    const Source_dataset& source_;
    // Whether an annotation's size is the length of its content.
    const True_size annotation_sizes_;
    const bool dry_run_;
    const std::string run_token_;
    const Destination_names at_start_;
    const Identical_check identical_;
    Write_ahead_budget budget_;
    // The descriptors that copies with no name hold.
    Write_ahead_budget unnamed_budget_;
    // How copies with no name are given one; none once such a copy could not be made.
    std::atomic<Naming> naming_;
    // Made before the pairs are staged and gone after the source run's entries, which
    // discard what is left inside.
    Staging staging_;
    Retired_files retired_;
    Annotation_linker linker_;
};

}  // namespace velquist::native::engine
