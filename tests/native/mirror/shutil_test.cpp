// shutil.copy: the data, the mode bits, and the failures Python 2.7.18 raises.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"
#include "native/mirror/shutil.hpp"

namespace {

namespace mirror = velquist::native::mirror;

using Copy = void (*)(const std::string&, const std::string&);

using velquist::native::mirror_test::failure_of;
using velquist::native::mirror_test::file_content;
using velquist::native::mirror_test::read_all;
using velquist::native::mirror_test::write_file;

std::string copy_failure(const std::string& source, const std::string& target,
                         Copy copy = mirror::copy) {
    return failure_of([&] { copy(source, target); });
}

// Bytes that differ from one position to the next, so that a misplaced piece shows.
std::string patterned(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    unsigned state = seed;
    for (char& c : content) {
        state = state * 1103515245U + 12345U;
        c = static_cast<char>(state >> 24);
    }
    return content;
}

class MirrorCopy : public velquist::native::mirror_test::In_scratch_directory {
protected:
    void TearDown() override {
        if (!mount_point_.empty()) {
            EXPECT_EQ(::umount2(mount_point_.c_str(), MNT_DETACH), 0);
        }
        In_scratch_directory::TearDown();
    }

    // Mounts a tmpfs of the given size at name; false when this machine does not allow it.
    bool mount_tmpfs(const std::string& name, const char* size) {
        if (::mkdir(name.c_str(), 0755) != 0) {
            return false;
        }
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", name.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return false;
        }
        mount_point_ = root_ + "/" + name;
        return true;
    }

    std::string mount_point_;
};

TEST_F(MirrorCopy, CopiesTheBytesAndSetsTheSourcesModeWhateverTheUmask) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
    };
    const Case cases[] = {
        {"a.xml", "<annotation/>\n", 0640},
        {"b.jpg", patterned(100000, 1), 0755},
        {"c", "", 0600},
        {"d", "x", 0444},
        {"e", "setuid", 04755},
        {"f", std::string("\0\0\xff\0", 4), 0777},
    };
    // 077 leaves the created target at 0600 at most: what it ends with is copymode's doing.
    const mode_t previous = ::umask(077);
    for (const Case& c : cases) {
        write_file(c.name, c.content, c.mode);
        const std::string target = std::string(".velquist-1-0-") + c.name + ".tmp";
        EXPECT_EQ(copy_failure(c.name, target), "") << c.name;
        EXPECT_EQ(file_content(target), c.content) << c.name;
        EXPECT_EQ(mirror::stat(target).st_mode & 07777, c.mode) << c.name;
    }
    ::umask(previous);
}

TEST_F(MirrorCopy, AnExistingTargetIsTruncatedInPlace) {
    write_file("source", "new", 0640);
    write_file("target", "a much longer old content", 0600);
    // "wb" truncates the same file, so a second name of it sees the copy too.
    ASSERT_EQ(::link("target", "other_name"), 0);
    const ino_t inode = mirror::stat("target").st_ino;

    mirror::copy("source", "target");
    EXPECT_EQ(file_content("target"), "new");
    EXPECT_EQ(file_content("other_name"), "new");
    EXPECT_EQ(mirror::stat("target").st_ino, inode);
    EXPECT_EQ(mirror::stat("target").st_mode & 07777, 0640U);
}

TEST_F(MirrorCopy, ADirectoryTargetReceivesTheSourcesBasename) {
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    ASSERT_EQ(::mkdir("from", 0755), 0);
    write_file("from/a.jpg", "image", 0640);
    mirror::copy("from/a.jpg", "dir");
    EXPECT_EQ(file_content("dir/a.jpg"), "image");
    EXPECT_EQ(mirror::stat("dir/a.jpg").st_mode & 07777, 0640U);
}

TEST_F(MirrorCopy, Failures) {
    write_file("src", "data");
    write_file("file", "data");
    ASSERT_EQ(::link("src", "hard"), 0);
    ASSERT_EQ(::symlink("src", "soft"), 0);
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    ASSERT_EQ(::mkdir("dir/src", 0755), 0);

    struct Case {
        const char* source;
        const char* target;
        std::string last_line;
        bool target_made;  // whether the target exists afterwards
    };
    const Case cases[] = {
        {"src", "src", "shutil.Error: `src` and `src` are the same file", true},
        {"src", "hard", "shutil.Error: `src` and `hard` are the same file", true},
        {"soft", "src", "shutil.Error: `soft` and `src` are the same file", true},
        {"fifo", "out", "shutil.SpecialFileError: `fifo` is a named pipe", false},
        {"src", "fifo", "shutil.SpecialFileError: `fifo` is a named pipe", true},
        {"missing", "out", "IOError: [Errno 2] No such file or directory: 'missing'", false},
        {"dangling", "out", "IOError: [Errno 2] No such file or directory: 'dangling'", false},
        {"dir", "out", "IOError: [Errno 21] Is a directory: 'dir'", false},
        {"src", "file/out", "IOError: [Errno 20] Not a directory: 'file/out'", false},
        {"src", "nodir/out", "IOError: [Errno 2] No such file or directory: 'nodir/out'", false},
        // Not a directory by isdir, so opened as it is: with its trailing slash.
        {"src", "nodir/", "IOError: [Errno 21] Is a directory: 'nodir/'", false},
        // Into dir as dir/src, which is a directory too.
        {"src", "dir", "IOError: [Errno 21] Is a directory: 'dir/src'", true},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.source) + " -> " + c.target;
        EXPECT_EQ(copy_failure(c.source, c.target), c.last_line) << label;
        EXPECT_EQ(mirror::lexists(c.target), c.target_made) << label;
    }
    EXPECT_EQ(file_content("src"), "data");
}

// For a target that names nothing yet, copy_to_new must be shutil.copy to the letter;
// a target that exists, whatever it is, is refused rather than written through.
TEST_F(MirrorCopy, CopyToANewNameAgreesWithCopy) {
    const mode_t previous = ::umask(077);
    write_file("a.jpg", patterned(300000, 7), 04750);
    write_file("b.xml", "", 0444);
    for (const char* source : {"a.jpg", "b.xml"}) {
        const std::string by_copy = std::string("copy-") + source;
        const std::string by_new = std::string("new-") + source;
        ASSERT_EQ(copy_failure(source, by_copy), "") << source;
        ASSERT_EQ(copy_failure(source, by_new, mirror::copy_to_new), "") << source;
        EXPECT_EQ(file_content(by_new), file_content(by_copy)) << source;
        EXPECT_EQ(mirror::stat(by_new).st_mode, mirror::stat(by_copy).st_mode) << source;
    }
    ::umask(previous);

    write_file("src", "data");
    write_file("file", "data");
    write_file("victim", "untouched");
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    ASSERT_EQ(::symlink("victim", "soft"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    ASSERT_EQ(::mkdir("dir", 0755), 0);
    struct Case {
        const char* source;
        const char* target;
        std::string last_line;
    };
    const Case cases[] = {
        {"fifo", "out", "shutil.SpecialFileError: `fifo` is a named pipe"},
        {"missing", "out", "IOError: [Errno 2] No such file or directory: 'missing'"},
        {"dangling", "out", "IOError: [Errno 2] No such file or directory: 'dangling'"},
        {"dir", "out", "IOError: [Errno 21] Is a directory: 'dir'"},
        {"src", "file/out", "IOError: [Errno 20] Not a directory: 'file/out'"},
        {"src", "nodir/out", "IOError: [Errno 2] No such file or directory: 'nodir/out'"},
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.source) + " -> " + c.target;
        EXPECT_EQ(copy_failure(c.source, c.target, mirror::copy_to_new), c.last_line) << label;
        EXPECT_EQ(copy_failure(c.source, c.target), c.last_line) << label;
        EXPECT_FALSE(mirror::lexists(c.target)) << label;
    }
    for (const char* existing : {"file", "soft", "dangling", "dir"}) {
        EXPECT_EQ(copy_failure("src", existing, mirror::copy_to_new)
                      .rfind("IOError: [Errno 17] File exists", 0),
                  0U)
            << existing;
    }
    EXPECT_EQ(file_content("victim"), "untouched");
    EXPECT_EQ(file_content("file"), "data");
    EXPECT_FALSE(mirror::lexists("missing"));
}

// A copy made as a file with no name: nothing appears at its name, and the file holds
// the bytes and the mode of the source, read from its start when it is held open
// already; something at the name fails it as the exclusive open does, and where no
// directory is held the copy is made at the name.
TEST_F(MirrorCopy, CopyToAFileWithNoNameHasNoNameUntilGivenOne) {
    const mode_t previous = ::umask(077);
    const std::string content = patterned(70000, 5);
    write_file("source.jpg", content, 0644);
    write_file("taken", "kept");
    const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const auto unnamed_content = [](int fd) {
        return file_content("/proc/self/fd/" + std::to_string(fd));
    };
    const auto mode_of = [](int fd) {
        struct stat status {};
        return ::fstat(fd, &status) == 0 ? status.st_mode & 07777 : 0U;
    };

    const int by_path = mirror::copy_to_unnamed_at("source.jpg", directory, "a.tmp", "a.tmp");
    ASSERT_GE(by_path, 0);
    EXPECT_FALSE(mirror::lexists("a.tmp"));
    EXPECT_EQ(unnamed_content(by_path), content);
    EXPECT_EQ(mode_of(by_path), 0644U);
    ::close(by_path);

    mirror::Input_file held{"source.jpg"};
    std::string head(1000, '\0');
    ASSERT_EQ(held.read_some(head.data(), head.size()), head.size());
    const int from_held = mirror::copy_to_unnamed_at(held, directory, "b.tmp", "b.tmp");
    ASSERT_GE(from_held, 0);
    EXPECT_EQ(unnamed_content(from_held), content);
    ::close(from_held);

    EXPECT_EQ(
        failure_of([&] { mirror::copy_to_unnamed_at("source.jpg", directory, "taken", "taken"); }),
        "IOError: [Errno 17] File exists: 'taken'");
    EXPECT_EQ(file_content("taken"), "kept");

    EXPECT_EQ(mirror::copy_to_unnamed_at("source.jpg", AT_FDCWD, "c.tmp", "c.tmp"), -1);
    EXPECT_EQ(file_content("c.tmp"), content);
    EXPECT_EQ(mirror::stat("c.tmp").st_mode & 07777, 0644U);
    ::close(directory);
    ::umask(previous);
}

// A held source's known end only spares the call that would find the end: the copy is
// of every byte the source holds when copied, whether that is more than the known end
// (it grew since), fewer (it shrank), or more than one copy_file_range moves (64 MiB).
TEST_F(MirrorCopy, AHeldSourceIsCopiedWholeWhateverItsKnownEnd) {
    struct Case {
        const char* what;
        std::size_t size;       // of the source when copied
        std::size_t known_end;  // as the caller knew it
        bool unnamed;
    };
    constexpr std::size_t beyond_one_call = (std::size_t{64} << 20) + 4096;
    const Case cases[] = {
        {"as known", 70000, 70000, false},
        {"as known, with no name", 70000, 70000, true},
        {"grown since", 70000, 1000, true},
        {"shrunk since", 1000, 70000, false},
        {"longer than one call moves", beyond_one_call, beyond_one_call, true},
    };
    const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    for (const Case& c : cases) {
        const std::string content = patterned(c.size, static_cast<unsigned>(c.size));
        write_file("held", content, 0640);
        mirror::Input_file held{"held"};
        const mirror::New_copy how{false, false, c.known_end};
        std::string copied;
        if (c.unnamed) {
            const int fd = mirror::copy_to_unnamed_at(held, directory, "copy", "copy", how);
            ASSERT_GE(fd, 0) << c.what;
            copied = file_content("/proc/self/fd/" + std::to_string(fd));
            ::close(fd);
        } else {
            mirror::copy_to_new_at(held, directory, "copy", "copy", how);
            copied = file_content("copy");
            ::unlink("copy");
        }
        EXPECT_EQ(copied.size(), content.size()) << c.what;
        EXPECT_TRUE(copied == content) << c.what;
    }
    ::close(directory);
}

TEST_F(MirrorCopy, ALargeSparseFileArrivesWhole) {
    constexpr off_t size = off_t{12} << 20;
    const int fd = ::open("sparse", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (const off_t offset : {off_t{0}, off_t{3} << 20, (off_t{7} << 20) + 12345, size - 5000}) {
        const std::string piece = patterned(5000, static_cast<unsigned>(offset));
        ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), offset),
                  static_cast<ssize_t>(piece.size()));
    }
    ::close(fd);

    mirror::copy("sparse", "copy");
    EXPECT_EQ(mirror::stat("copy").st_size, size);
    EXPECT_TRUE(file_content("copy") == file_content("sparse"));
}

TEST_F(MirrorCopy, DataThatTheKernelCannotCopyGoesByReadAndWrite) {
    // copy_file_range takes no pipe, so this copy must take the buffered way.
    const std::string content = patterned((std::size_t{3} << 20) + 777, 7);
    write_file("source", content);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    std::string received;
    std::thread reader([&] { received = read_all(pipe_ends[0]); });
    {
        mirror::Input_file source("source");
        char skipped[100];
        ASSERT_EQ(source.read_some(skipped, sizeof skipped), sizeof skipped);
        EXPECT_NO_THROW(mirror::copy_data(source, pipe_ends[1]));
    }
    ::close(pipe_ends[1]);
    reader.join();
    ::close(pipe_ends[0]);
    EXPECT_TRUE(received == content.substr(100)) << received.size() << " bytes received";
}

volatile std::sig_atomic_t signals_taken = 0;

TEST_F(MirrorCopy, WritesCutShortBySignalsLoseNoByte) {
    // A write blocked on a full pipe returns what it moved so far when a signal comes
    // (and fails with EINTR when it moved nothing); the copy must go on from there.
    // The reader signals the writer as it drains the pipe, so each signal finds the
    // writer blocked, with part of its buffer moved or none.
    const std::string content = patterned((std::size_t{1} << 20) + 333, 9);
    write_file("source", content);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_GE(::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096), 0);

    struct sigaction counting {};
    counting.sa_handler = [](int) { signals_taken = signals_taken + 1; };
    sigemptyset(&counting.sa_mask);
    counting.sa_flags = 0;  // no SA_RESTART: interrupted calls return
    struct sigaction previous_action {};
    ASSERT_EQ(::sigaction(SIGUSR1, &counting, &previous_action), 0);
    signals_taken = 0;

    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        char piece[512];
        for (ssize_t count; (count = ::read(pipe_ends[0], piece, sizeof piece)) > 0;) {
            received.append(piece, static_cast<std::size_t>(count));
            if (received.size() % 2048 == 0 && received.size() < content.size()) {
                ::pthread_kill(writer, SIGUSR1);
            }
        }
    });
    {
        mirror::Input_file source("source");
        EXPECT_NO_THROW(mirror::copy_data(source, pipe_ends[1]));
    }
    ::close(pipe_ends[1]);
    reader.join();
    ::close(pipe_ends[0]);
    ASSERT_EQ(::sigaction(SIGUSR1, &previous_action, nullptr), 0);

    EXPECT_TRUE(received == content) << received.size() << " of " << content.size() << " bytes";
    EXPECT_GT(signals_taken, 0);
}

TEST_F(MirrorCopy, AFullFilesystemIsIOErrorWithoutAFileName) {
    if (!mount_tmpfs("full", "256k")) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    write_file("small", "fits", 0640);
    write_file("outside", patterned(400000, 3));
    write_file("full/inside", patterned(160000, 4));

    // From another filesystem, then within the full one.
    EXPECT_EQ(copy_failure("small", "full/small"), "");
    EXPECT_EQ(file_content("full/small"), "fits");
    EXPECT_EQ(copy_failure("outside", "full/outside"),
              "IOError: [Errno 28] No space left on device");
    mirror::remove("full/outside");
    EXPECT_EQ(copy_failure("full/inside", "full/again"),
              "IOError: [Errno 28] No space left on device");
}

}  // namespace
