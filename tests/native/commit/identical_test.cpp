// Whether a final name already holds exactly what its copy would put there: only a
// regular file with one name, of the source's bytes, mode and the new copy's owner is;
// whatever else stands there is copied over as before. A file found so is told
// apart at the pair's turn from anything put there since.
#include "native/engine/commit/identical.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine_fixture.hpp"
#include "native/engine/destination/destination.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::Scratch;
using engine_test::write_file;

// Serves as both the user and the group that own a file differently from the process running the
// tests. Giving a file away to it takes root.
constexpr uid_t nobody = 65534;

// The source's bytes: larger than half the buffer the check reads through, so that
// it compares in more than one piece.
const std::string content = std::string(70000, 'c') + "end";

// One pair's image as the check sees it: a source with the reference bytes, and a held directory
// whose final name stays empty until a case puts something there. The paths are initialised from
// scratch, so scratch has to be declared before them.
struct Final_name {
    Scratch scratch;
    fs::path dest = scratch.root() / "dest";
    fs::path source = scratch.root() / "s.jpg";
    fs::path final_path = dest / "r.jpg";
    engine::Pinned_directory directory;

    Final_name() {
        fs::create_directories(dest);
        write_file(source, content, 0640);
        // The directory must exist before it can be opened, so it is held only here and not in a
        // member initialiser.
        directory = engine::Pinned_directory{
            dest.string(), ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    }
    engine::Place place() const { return directory.place("r.jpg"); }
    // Asked of the directory at each call and not kept, so a change to the directory's group or
    // mode shows in the next answer.
    engine::Copy_owner owner() const { return *engine::copy_owner_in(directory.fd()); }
    std::optional<engine::Held_copy> check() const {
        // 65536 bytes, against the 70003 of the source: even a whole buffer leaves 4467 bytes for
        // a later read, which is where the last byte lies.
        engine::Buffer buffer(64 * 1024);
        return engine::holds_copy(place(), source.string(), owner(), buffer);
    }
    // The same through a descriptor of the source already read to its end, as a
    // hashed image is.
    std::optional<engine::Held_copy> check_open() const {
        engine::Buffer buffer(64 * 1024);
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        // Leaves the descriptor's offset at the end. A check that read on from there would get no
        // bytes and miss the identical copy.
        while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        std::optional<engine::Held_copy> found = engine::holds_copy(place(), fd, owner(), buffer);
        ::close(fd);
        return found;
    }
};

TEST(Identical, OnlyAnExactCopyIsLeftInPlace) {
    struct Case {
        const char* what;
        bool found;
        std::function<void(const Final_name&)> put;
        // Set for the cases that give a file to another user or group. Without root these are
        // passed over and the rest still run.
        bool needs_root = false;
    };
    // The returned function holds its own copy of the bytes: arguments such as a substr result are
    // gone by the time the case is run.
    const auto copy_as = [](const std::string& bytes, mode_t mode = 0640) {
        return [bytes, mode](const Final_name& at) { write_file(at.final_path, bytes, mode); };
    };
    // Both altered copies keep the size of 70003, so only comparing bytes can refuse them: one
    // differs at index 100, the other at index 70002, in the last piece. The shorter and longer
    // ones have 70002 and 70004 bytes and agree with the source as far as both go.
    const Case cases[] = {
        {"an identical copy", true, copy_as(content)},
        {"one other byte", false, copy_as(content.substr(0, 100) + "x" + content.substr(101))},
        {"the last byte other", false, copy_as(content.substr(0, content.size() - 1) + "?")},
        {"one byte shorter", false, copy_as(content.substr(0, content.size() - 1))},
        {"one byte longer", false, copy_as(content + "+")},
        {"another mode", false, copy_as(content, 0644)},
        {"hard-linked elsewhere", false,
         [](const Final_name& at) {
             // Bytes, mode and owner all match here; the link count of 2 is the one thing that
             // differs.
             write_file(at.final_path, content, 0640);
             fs::create_hard_link(at.final_path, at.scratch.root() / "elsewhere");
         }},
        {"another owner", false,
         [](const Final_name& at) {
             write_file(at.final_path, content, 0640);
             ASSERT_EQ(::chown(at.final_path.c_str(), nobody, nobody), 0);
             // Set again after the change of owner, so that the mode cannot be what gets the file
             // refused.
             ASSERT_EQ(::chmod(at.final_path.c_str(), 0640), 0);
         },
         true},
        {"another group", false,
         [](const Final_name& at) {
             write_file(at.final_path, content, 0640);
             // The user stays the process's own, which leaves the group as the only difference.
             ASSERT_EQ(::chown(at.final_path.c_str(), ::geteuid(), nobody), 0);
             ASSERT_EQ(::chmod(at.final_path.c_str(), 0640), 0);
         },
         true},
        {"a named pipe", false,
         [](const Final_name& at) { ASSERT_EQ(::mkfifo(at.final_path.c_str(), 0640), 0); }},
        {"a link to an identical copy", false,
         [](const Final_name& at) {
             // Followed, the link would lead to a file that passes, so the check has to judge the
             // link itself.
             write_file(at.scratch.root() / "same", content, 0640);
             fs::create_symlink(at.scratch.root() / "same", at.final_path);
         }},
        {"a link to the source itself", false,
         [](const Final_name& at) { fs::create_symlink(at.source, at.final_path); }},
        {"a directory", false, [](const Final_name& at) { fs::create_directory(at.final_path); }},
        {"nothing", false, [](const Final_name&) {}},
    };
    for (const Case& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            continue;
        }
        // A fresh tree for each case: nothing put at the final name carries over to the next.
        const Final_name at;
        c.put(at);
        EXPECT_EQ(at.check().has_value(), c.found) << c.what;
        EXPECT_EQ(at.check_open().has_value(), c.found) << c.what << ", the source held open";
    }
}

// The module's rename onto a mount point fails: one is never left in place.
TEST(Identical, AMountPointIsNeverLeftInPlace) {
    const Final_name at;
    write_file(at.final_path, content, 0640);
    write_file(at.scratch.root() / "mounted", content, 0640);
    // Shows that the file passes before the mount. The mounted one has the same bytes and mode, so
    // a refusal afterwards comes from the mount.
    ASSERT_TRUE(at.check().has_value());
    if (::mount((at.scratch.root() / "mounted").c_str(), at.final_path.c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
        GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
    }
    // The answer is kept and tested only after unmounting, since a mount still in place would
    // hinder removing the scratch tree.
    const bool found = at.check().has_value();
    ASSERT_EQ(::umount2(at.final_path.c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(found);
}

TEST(Identical, TheSourceIsReadOnlyWhenItIsARegularFile) {
    struct Case {
        const char* what;
        bool found;
        std::function<void(const fs::path&)> make_source;
    };
    const Case cases[] = {
        {"a link to the source's bytes, as the copy follows it", true,
         [](const fs::path& source) {
             write_file(source.string() + ".real", content, 0640);
             fs::create_symlink(source.string() + ".real", source);
         }},
        // The copy would give the set-group-ID bit only to a user in the file's group.
        {"a source with the set-group-ID bit", false,
         [](const fs::path& source) { write_file(source, content, 02640); }},
        {"a named pipe", false,
         [](const fs::path& source) { ASSERT_EQ(::mkfifo(source.c_str(), 0640), 0); }},
        {"no source", false, [](const fs::path&) {}},
    };
    for (const Case& c : cases) {
        const Final_name at;
        // The fixture has already written a regular source, and mkfifo or a symlink would fail on
        // a taken name.
        fs::remove(at.source);
        c.make_source(at.source);
        struct stat status {};
        // stat follows a link, so the final file gets the mode of the source's target. For the
        // set-group-ID case both have 02640: equal modes alone must not be enough.
        const mode_t mode = ::stat(at.source.c_str(), &status) == 0 ? status.st_mode & 07777 : 0640;
        write_file(at.final_path, content, mode);
        EXPECT_EQ(at.check().has_value(), c.found) << c.what;
    }
}

TEST(Identical, AFileFoundIsToldApartFromAnythingPutThereSince) {
    struct Case {
        const char* what;
        bool still;
        std::function<void(const Final_name&)> change;
    };
    const Case cases[] = {
        {"left untouched", true, [](const Final_name&) {}},
        {"read again", true,
         [](const Final_name& at) { (void)engine_test::read_file(at.final_path); }},
        {"rewritten in place with the same bytes", false,
         [](const Final_name& at) {
             // The same inode with the same size, bytes and mode, so the rewrite has to be noticed
             // by something else, such as the file's times.
             std::ofstream{at.final_path, std::ios::binary | std::ios::trunc} << content;
         }},
        {"replaced by an identical copy", false,
         [](const Final_name& at) {
             // Equal in content and mode but another inode, moved over the final name.
             write_file(at.scratch.root() / "new", content, 0640);
             fs::rename(at.scratch.root() / "new", at.final_path);
         }},
        {"replaced by a link to it", false,
         [](const Final_name& at) {
             // The link leads to the very inode that was found, so following it would wrongly
             // report the file as still there.
             fs::rename(at.final_path, at.scratch.root() / "moved");
             fs::create_symlink(at.scratch.root() / "moved", at.final_path);
         }},
        {"given another mode", false,
         [](const Final_name& at) { ASSERT_EQ(::chmod(at.final_path.c_str(), 0600), 0); }},
        {"hard-linked", false,
         [](const Final_name& at) {
             fs::create_hard_link(at.final_path, at.scratch.root() / "second");
         }},
        {"removed", false, [](const Final_name& at) { fs::remove(at.final_path); }},
    };
    for (const Case& c : cases) {
        const Final_name at;
        write_file(at.final_path, content, 0640);
        const std::optional<engine::Held_copy> held = at.check();
        // Without a first finding there is nothing to compare with after the change.
        ASSERT_TRUE(held.has_value()) << c.what;
        c.change(at);
        EXPECT_EQ(engine::still_holds(at.place(), *held), c.still) << c.what;
    }
}

TEST(Identical, ANewCopysGroupIsTheDirectorysWhereItHasTheSetGroupIdBit) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a directory another group";
    }
    const Final_name at;
    EXPECT_EQ(at.owner().user, ::geteuid());
    EXPECT_EQ(at.owner().group, ::getegid());
    // The directory's group alone changes nothing: without the bit, a new file still takes the
    // process's effective group.
    ASSERT_EQ(::chown(at.dest.c_str(), ::geteuid(), nobody), 0);
    EXPECT_EQ(at.owner().group, ::getegid());
    ASSERT_EQ(::chmod(at.dest.c_str(), 02755), 0);
    EXPECT_EQ(at.owner().group, nobody);
    // What a new file there gets.
    write_file(at.dest / "made", "x");
    // Compares the predicted group with that of a file really created in the directory.
    struct stat status {};
    ASSERT_EQ(::stat((at.dest / "made").c_str(), &status), 0);
    EXPECT_EQ(status.st_gid, at.owner().group);
}

}  // namespace
}  // namespace velquist::native
