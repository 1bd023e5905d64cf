// What the tests of whole jobs build their dataset trees with and read them back by.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "native/engine/destination/destination.hpp"
#include "native/engine/job.hpp"

namespace velquist::native::engine_test {

// DEST's two directories, each held by a descriptor as a run pins them.
inline engine::Destination held_destination(const std::filesystem::path& jpg_dir,
                                            const std::filesystem::path& xml_dir) {
    const auto held = [](const std::filesystem::path& path) {
        return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    };
    return engine::Destination{engine::Pinned_directory{jpg_dir.string(), held(jpg_dir)},
                               engine::Pinned_directory{xml_dir.string(), held(xml_dir)}};
}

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

// What a job printed on its two streams, and its exit status.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

inline Outcome run(const Job_arguments& arguments, const Job_options& options) {
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    const int status = run_job(arguments, options, out, err);
    std::fclose(out);
    std::fclose(err);
    Outcome outcome{status, std::string(out_text, out_size), std::string(err_text, err_size)};
    std::free(out_text);
    std::free(err_text);
    return outcome;
}

inline Outcome run(const Job_arguments& arguments, unsigned jobs, bool dry_run = false) {
    return run(arguments, Job_options{jobs, dry_run});
}

}  // namespace velquist::native::engine_test
