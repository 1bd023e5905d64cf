/*
 * Copies an image and its annotation in two stages: both are first written in full under temporary
 * names in the destination directories, then renamed onto their final names. pair_paths works out
 * all six names once, and the later steps take them from its result. copy_to_temporaries must have
 * succeeded before rename_into_place is called; a failure in either removes the temporaries that
 * are left and passes the error on.
 */
#include "native/engine/pair_copy.hpp"

#include <cerrno>

#include "native/mirror/host_error.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/shutil.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native::engine {

namespace {

void remove_if_present(const std::string& path) noexcept {
    try {
        if (mirror::lexists(path)) {
            mirror::remove(path);
        }
    } catch (...) {
        // Cleaning up must not hide the failure that made it necessary.
    }
}

// The temporary lies in the same directory as its final name, so the later rename need not cross
// file systems.
std::string temporary_path(const std::string& directory, const std::string& run_token,
                           std::size_t position, const char* suffix) {
    return mirror::join(
        directory,
        mirror::format(texts::temporary_name,
                       {run_token, mirror::str(static_cast<long long>(position)), suffix}));
}

// A temporary left by an earlier run with the same process id and position is
// removed first, as the module removes it, rather than written through.
void copy_fresh(const std::string& source, const std::string& temporary) {
    try {
        try {
            mirror::copy_to_new(source, temporary);
        } catch (const mirror::Host_error& failure) {
            // Only a name already taken is tried again, and only once: a second EEXIST leaves
            // through the outer handler like any other failure.
            if (failure.error_number() != EEXIST) {
                throw;
            }
            mirror::remove(temporary);
            mirror::copy_to_new(source, temporary);
        }
    } catch (...) {
        remove_if_present(temporary);
        throw;
    }
}

}  // namespace

Pair_paths pair_paths(const Dataset_paths& dataset, const std::string& from_jpg_file,
                      const std::string& stem, const std::string& reference_stem,
                      const std::string& run_token, std::size_t position) {
    return Pair_paths{
        from_jpg_file,
        mirror::join(dataset.from_xml_dir, stem + texts::xml),
        mirror::join(dataset.to_jpg_dir, reference_stem + texts::jpg),
        mirror::join(dataset.to_xml_dir, reference_stem + texts::xml),
        temporary_path(dataset.to_jpg_dir, run_token, position, texts::jpg),
        temporary_path(dataset.to_xml_dir, run_token, position, texts::xml),
    };
}

void refuse_directory_at(const std::string& path) {
    if (mirror::is_real_directory(path)) {
        throw mirror::environment_error("IOError", EISDIR, path);
    }
}

void copy_to_temporaries(const Pair_paths& pair) {
    copy_fresh(pair.from_xml_file, pair.tmp_xml);
    try {
        copy_fresh(pair.from_jpg_file, pair.tmp_jpg);
    } catch (...) {
        // copy_fresh has already cleaned up after the image; this is for the annotation, whose
        // copy was complete.
        remove_temporaries(pair);
        throw;
    }
}

void rename_into_place(const Pair_paths& pair) {
    try {
        mirror::rename(pair.tmp_xml, pair.to_xml_file);
        // When this rename fails, the annotation already has its final name and stays there; only
        // the image's temporary is left to remove.
        mirror::rename(pair.tmp_jpg, pair.to_jpg_file);
    } catch (...) {
        remove_temporaries(pair);
        throw;
    }
}

// A name that is absent is passed over, so this serves whether both temporaries exist, one or
// none.
void remove_temporaries(const Pair_paths& pair) noexcept {
    remove_if_present(pair.tmp_xml);
    remove_if_present(pair.tmp_jpg);
}

}  // namespace velquist::native::engine
