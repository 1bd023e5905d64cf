// MD5 digests of whole files, streamed through a caller's buffer so that a file of
// any size is hashed in flat memory.
#pragma once

#include <string>
#include <vector>

#include "native/mirror/file.hpp"

namespace velquist::native::engine {

// The size of the buffer each worker streams its files through.
inline constexpr std::size_t hash_chunk_size = std::size_t{256} * 1024;

// md5.new(file.read()).hexdigest(): the digest of all that contents gives, in
// lower-case hex. buffer must not be empty; reads fail as file.read fails.
std::string md5_hexdigest(mirror::Whole_read& contents, std::vector<char>& buffer);

}  // namespace velquist::native::engine
