// The scan of one flat reference directory into the digest index.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "native/engine/base/descriptor.hpp"
#include "native/engine/base/options.hpp"
#include "native/engine/read/md5.hpp"
#include "native/engine/read/reference_copy.hpp"
#include "native/engine/report/report.hpp"

namespace velquist::native::engine {

// A reference file longer than prefix_size bytes: its length and the digest of its
// first prefix_size bytes.
struct Sized_prefix {
    std::uint64_t size;
    Prefix_digest prefix;

    bool operator==(const Sized_prefix& other) const {
        return size == other.size && prefix == other.prefix;
    }
};

struct Sized_prefix_hash {
    // The digest's bytes are already spread evenly.
    std::size_t operator()(const Sized_prefix& key) const noexcept {
        std::uint64_t bits = 0;
        std::memcpy(&bits, key.prefix.data(), sizeof bits);
        return static_cast<std::size_t>(bits ^ key.size);
    }
};

struct Reference_index {
    // Digest -> the stem it was seen with first; never replaced.
    std::unordered_map<std::string, std::string> stem_by_digest;
    // The size of every reference file hashed: a source file of any other size
    // cannot match and need not be read.
    std::unordered_set<off_t> sizes;
    // Every reference file longer than prefix_size bytes, by its size and prefix: a
    // source file of such a size whose prefix is not here cannot match. With each, the
    // first such file seen, when its bytes can be read again in place of hashing a
    // source file that may hold the same.
    std::unordered_map<Sized_prefix, std::optional<Reference_copy>, Sized_prefix_hash> prefixes;
    // The keys of the same prefixes' bytes, whatever the size: a source file longer than
    // prefix_size bytes whose first ones have no key here cannot match, however much of
    // it a read gives.
    std::unordered_set<Head_key> head_keys;
    // The keys of every reference file no longer than prefix_size bytes, of all its
    // bytes (their low 32 bits), sorted once each scan has added its own: a source file
    // that ends within as many whose bytes have no key here cannot match. Four bytes
    // each, for a set of many small files; keys that collide only cost a digest.
    std::vector<std::uint32_t> whole_keys;
    // The reference directories, held for as long as those files are named in them.
    std::vector<Descriptor> directories;

    static std::uint32_t whole_key_of(Head_key key) { return static_cast<std::uint32_t>(key); }
    // Whether no reference file no longer than prefix_size bytes has the key.
    bool no_whole_key(Head_key key) const {
        return !std::binary_search(whole_keys.begin(), whole_keys.end(), whole_key_of(key));
    }
};

// Hashes the directory's ".jpg" names on jobs workers and adds their digests to the
// index in listing order, reporting each file with the stem its digest was recorded
// with before, if any. Stops at the first file that fails, as the module does.
// The options' progress, when not null, is told of the listing as phase.
void scan_reference(const std::string& directory, Reference_index& index, Report& report,
                    const Job_options& options, Progress::Phase phase);

}  // namespace velquist::native::engine
