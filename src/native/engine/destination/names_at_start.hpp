// The names that each destination directory held when the run began, kept as 64-bit
// hashes (8 bytes a name). A worker looks up a pair's final names ahead of its turn,
// to refuse a directory there and to know whether the pair replaces anything. In a
// directory that grows by the run's own links, such a lookup of a name not made yet
// misses the cache and takes the directory's lock, shared, against the committers'
// links, which take it whole: with every worker looking up, the committers waited
// behind them. A name that was not there at the start is not looked up at all.
//
// What that leaves unseen is only what was made after the start, by an earlier pair
// of this run (a repeated stem) or by someone else; a worker's look ahead of its
// pair's turn could always miss those. The commit meets them: a link never replaces
// a name, and a pair whose free name turns out taken is renamed in as one that
// replaces.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "native/engine/destination/destination.hpp"

namespace velquist::native::engine {

class Names_at_start {
public:
    // Lists directory once. Where it is not held (a dry run) or cannot be read, any
    // name may be there.
    explicit Names_at_start(const Pinned_directory& directory);

    // False only when name was not in the directory at the start.
    bool may_hold(std::string_view name) const noexcept;

private:
    bool listed_ = false;
    std::vector<std::uint64_t> hashes_;  // sorted
};

struct Destination_names {
    Names_at_start jpg;
    Names_at_start xml;
};

}  // namespace velquist::native::engine
