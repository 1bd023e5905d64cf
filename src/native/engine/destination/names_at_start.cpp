/*
 * Turns one listing of a directory into a sorted array of hashes, then answers lookups by binary
 * search without going back to the file system.
 */
#include "native/engine/destination/names_at_start.hpp"

#include <algorithm>
#include <functional>

namespace velquist::native::engine {

namespace {

std::uint64_t hash_of(std::string_view name) noexcept {
    return std::hash<std::string_view>{}(name);
}

}  // namespace

Names_at_start::Names_at_start(const Pinned_directory& directory) {
    if (!directory.pinned()) {
        return;
    }
    listed_ = for_each_name(directory.fd(),
                            [this](std::string_view name) { hashes_.push_back(hash_of(name)); });
    // Half a listing would make unread names look absent, so it is dropped and may_hold says true
    // to everything.
    if (!listed_) {
        hashes_ = {};
        return;
    }
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.shrink_to_fit();
}

// Two names sharing a hash can give a needless true, never a wrong false.
bool Names_at_start::may_hold(std::string_view name) const noexcept {
    return !listed_ || std::binary_search(hashes_.begin(), hashes_.end(), hash_of(name));
}

}  // namespace velquist::native::engine
