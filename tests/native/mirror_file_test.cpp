// open(path, "rb") and read(), with the IOErrors Python 2.7.18 raises.
#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace {

namespace mirror = velquist::native::mirror;

std::string open_failure(const std::string& path) {
    try {
        const mirror::Input_file file(path);
    } catch (const mirror::Host_error& error) {
        return error.last_line();
    }
    return "";
}

class MirrorFile : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velquist-mirror-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
        write_file("file", "content");
        ASSERT_EQ(::symlink("missing", at("dangling").c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0); }
    std::string at(const std::string& name) const { return root_ + "/" + name; }
    void write_file(const std::string& name, const std::string& content) const {
        const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, content.data(), content.size()),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
    }

    std::string root_;
};

TEST_F(MirrorFile, ReadsTheWholeFileInPieces) {
    std::string content;
    for (int i = 0; i < 5000; ++i) {
        content += std::to_string(i) + ",";
    }
    write_file("numbers", content);
    std::optional<mirror::Input_file> file(std::in_place, at("numbers"));
    EXPECT_TRUE(S_ISREG(file->status().st_mode));
    EXPECT_EQ(file->status().st_size, static_cast<off_t>(content.size()));

    char piece[1000];
    std::string read(piece, file->read_some(piece, sizeof piece));
    // The moved-from file is destroyed first; it must leave the descriptor to the new owner.
    mirror::Input_file moved(std::move(*file));
    file.reset();
    for (std::size_t count; (count = moved.read_some(piece, sizeof piece)) > 0;) {
        read.append(piece, count);
    }
    EXPECT_EQ(read, content);
    EXPECT_EQ(moved.read_some(piece, sizeof piece), 0U);
}

TEST_F(MirrorFile, OpenFailuresNameThePath) {
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"missing", "[Errno 2] No such file or directory"},
        {"dangling", "[Errno 2] No such file or directory"},
        {"dir", "[Errno 21] Is a directory"},
        {"dir/", "[Errno 21] Is a directory"},
        {"file/x", "[Errno 20] Not a directory"},
    };
    for (const Case& c : cases) {
        const std::string path = at(c.name);
        EXPECT_EQ(open_failure(path), std::string("IOError: ") + c.message + ": '" + path + "'")
            << c.name;
    }
    EXPECT_EQ(open_failure(""), "IOError: [Errno 2] No such file or directory: ''");
}

TEST_F(MirrorFile, OpenOfAnUnreadableFileAsAnotherUser) {
    // Permission bits do not stop root: the open is tried by a child that is nobody.
    write_file("locked", "secret");
    ASSERT_EQ(::chmod(at("locked").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        std::string line = "could not become nobody";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            line = open_failure(at("locked"));
        }
        const ssize_t written = ::write(channel[1], line.data(), line.size());
        ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string line;
    char buffer[512];
    for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        line.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (line == "could not become nobody") {
        GTEST_SKIP() << "setuid to 65534 is not permitted here";
    }
    EXPECT_EQ(line, "IOError: [Errno 13] Permission denied: '" + at("locked") + "'");
}

TEST(MirrorOpenError, EinvalNamesTheModeAsFileobjectDoes) {
    struct Case {
        int error;
        const char* mode;
        const char* path;
        const char* last_line;
    };
    const Case cases[] = {
        {EINVAL, "rb", "xEINVAL", "IOError: [Errno 22] invalid mode ('rb') or filename: 'xEINVAL'"},
        {EINVAL, "wb", "it's", "IOError: [Errno 22] invalid mode ('wb') or filename: \"it's\""},
        {ENOENT, "rb", "a", "IOError: [Errno 2] No such file or directory: 'a'"},
        {ENOSPC, "wb", "d/t", "IOError: [Errno 28] No space left on device: 'd/t'"},
    };
    for (const Case& c : cases) {
        const mirror::Host_error error = mirror::open_error(c.error, c.mode, c.path);
        EXPECT_EQ(error.last_line(), c.last_line);
        EXPECT_EQ(error.error_number(), c.error) << c.last_line;
    }
}

}  // namespace
