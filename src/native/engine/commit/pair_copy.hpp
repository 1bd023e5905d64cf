// The copy of one matched pair, image and annotation: each is copied to a
// temporary name in its destination directory and renamed onto its final name, so
// that a final name never holds half a file and a link there is replaced, not
// written through. Every name in a destination directory is reached relative to the
// directory the run holds open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/commit/annotation_linker.hpp"
#include "native/engine/commit/identical.hpp"
#include "native/engine/commit/retired_files.hpp"
#include "native/engine/destination/dataset.hpp"
#include "native/engine/destination/destination.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {

struct Pair_paths {
    std::string from_jpg_file;
    std::string from_xml_file;
    Place to_jpg_file;
    Place to_xml_file;
    Place tmp_jpg;
    Place tmp_xml;
    // The temporaries lie in a worker's staging directories, where no one but this run
    // makes names (staging.hpp).
    bool staged = false;
};

// A pair's commit is four file actions, each a value: the run makes them
// (copy_to_temporaries, rename_into_place) and a dry run checks them (dry_run.hpp), in
// the one order that pair_actions gives, so that the dry run cannot drift from the run.
//
// Source copied with shutil.copy to a new file at temporary.
struct Copy_action {
    const std::string& source;
    const Place& temporary;
    // The source was read whole already, for its digest (the image).
    bool source_read;
};

// The copy at temporary renamed onto final_name, replacing what stands there.
struct Rename_action {
    const Place& temporary;
    const Place& final_name;
};

// The annotation before the image in both: copies, then renames.
struct Pair_actions {
    std::array<Copy_action, 2> copies;
    std::array<Rename_action, 2> renames;
};

// The actions of pair, which they refer to: pair must outlive them.
Pair_actions pair_actions(const Pair_paths& pair);

// The paths of the pair at 0-based position in the source listing: the annotation
// found by the source stem, both copies named by the reference stem, the
// temporaries by the run's token and the position.
Pair_paths pair_paths(const Source_dataset& source, const Destination& destination,
                      const std::string& from_jpg_file, const std::string& stem,
                      const std::string& reference_stem, const std::string& run_token,
                      std::size_t position);

// Whether path is short enough for a system call that takes a path.
bool fits_a_path(const std::string& path);

// What os.rename onto final_name fails with when its path is too long for the call,
// however short the names relative to the held directories are: OSError
// ENAMETOOLONG, thrown; nothing otherwise.
void refuse_overlong(const std::string& final_name);

// IOError EISDIR with the path when it is a directory and not a link to one: a
// rename could not replace it. Otherwise what stands there, as look_at finds it.
std::optional<struct statx> refuse_directory_at(const Place& place);

// A copy written for a pair and not at its final name yet: not written (left in
// place), the file at its temporary name, or a file with no name, held by file.
struct Written_copy {
    enum class State : unsigned char { none, named, unnamed };
    State state = State::none;
    Descriptor file;  // the file with no name
};

// The pair's copies, and how those with no name are given one.
struct Written_pair {
    Written_copy xml;
    Written_copy jpg;
    Naming naming = Naming::none;

    bool any_named() const {
        return xml.state == Written_copy::State::named || jpg.state == Written_copy::State::named;
    }
};

// A source held open for its copy, and where its content is known to end (0: not
// known), as mirror::New_copy takes it: only for a copy confirmed at its pair's turn.
struct Held_source {
    mirror::Input_file& file;
    std::uint64_t known_end = 0;
};

// The annotation, then the image, copied with shutil.copy to their temporaries,
// created exclusively and never through a link (anything already at a temporary
// name fails the copy with IOError EEXIST and is left). Where naming is not none,
// a copy is made as a file with no name instead, the temporary name looked at all
// the same, and given its final name at once when the pair is committed: no name is
// made in its directory before then, nor removed after; where such a file cannot be
// made, the copy is made at its temporary name as before. On failure neither copy
// this made is left and the copy's error is thrown. With replacing (the final names
// held something when the pair was checked), the copies' blocks are taken at once,
// which keeps the renames onto those names cheap. A name left in place is not copied.
// image, annotation: the source held open already (read from its start), else it is
// opened by its path. Temporaries in the staging directories are not looked at before
// a copy with no name is made beside them: nothing else can stand there.
Written_pair copy_to_temporaries(const Pair_paths& pair, bool replacing = false,
                                 Left_in_place left = {}, Naming naming = Naming::none,
                                 const Held_source* image = nullptr,
                                 const Held_source* annotation = nullptr);

// Renames the annotation's temporary, then the image's, onto the final names (final
// names whose paths are too long fail as refuse_overlong says); what a
// rename takes off a final name goes to retired to be freed. On failure the
// temporaries still there are removed and OSError is thrown; when the image's rename
// fails, the annotation's final name is given back what it held (or nothing, where it
// held nothing), so that nothing of the pair is at its final names. A copy with no
// name is first given its temporary name, for the rename (OSError where that fails).
//
// With a linker (both final names held nothing when the pair was checked), the two
// copies are first linked at once, the annotation on the linker's thread: a link never
// replaces an entry. Then the temporary names are handed to retired to be removed, and
// the copies with no name let go. Where either name holds something by now, both links
// are undone and the pair goes by the renames.
//
// A name left in place is not renamed onto (nor is a linker given then): the other
// copy alone is renamed, and nothing of the pair needs giving back when it fails.
// written is what copy_to_temporaries gave; nothing of it is left afterwards.
void rename_into_place(const Pair_paths& pair, Written_pair& written, Retired_files& retired,
                       Annotation_linker* linker = nullptr, Left_in_place left = {});

// Removes the copies written, ignoring failures: it only cleans up after another
// failure or an abandoned copy. A temporary name is removed only where a copy was
// made under it; a copy with no name goes when it is let go.
void remove_temporaries(const Pair_paths& pair, Written_pair& written) noexcept;

}  // namespace velquist::native::engine
