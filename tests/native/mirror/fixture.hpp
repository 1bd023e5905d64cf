// The scratch directories and small file helpers of the mirror tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "native/mirror/host_error.hpp"

namespace velquist::native::mirror_test {

// The traceback's last line of what f throws, or "" when it succeeds.
inline std::string failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const mirror::Host_error& error) {
        return error.last_line();
    }
    return "";
}

// The mode is set after the file is written, so that the umask does not cut it.
inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()))
        << path;
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Everything up to end of file, however the reads are cut.
inline std::string read_all(int fd) {
    std::string content;
    char buffer[65536];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(count));
    }
    return content;
}

// A file that cannot be opened reads as a text no file of these tests holds, so that
// the comparison that wanted its content fails and names it.
inline std::string file_content(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "<cannot open " + path + ">";
    }
    std::string content = read_all(fd);
    ::close(fd);
    return content;
}

// What call returns when a child that has become nobody (uid and gid 65534) runs it,
// since permission bits do not stop root. `said` stays empty where this machine does
// not let a process become nobody. It gives its result through `said` so that it can
// assert, which a function that returns a value cannot.
inline void run_as_nobody(const std::function<std::string()>& call,
                          std::optional<std::string>& said) {
    constexpr int cannot_become_nobody = 3;
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(cannot_become_nobody);
        }
        const std::string line = call();
        const ssize_t written = ::write(channel[1], line.data(), line.size());
        ::_exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
    }
    ::close(channel[1]);
    const std::string line = read_all(channel[0]);
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
    if (WEXITSTATUS(status) == cannot_become_nobody) {
        return;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not write what it was told";
    said = line;
}

// Runs in a directory and goes back to the one it was in.
class Working_directory {
public:
    explicit Working_directory(const std::string& path)
        : previous_(std::filesystem::current_path()) {
        EXPECT_EQ(::chdir(path.c_str()), 0) << path;
    }
    ~Working_directory() { EXPECT_EQ(::chdir(previous_.c_str()), 0) << previous_; }
    Working_directory(const Working_directory&) = delete;
    Working_directory& operator=(const Working_directory&) = delete;

private:
    std::filesystem::path previous_;
};

// A fresh directory for each test, removed with everything in it.
class Scratch_directory : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velquist-mirror-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The expected paths are resolved ones, even where /tmp is a link.
        char* resolved = ::realpath(pattern, nullptr);
        ASSERT_NE(resolved, nullptr);
        root_ = resolved;
        std::free(resolved);
    }
    void TearDown() override {
        if (root_.empty()) {
            return;
        }
        std::error_code error;
        std::filesystem::remove_all(root_, error);
        ASSERT_FALSE(error) << root_ << ": " << error.message();
    }

    std::string at(const std::string& name) const { return root_ + "/" + name; }
    void make_dir(const std::string& name) const { ASSERT_EQ(::mkdir(at(name).c_str(), 0755), 0); }
    void make_link(const std::string& target, const std::string& name) const {
        ASSERT_EQ(::symlink(target.c_str(), at(name).c_str()), 0);
    }

    std::string root_;
};

// The scratch directory is the working directory too, so that paths and the texts that
// quote them are as short as a user's relative arguments.
class In_scratch_directory : public Scratch_directory {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Scratch_directory::SetUp());
        inside_.emplace(root_);
        // A test that went on elsewhere would write into whatever directory it ran from.
        ASSERT_FALSE(HasFailure()) << "cannot work in " << root_;
    }
    void TearDown() override {
        inside_.reset();
        Scratch_directory::TearDown();
    }

private:
    std::optional<Working_directory> inside_;
};

}  // namespace velquist::native::mirror_test
