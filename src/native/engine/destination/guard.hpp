// The destination guard: the copies land in the destination directories, and one
// that is, or lies inside, a source or reference directory would overwrite the
// images the job reads. Nothing is created before it has passed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "native/engine/base/identity.hpp"
#include "native/engine/base/options.hpp"
#include "native/engine/destination/dataset.hpp"

namespace velquist::native::engine {

// What the guard judged: each destination directory as it was then (nothing when it
// did not exist yet), and the guarded directories it must not be or lie in.
struct Judgement {
    struct Judged {
        std::string path;
        std::optional<Identity> identity;
    };
    struct Guarded {
        std::string path;
        const char* refusal;
        Identity identity;
    };
    std::vector<Judged> destinations;
    std::vector<Guarded> guarded;  // those that exist
};

// Throws ValueError naming the first destination directory and the first guarded
// directory it falls in: by path once links and ".." are resolved, or by being the
// very directory (or lying under it) through a bind mount, which only the device
// and inode show.
Judgement refuse_destination_in_guarded(const Dataset_paths& dataset,
                                        const Job_arguments& arguments);

// For the destination directory at path, held open as fd: throws OSError
// destination_replaced_at_start when the guard saw another directory there, and the guard's
// ValueError when it is a guarded directory or lies inside one, as its parents
// (reached through "..", not through any path) show.
void refuse_pinned_unlike_judged(const Judgement& judged, const std::string& path, int fd);

}  // namespace velquist::native::engine
