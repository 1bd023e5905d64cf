#include "native/engine/commit/pair_copy.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/destination/own_names.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/shutil.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

void remove_if_present(const Place& place) noexcept {
    // Cleaning up must not hide the failure that made it necessary; a name that is
    // gone already is what was wanted.
    ::unlinkat(place.directory, place.name.c_str(), 0);
}

// Whatever stands at a temporary name can only have been put there by someone else:
// it fails the copy with IOError EEXIST, as the module's, and is left as it is. What
// the copy created is removed when it fails.
// held: the source open already, else it is opened by its path. in_staging: the
// temporary lies in a staging directory of this run's.
Written_copy copy_fresh(const Copy_action& copy, bool preallocate, bool in_staging, Naming naming,
                        const Held_source* held) {
    const Place& temporary = copy.temporary;
    const int directory = temporary.directory;
    mirror::New_copy how{preallocate, in_staging, held != nullptr ? held->known_end : 0};
    try {
        if (naming != Naming::none) {
            Descriptor file{held != nullptr
                                ? mirror::copy_to_unnamed_at(held->file, directory, temporary.name,
                                                             temporary.path, how)
                                : mirror::copy_to_unnamed_at(copy.source, directory, temporary.name,
                                                             temporary.path, how)};
            if (file.held()) {
                return Written_copy{Written_copy::State::unnamed, std::move(file)};
            }
        } else if (held != nullptr) {
            mirror::copy_to_new_at(held->file, directory, temporary.name, temporary.path, how);
        } else {
            mirror::copy_to_new_at(copy.source, directory, temporary.name, temporary.path, how);
        }
        return Written_copy{Written_copy::State::named, Descriptor{}};
    } catch (const mirror::Host_error& failure) {
        if (failure.error_number() != EEXIST) {
            remove_if_present(temporary);
        }
        throw;
    } catch (...) {
        // A copy given up half-way (the run was asked to stop).
        remove_if_present(temporary);
        throw;
    }
}

// The copy written at temporary gone: its name removed, or the file with no name let go.
void remove_copy(Written_copy& copy, const Place& temporary) noexcept {
    if (copy.state == Written_copy::State::named) {
        remove_if_present(temporary);
    }
    copy.file.close();
    copy.state = Written_copy::State::none;
}

// A copy with no name given its temporary name, for a rename to move it: OSError where
// it cannot be.
void name_at_temporary(Written_copy& copy, Naming naming, const Place& temporary) {
    if (copy.state != Written_copy::State::unnamed) {
        return;
    }
    if (!give_name(copy.file.get(), naming, temporary)) {
        throw mirror::environment_error("OSError", errno);
    }
    copy.file.close();
    copy.state = Written_copy::State::named;
}

void name_at_temporaries(const Pair_paths& pair, Written_pair& written) {
    name_at_temporary(written.xml, written.naming, pair.tmp_xml);
    name_at_temporary(written.jpg, written.naming, pair.tmp_jpg);
}

// The copies linked at their final names: their temporary names, where they have
// them, go off the ordered thread; those with no name are let go.
void linked(Written_copy& copy, const Place& temporary, Retired_files& retired) noexcept {
    if (copy.state == Written_copy::State::named) {
        retired.remove_name(temporary.directory, temporary.name);
    }
    copy.file.close();
    copy.state = Written_copy::State::none;
}

Waiting_copy waiting(const Written_copy& copy, Naming naming, const Place& temporary) {
    return Waiting_copy{temporary,
                        copy.state == Written_copy::State::unnamed ? copy.file.get() : -1, naming};
}

// What stands at place, held by an O_PATH descriptor, or nothing. Held across the call
// that takes it off its name, the file is not freed inside that call.
Descriptor hold(const Place& place) noexcept {
    return Descriptor{
        ::openat(place.directory, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
}

// os.rename: the failure is OSError with the errno and no file name. What the final
// name held is handed to retired.
void rename(const Place& from, const Place& to, Retired_files& retired) {
    Descriptor old = hold(to);
    if (::renameat(from.directory, from.name.c_str(), to.directory, to.name.c_str()) != 0) {
        const int error = errno;
        old.close();
        throw mirror::environment_error("OSError", error);
    }
    if (old.held()) {
        retired.free_later(std::move(old));
    }
}

// What the annotation's final name held before the pair's first rename: nothing,
// an entry now kept at the temporary name, or an entry that a plain rename replaced
// (the file system cannot exchange).
struct Old_annotation {
    enum class Kind { nothing, kept_at_temporary, replaced } kind;
    Descriptor kept;  // the entry kept at the temporary name, held
};

// The first rename of the pair, made so that it can be undone: the temporary and
// the final name are exchanged, which leaves what the final name held at the
// temporary name. Where the final name holds nothing, or the file system cannot
// exchange, it is a plain rename.
Old_annotation rename_keeping_old(const Place& from, const Place& to, Retired_files& retired) {
    if (::renameat2(from.directory, from.name.c_str(), to.directory, to.name.c_str(),
                    RENAME_EXCHANGE) == 0) {
        Descriptor old = hold(from);
        struct stat status {};
        if (old.held() && ::fstat(old.get(), &status) == 0 && !S_ISDIR(status.st_mode)) {
            return Old_annotation{Old_annotation::Kind::kept_at_temporary, std::move(old)};
        }
        old.close();
        // A directory cannot be replaced by a file: the exchange is undone and the
        // rename fails as os.rename would.
        ::renameat2(from.directory, from.name.c_str(), to.directory, to.name.c_str(),
                    RENAME_EXCHANGE);
        throw mirror::environment_error("OSError", EISDIR);
    }
    const bool nothing_there = errno == ENOENT;
    rename(from, to, retired);
    return Old_annotation{
        nothing_there ? Old_annotation::Kind::nothing : Old_annotation::Kind::replaced,
        Descriptor{}};
}

// After the pair's second step failed: the annotation's final name holds what it
// held before (or nothing), and the new annotation is gone.
void restore_old_annotation(const Place& temporary, const Place& final_name,
                            Old_annotation& before) noexcept {
    switch (before.kind) {
        case Old_annotation::Kind::kept_at_temporary:
            if (::renameat2(temporary.directory, temporary.name.c_str(), final_name.directory,
                            final_name.name.c_str(), RENAME_EXCHANGE) == 0) {
                remove_if_present(temporary);
            }
            before.kept.close();
            return;
        case Old_annotation::Kind::nothing:
        case Old_annotation::Kind::replaced:
            // What stood there is gone for good; the new annotation goes as well, as
            // the module's undoing removes it where it could keep nothing.
            remove_if_present(final_name);
            return;
    }
}

// Undoes a link that link_in made: the final name holds nothing again, as before, and
// the copy is at its temporary name alone, as it was before it was linked, or, where
// it had no name, as the rename that goes next needs it. A copy under a name loses
// only the final one, which takes no room. One with no name is renamed to its
// temporary name, which can take room (btrfs reserves some, of the quota too): where
// that fails, the final name is taken away all the same and the copy is lost; its
// errno is returned, 0 otherwise.
int undo_link(Written_copy& copy, const Place& temporary, const Place& final_name) noexcept {
    if (copy.state == Written_copy::State::named) {
        ::unlinkat(final_name.directory, final_name.name.c_str(), 0);
        return 0;
    }
    if (::renameat(final_name.directory, final_name.name.c_str(), temporary.directory,
                   temporary.name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(final_name.directory, final_name.name.c_str(), 0);
        copy.file.close();
        copy.state = Written_copy::State::none;
        return error;
    }
    copy.file.close();
    copy.state = Written_copy::State::named;
    return 0;
}

// Both copies linked at once, the annotation by the linker: true when both are in
// place, their temporary names (where they have them) still beside them. Otherwise
// neither is, and the copies are as they were, or at their temporary names; where one
// was lost undoing its link, the failure is thrown as OSError, the copies left removed.
bool link_both(const Pair_paths& pair, Written_pair& written, Annotation_linker& linker) {
    const Waiting_copy xml = waiting(written.xml, written.naming, pair.tmp_xml);
    const Waiting_copy jpg = waiting(written.jpg, written.naming, pair.tmp_jpg);
    linker.start(xml, pair.to_xml_file);
    const bool image = link_in(jpg, pair.to_jpg_file);
    const bool annotation = linker.finish();
    if (image && annotation) {
        return true;
    }
    const int image_lost = image ? undo_link(written.jpg, pair.tmp_jpg, pair.to_jpg_file) : 0;
    const int annotation_lost =
        annotation ? undo_link(written.xml, pair.tmp_xml, pair.to_xml_file) : 0;
    if (image_lost != 0 || annotation_lost != 0) {
        remove_temporaries(pair, written);
        throw mirror::environment_error("OSError", image_lost != 0 ? image_lost : annotation_lost);
    }
    return false;
}

}  // namespace

Pair_actions pair_actions(const Pair_paths& pair) {
    return Pair_actions{
        {{{pair.from_xml_file, pair.tmp_xml, false}, {pair.from_jpg_file, pair.tmp_jpg, true}}},
        {{{pair.tmp_xml, pair.to_xml_file}, {pair.tmp_jpg, pair.to_jpg_file}}},
    };
}

Pair_paths pair_paths(const Source_dataset& source, const Destination& destination,
                      const std::string& from_jpg_file, const std::string& stem,
                      const std::string& reference_stem, const std::string& run_token,
                      std::size_t position) {
    return Pair_paths{
        from_jpg_file,
        mirror::join(source.xml_dir, stem + texts::xml),
        destination.jpg.place(own_names::final_name(reference_stem, texts::jpg)),
        destination.xml.place(own_names::final_name(reference_stem, texts::xml)),
        destination.jpg.place(own_names::temporary(run_token, position, texts::jpg)),
        destination.xml.place(own_names::temporary(run_token, position, texts::xml)),
    };
}

std::optional<struct statx> refuse_directory_at(const Place& place) {
    // The module looks it up by its path, which then finds nothing.
    if (!fits_a_path(place.path)) {
        return std::nullopt;
    }
    std::optional<struct statx> status = look_at(place);
    if (status && S_ISDIR(status->stx_mode)) {
        throw mirror::environment_error("IOError", EISDIR, place.path);
    }
    return status;
}

Written_pair copy_to_temporaries(const Pair_paths& pair, bool replacing, Left_in_place left,
                                 Naming naming, const Held_source* image,
                                 const Held_source* annotation) {
    const Pair_actions actions = pair_actions(pair);
    const auto& [first, second] = actions.copies;
    Written_pair written{{}, {}, naming};
    if (!left.annotation) {
        written.xml = copy_fresh(first, replacing, pair.staged, naming, annotation);
    }
    if (left.image) {
        return written;
    }
    try {
        written.jpg = copy_fresh(second, replacing, pair.staged, naming, image);
    } catch (...) {
        remove_copy(written.xml, first.temporary);
        throw;
    }
    return written;
}

bool fits_a_path(const std::string& path) { return path.size() < PATH_MAX; }

void refuse_overlong(const std::string& final_name) {
    if (!fits_a_path(final_name)) {
        throw mirror::environment_error("OSError", ENAMETOOLONG);
    }
}

void rename_into_place(const Pair_paths& pair, Written_pair& written, Retired_files& retired,
                       Annotation_linker* linker, Left_in_place left) {
    try {
        refuse_overlong(pair.to_xml_file.path);
        refuse_overlong(pair.to_jpg_file.path);
    } catch (...) {
        remove_temporaries(pair, written);
        throw;
    }
    if (left.image || left.annotation) {
        const Pair_actions actions = pair_actions(pair);
        const auto& [first, second] = actions.renames;
        try {
            name_at_temporaries(pair, written);
            if (!left.annotation) {
                rename(first.temporary, first.final_name, retired);
            } else if (!left.image) {
                rename(second.temporary, second.final_name, retired);
            }
        } catch (...) {
            remove_temporaries(pair, written);
            throw;
        }
        written.xml.state = written.jpg.state = Written_copy::State::none;
        return;
    }
    if (linker != nullptr && link_both(pair, written, *linker)) {
        // The pair is in place: its temporary names go off the ordered thread.
        linked(written.jpg, pair.tmp_jpg, retired);
        linked(written.xml, pair.tmp_xml, retired);
        return;
    }
    const Pair_actions actions = pair_actions(pair);
    const auto& [first, second] = actions.renames;
    try {
        name_at_temporaries(pair, written);
        Old_annotation before = rename_keeping_old(first.temporary, first.final_name, retired);
        try {
            rename(second.temporary, second.final_name, retired);
        } catch (...) {
            restore_old_annotation(first.temporary, first.final_name, before);
            throw;
        }
        if (before.kind == Old_annotation::Kind::kept_at_temporary) {
            // Held: removing its name does not free it here.
            remove_if_present(first.temporary);
            retired.free_later(std::move(before.kept));
        }
    } catch (...) {
        remove_temporaries(pair, written);
        throw;
    }
    written.xml.state = written.jpg.state = Written_copy::State::none;
}

void remove_temporaries(const Pair_paths& pair, Written_pair& written) noexcept {
    remove_copy(written.xml, pair.tmp_xml);
    remove_copy(written.jpg, pair.tmp_jpg);
}

}  // namespace velquist::native::engine
