// What the tests of whole jobs build their dataset trees with and read them back by.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace velquist::native::engine_test {

// A directory of its own under /tmp, removed with everything in it.
class Scratch {
public:
    Scratch() {
        char pattern[] = "/tmp/velquist-engine-XXXXXX";
        // Thrown rather than expected: a test that went on would write its tree
        // below "/" instead.
        if (::mkdtemp(pattern) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// The mode is set after the file is written, so that the umask does not cut it.
inline void write_file(const std::filesystem::path& path, const std::string& content,
                       mode_t mode = 0644) {
    std::ofstream{path, std::ios::binary} << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file's bytes; empty when it cannot be read, which the caller's comparison shows.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The names of a directory in readdir's own order, which is the job's.
inline std::vector<std::string> listing(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(directory.c_str());
    EXPECT_NE(stream, nullptr) << directory;
    if (stream == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(stream);
    return names;
}

}  // namespace velquist::native::engine_test
