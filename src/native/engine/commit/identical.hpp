// A final name that already holds exactly what its copy would put there is left as it
// is: a run again into the destination of an earlier one then writes, renames and
// frees nothing for the pairs that did not change. Exactly means a regular file, not
// a link, with one name and not a mount point, of the source's size and bytes, with
// the permission bits the copy would give it and owned by the user and group a new
// copy gets. Anything else, or anything that cannot be told for sure, is copied as
// before; nothing here ever writes.
//
// What is kept differs from a copy only in what no reader of the dataset sees: its
// inode, its times, its extended attributes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "native/engine/base/buffer.hpp"
#include "native/engine/base/identity.hpp"
#include "native/engine/destination/destination.hpp"

namespace velquist::native::engine {

// The owner of a new copy in a directory.
struct Copy_owner {
    uid_t user;
    gid_t group;
};

// What stood at a final name when it was found holding its copy: what tells, at the
// pair's turn, that it still is that file, untouched since.
struct Held_copy {
    Identity identity;
    off_t size;
    mode_t mode;
    nlink_t links;
    uid_t user;
    gid_t group;
    struct timespec modified;
    struct timespec changed;
};

// Which of a pair's final names are left as they are: neither is copied nor renamed.
struct Left_in_place {
    bool image = false;
    bool annotation = false;
};

class Identical_check {
public:
    // Finds nothing: every pair is copied.
    Identical_check() = default;
    // For the destination's directories. Nothing is found in a directory that is not
    // held (a dry run), that cannot be looked at, or that this user cannot create
    // names in (a read-only mount, no write permission): there the module's copy
    // fails, and the pair's must fail the same way.
    explicit Identical_check(const Destination& destination);

    // The file at the final name of an image, when it holds exactly what copying the
    // source held open as source_fd there would give; the source is read from its
    // start, and the final name through a descriptor opened with O_NOFOLLOW relative
    // to its directory. buffer (at least 2 bytes) is scratch. at_final: what look_at
    // found at the final name, else it is looked at here. Throws Stop_requested when the
    // job is asked to stop while a file is compared; nothing else.
    std::optional<Held_copy> image(const Place& final_name, int source_fd, Buffer& buffer,
                                   const struct statx* at_final = nullptr) const;
    // The same for an annotation, whose source is opened by path only when it is a
    // regular file (following links, as the copy does).
    std::optional<Held_copy> annotation(const Place& final_name, const std::string& source,
                                        Buffer& buffer,
                                        const struct statx* at_final = nullptr) const;

private:
    std::optional<Copy_owner> jpg_;
    std::optional<Copy_owner> xml_;
};

// The owner that a new file gets in the directory held by fd: the effective user, and
// the directory's group where it has the set-group-ID bit, else the effective group.
// Nothing when the directory cannot be looked at.
std::optional<Copy_owner> copy_owner_in(int directory_fd);

// Whether this user can create names in the directory held by fd.
bool takes_new_names(int directory_fd);

// What stands at place, a link not followed; nothing where nothing does (or it cannot
// be looked at).
std::optional<struct statx> look_at(const Place& place) noexcept;

// The check itself, for a copy that owner would make in final_name's directory.
std::optional<Held_copy> holds_copy(const Place& final_name, const std::string& source,
                                    const Copy_owner& owner, Buffer& buffer,
                                    const struct statx* at_final = nullptr);
std::optional<Held_copy> holds_copy(const Place& final_name, int source_fd, const Copy_owner& owner,
                                    Buffer& buffer, const struct statx* at_final = nullptr);

// Whether final_name is still the file held describes, unchanged: the same inode,
// size, mode, link count, owner, modification and change times.
bool still_holds(const Place& final_name, const Held_copy& held) noexcept;

}  // namespace velquist::native::engine
