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
void copy_fresh(const Copy_action& copy, bool preallocate) {
    const Place& temporary = copy.temporary;
    try {
        mirror::copy_to_new_at(copy.source, temporary.directory, temporary.name, temporary.path,
                               preallocate);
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
// the copy is at its temporary name alone, as it was before it was linked.
void undo_link(const Place& temporary, const Place& final_name) noexcept {
    ::unlinkat(temporary.directory, temporary.name.c_str(), 0);
    ::renameat(final_name.directory, final_name.name.c_str(), temporary.directory,
               temporary.name.c_str());
}

// Both copies linked at once, the annotation by the linker: true when both are in
// place, their temporary names still beside them. Otherwise neither is, and the
// temporaries hold the copies again.
bool link_both(const Pair_paths& pair, Annotation_linker& linker) noexcept {
    linker.start(pair.tmp_xml, pair.to_xml_file);
    const bool image = link_in(pair.tmp_jpg, pair.to_jpg_file);
    const bool annotation = linker.finish();
    if (image && annotation) {
        return true;
    }
    if (image) {
        undo_link(pair.tmp_jpg, pair.to_jpg_file);
    }
    if (annotation) {
        undo_link(pair.tmp_xml, pair.to_xml_file);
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

bool refuse_directory_at(const Place& place) {
    struct stat status {};
    // The module looks it up by its path, which then finds nothing.
    if (!fits_a_path(place.path)) {
        return false;
    }
    if (::fstatat(place.directory, place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        throw mirror::environment_error("IOError", EISDIR, place.path);
    }
    return true;
}

void copy_to_temporaries(const Pair_paths& pair, bool replacing, Left_in_place left) {
    const Pair_actions actions = pair_actions(pair);
    const auto& [first, second] = actions.copies;
    if (!left.annotation) {
        copy_fresh(first, replacing);
    }
    if (left.image) {
        return;
    }
    try {
        copy_fresh(second, replacing);
    } catch (...) {
        if (!left.annotation) {
            remove_if_present(first.temporary);
        }
        throw;
    }
}

bool fits_a_path(const std::string& path) { return path.size() < PATH_MAX; }

void refuse_overlong(const std::string& final_name) {
    if (!fits_a_path(final_name)) {
        throw mirror::environment_error("OSError", ENAMETOOLONG);
    }
}

void rename_into_place(const Pair_paths& pair, Retired_files& retired, Annotation_linker* linker,
                       Left_in_place left) {
    try {
        refuse_overlong(pair.to_xml_file.path);
        refuse_overlong(pair.to_jpg_file.path);
    } catch (...) {
        remove_temporaries(pair);
        throw;
    }
    if (left.image || left.annotation) {
        const Pair_actions actions = pair_actions(pair);
        const auto& [first, second] = actions.renames;
        try {
            if (!left.annotation) {
                rename(first.temporary, first.final_name, retired);
            } else if (!left.image) {
                rename(second.temporary, second.final_name, retired);
            }
        } catch (...) {
            remove_temporaries(pair);
            throw;
        }
        return;
    }
    if (linker != nullptr && link_both(pair, *linker)) {
        // The pair is in place: its temporary names go off the ordered thread.
        retired.remove_name(pair.tmp_jpg.directory, pair.tmp_jpg.name);
        retired.remove_name(pair.tmp_xml.directory, pair.tmp_xml.name);
        return;
    }
    const Pair_actions actions = pair_actions(pair);
    const auto& [first, second] = actions.renames;
    try {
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
        remove_temporaries(pair);
        throw;
    }
}

void remove_temporaries(const Pair_paths& pair) noexcept {
    remove_if_present(pair.tmp_xml);
    remove_if_present(pair.tmp_jpg);
}

}  // namespace velquist::native::engine
