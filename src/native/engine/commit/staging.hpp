// Private directories where the workers write copies ahead: one per worker inside
// each destination directory. A worker creating its temporaries and the consumer
// renaming finished ones onto final names then do not queue on one directory's
// lock, which on a file system like ext4 makes every rename wait behind the
// workers' file creations. A staging directory lies inside the directory of its
// final names, so it is on the same file system and a rename still moves a whole
// copy into place.
//
// A run holds a lock (flock) on each staging directory it made for as long as it
// has it. A run killed outright leaves its directories behind; a later run finds
// them unlocked and removes them, and only them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "native/engine/commit/pair_copy.hpp"
#include "native/engine/destination/destination.hpp"

namespace velquist::native::engine {

class Staging {
public:
    Staging(const Destination& destination, std::string run_token, unsigned workers);
    ~Staging() { remove(); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // The pair with its temporaries moved into the worker's staging directories,
    // which are made fresh on the worker's first call. Nothing when they cannot be
    // made (the name is taken, the disk is full) or the destination is not held open:
    // that worker then writes nothing ahead. Only the worker with that number calls
    // this, while the workers run.
    std::optional<Pair_paths> staged(unsigned worker, const Pair_paths& pair);

    // Once no worker runs and the temporaries inside are gone: removes the
    // directories made, for good; staged() gives nothing after it. A directory that
    // cannot be removed is left, empty or holding what it holds.
    void remove() noexcept;

private:
    enum class State { not_made, made, unusable };
    struct Directories {
        State state = State::not_made;
        Pinned_directory jpg;
        Pinned_directory xml;
    };

    const Destination& destination_;
    std::string run_token_;
    std::vector<Directories> workers_;  // element k is worker k's alone
};

// Removes from each destination directory the staging directories of runs that are
// gone: a directory named as this program names them, owned by this user with the
// mode it gives them, holding nothing but temporaries named as this program names
// them, and locked by no one. Links are never followed; anything else is left as
// it is, and so is everything a failure leaves in doubt.
void remove_stale_staging(const Destination& destination) noexcept;

}  // namespace velquist::native::engine
