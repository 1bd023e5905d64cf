// What a worker may open and read before an entry's turn: only what reads the same
// then as at the turn, where the module reads it, and only what opens without
// waiting. Everything else is left to the consumer, which opens it at its turn as
// the module does, waiting where the module waits.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/engine/base/identity.hpp"
#include "native/mirror/file.hpp"

namespace velquist::native::engine {

// A directory where names are replaced: held by fd, or reached by its path where fd
// is AT_FDCWD.
struct Watched_directory {
    int fd;
    std::string path;
};

class Read_ahead {
public:
    // Nothing changes names while the files are read: every regular file may be read ahead.
    Read_ahead() = default;
    // watched: the directories where earlier entries' pairs replace names while later
    // entries are read ahead. A path that is resolved through one of them is read at
    // its turn; every path is, when one of read_from (the directories the entries are
    // read from) is reached through one.
    Read_ahead(const std::vector<Watched_directory>& watched,
               const std::vector<std::string>& read_from);

    // The file at path, opened now, when it is a regular file that may be read ahead.
    // listed_type: the type the listing gave the entry (a readdir d_type), which spares
    // looking at it first; a file listed as regular is opened only if it still is one
    // and is no link, and what the listing typed as anything else but a link is left
    // to its turn.
    std::optional<mirror::Input_file> open(const std::string& path,
                                           unsigned char listed_type = DT_UNKNOWN) const;
    // The entry name of the directory named directory, held at directory_fd (-1 where
    // it is not held): as open(join(directory, name), listed_type), except that an entry
    // listed as a regular file is looked up in the held directory alone, without
    // resolving directory's path again. What is read of it counts only where, at its
    // turn, the joined path still names the file opened.
    std::optional<mirror::Input_file> open_entry(int directory_fd, const std::string& directory,
                                                 std::string_view name,
                                                 unsigned char listed_type) const;
    // Whether what path leads to stays as it is until its turn: false when resolving
    // it looks a name up in a watched directory.
    bool settled(const std::string& path) const;

private:
    // The regular file name resolves to from at, opened at once.
    std::optional<mirror::Input_file> open_regular(int at, const char* name,
                                                   mirror::Follow_link follow) const;
    // Whether resolving path as open() does looks a name up in a watched directory.
    bool passes_watched(const std::string& path) const;
    bool watched(int directory_fd) const;
    // Whether file, just opened non-blocking, reads the same so as a blocking descriptor
    // would (nonblocking_reads_alike_on): the file system's type is looked up once for
    // a device, and the last device found alike and the last found not are kept, for
    // every worker to use.
    bool nonblocking_alike(const mirror::Input_file& file) const;

    std::vector<Identity> watched_;
    bool all_at_turn_ = false;
    static constexpr std::uint64_t no_device = ~std::uint64_t{0};
    mutable std::atomic<std::uint64_t> alike_device_{no_device};
    mutable std::atomic<std::uint64_t> unlike_device_{no_device};
};

}  // namespace velquist::native::engine
