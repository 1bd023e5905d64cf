// The floor of a benchmark set's file work on N threads: what the job must do to the
// files whatever the engine's design, and nothing else.
//   - the listing of test/, train/ and source/JPEGImages;
//   - every reference image opened, fstat'd, read whole, MD5'd and closed, sixteen at a
//     time through the engine's AVX2 lanes (OpenSSL one file at a time on a CPU
//     without AVX2, as the engine falls back);
//   - every source image opened, fstat'd and closed; one whose size is a reference's
//     has its first 4 KiB read, and, when those match a reference's, all of it, compared
//     with that reference's bytes (kept from their reading);
//   - for each source so matched, the image and its annotation copied with
//     copy_file_range into files with no name (O_TMPFILE), each linked at its final name
//     in DEST/JPEGImages or DEST/Annotations, both made by the run.
// No output of the job, no checks of the world, no ordering. Once timed, the run checks
// its own work (every digest against OpenSSL, every copy's size and bytes, the files in
// DEST), so that its figure is never that of work left undone.
//
//   g++ -O2 -std=c++20 -pthread -Isrc -o floor bench/floor.cpp
//       src/native/engine/read/md5_lanes.cpp -lcrypto      (one line; bench/floors-2core)
//   taskset -c 0,1 ./floor SET DEST THREADS   # SET as bench/native.py makes it
//
// DEST must not exist. Prints one line: seconds, pairs, distinct digests, the MD5 used.
#include "native/engine/read/md5_lanes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using velquist::native::engine::Md5_digest;
using velquist::native::engine::Md5_lanes;
using velquist::native::engine::md5_lane_count;

constexpr std::size_t prefix_size = 4096;

[[noreturn]] void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
}

int open_dir(int at, const char* path) {
    const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, path);
    return fd;
}

std::vector<std::string> names_in(int dir) {
    const int fd = dup(dir);
    check(fd >= 0, "dup");
    DIR* stream = fdopendir(fd);
    check(stream != nullptr, "fdopendir");
    std::vector<std::string> names;
    while (const dirent* entry = readdir(stream)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(stream);
    return names;
}

void read_exactly(int fd, unsigned char* to, std::size_t size, off_t at, const std::string& name) {
    while (size > 0) {
        const ssize_t n = pread(fd, to, size, at);
        check(n > 0, "read " + name);
        to += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
}

void copy_exactly(int from, int to, std::size_t size, const std::string& name) {
    loff_t at = 0;
    while (size > 0) {
        const ssize_t n = copy_file_range(from, &at, to, nullptr, size, 0);
        check(n > 0, "copy_file_range " + name);
        size -= static_cast<std::size_t>(n);
    }
}

// A file with no name in dir holding a copy of from's size bytes, then linked at name.
void copy_as(int from, std::size_t size, int dir, const std::string& name) {
    const int to = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    check(to >= 0, "O_TMPFILE for " + name);
    copy_exactly(from, to, size, name);
    check(linkat(to, "", dir, name.c_str(), AT_EMPTY_PATH) == 0, "linkat " + name);
    check(close(to) == 0, "close " + name);
}

Md5_digest openssl_md5(const unsigned char* data, std::size_t size) {
    Md5_digest digest{};
    check(EVP_Digest(data, size, digest.data(), nullptr, EVP_md5(), nullptr) == 1, "EVP_Digest");
    return digest;
}

struct Reference {
    int dir = -1;
    std::string name;
    std::size_t size = 0;
    unsigned char* bytes = nullptr;  // in the arena of the thread that read it
    Md5_digest digest{};
};

// The bytes of the references one thread reads, end to end in one mapping: kept for
// comparing, without the frees and the heap of an allocation each. (Huge pages, asked
// for with madvise, made the reading stall on compaction here, by up to 0.25 s.)
class Arena {
public:
    Arena() {
        base_ = static_cast<unsigned char*>(
            mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        check(base_ != MAP_FAILED, "mmap");
    }
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    // Not unmapped: the bytes are read until the program ends.
    unsigned char* take(std::size_t size) {
        check(used_ + size <= capacity, "the arena is full");
        unsigned char* const at = base_ + used_;
        used_ += (size + 63) & ~std::size_t{63};
        return at;
    }

private:
    static constexpr std::size_t capacity = std::size_t{8} << 30;
    unsigned char* base_;
    std::size_t used_ = 0;
};

std::uint64_t key_of(std::size_t size, const unsigned char* head) {
    const std::size_t n = size < prefix_size ? size : prefix_size;
    return std::hash<std::string_view>{}(std::string_view{reinterpret_cast<const char*>(head), n}) ^
           (static_cast<std::uint64_t>(size) * 0x9E3779B97F4A7C15ULL);
}

struct Pair {
    std::size_t reference;
    std::size_t image_size;
    std::size_t annotation_size;
};

std::string stem(const std::string& name) { return name.substr(0, name.rfind('.')); }

// The work of the count items on threads threads, each taking step items at a time.
template <typename Body>
void on_threads(unsigned threads, std::size_t count, std::size_t step, Body body) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (std::size_t first; (first = next.fetch_add(step)) < count;) {
                body(t, first, first + step < count ? first + step : count);
            }
        });
    }
    for (auto& thread : running) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SET DEST THREADS\n", argv[0]);
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string root = argv[1], dest = argv[2];
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[3]));
    check(threads >= 1, "THREADS");
    const bool lanes_here = velquist::native::engine::md5_lanes_here();

    const int root_fd = open_dir(AT_FDCWD, root.c_str());
    const int reference_dirs[2] = {open_dir(root_fd, "test"), open_dir(root_fd, "train")};
    const int image_dir = open_dir(root_fd, "source/JPEGImages");
    const int annotation_dir = open_dir(root_fd, "source/Annotations");

    std::vector<Reference> references;
    for (const int dir : reference_dirs) {
        for (auto& name : names_in(dir)) {
            references.push_back(Reference{dir, std::move(name)});
        }
    }

    // References: each thread keeps its sixteen lanes busy, starting the next file on a
    // lane as soon as the one before it there is hashed.
    std::atomic<std::size_t> next_reference{0};
    std::vector<std::thread> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            Arena arena;
            const auto load = [&]() -> Reference* {
                const std::size_t k = next_reference++;
                if (k >= references.size()) return nullptr;
                Reference& ref = references[k];
                const int fd = openat(ref.dir, ref.name.c_str(), O_RDONLY | O_CLOEXEC);
                check(fd >= 0, "open " + ref.name);
                struct stat st;
                check(fstat(fd, &st) == 0, "fstat " + ref.name);
                ref.size = static_cast<std::size_t>(st.st_size);
                ref.bytes = arena.take(ref.size);
                read_exactly(fd, ref.bytes, ref.size, 0, ref.name);
                check(close(fd) == 0, "close " + ref.name);
                return &ref;
            };
            if (!lanes_here) {
                while (Reference* ref = load()) ref->digest = openssl_md5(ref->bytes, ref->size);
                return;
            }
            Md5_lanes lanes;
            Reference* held[md5_lane_count]{};
            const auto fill = [&](unsigned lane) {
                held[lane] = load();
                if (held[lane] == nullptr) return;
                lanes.start(lane);
                lanes.feed(lane, held[lane]->bytes, held[lane]->size);
            };
            for (unsigned lane = 0; lane < md5_lane_count; ++lane) fill(lane);
            for (;;) {
                bool busy = false;
                for (unsigned lane = 0; lane < md5_lane_count; ++lane) {
                    if (held[lane] == nullptr) continue;
                    if (lanes.hungry(lane)) lanes.end(lane);
                    if (lanes.done(lane)) {
                        held[lane]->digest = lanes.digest(lane);
                        fill(lane);
                    }
                    busy = busy || held[lane] != nullptr;
                }
                if (!busy) break;
                lanes.run();
            }
        });
    }
    for (auto& reader : readers) reader.join();

    const auto referenced = std::chrono::steady_clock::now();
    std::unordered_set<std::size_t> sizes;
    std::unordered_multimap<std::uint64_t, std::size_t> by_head;
    std::size_t largest = 0;
    for (std::size_t k = 0; k < references.size(); ++k) {
        sizes.insert(references[k].size);
        by_head.emplace(key_of(references[k].size, references[k].bytes), k);
        if (references[k].size > largest) largest = references[k].size;
    }

    const std::vector<std::string> sources = names_in(image_dir);
    check(mkdir(dest.c_str(), 0755) == 0, "mkdir " + dest);
    const int dest_fd = open_dir(AT_FDCWD, dest.c_str());
    check(mkdirat(dest_fd, "JPEGImages", 0755) == 0 && mkdirat(dest_fd, "Annotations", 0755) == 0,
          "mkdir in " + dest);
    const int image_dest = open_dir(dest_fd, "JPEGImages");
    const int annotation_dest = open_dir(dest_fd, "Annotations");

    std::vector<std::vector<unsigned char>> buffers(threads, std::vector<unsigned char>(largest + 1));
    std::vector<std::vector<Pair>> pairs_of(threads);
    on_threads(threads, sources.size(), 1, [&](unsigned t, std::size_t k, std::size_t) {
        const std::string& name = sources[k];
        const int fd = openat(image_dir, name.c_str(), O_RDONLY | O_CLOEXEC);
        check(fd >= 0, "open " + name);
        struct stat st;
        check(fstat(fd, &st) == 0, "fstat " + name);
        const auto size = static_cast<std::size_t>(st.st_size);
        std::size_t match = references.size();
        if (sizes.count(size)) {
            unsigned char* const buffer = buffers[t].data();
            const std::size_t head = size < prefix_size ? size : prefix_size;
            read_exactly(fd, buffer, head, 0, name);
            bool rest_read = head == size;
            const auto [from, to] = by_head.equal_range(key_of(size, buffer));
            for (auto it = from; it != to && match == references.size(); ++it) {
                const Reference& ref = references[it->second];
                if (ref.size != size || std::memcmp(ref.bytes, buffer, head) != 0) continue;
                if (!rest_read) {
                    read_exactly(fd, buffer + head, size - head, static_cast<off_t>(head), name);
                    rest_read = true;
                }
                if (std::memcmp(ref.bytes + head, buffer + head, size - head) == 0) match = it->second;
            }
        }
        if (match != references.size()) {
            const std::string& final_name = references[match].name;
            copy_as(fd, size, image_dest, final_name);
            const std::string annotation = stem(name) + ".xml";
            const int afd = openat(annotation_dir, annotation.c_str(), O_RDONLY | O_CLOEXEC);
            check(afd >= 0, "open " + annotation);
            struct stat ast;
            check(fstat(afd, &ast) == 0, "fstat " + annotation);
            copy_as(afd, static_cast<std::size_t>(ast.st_size), annotation_dest, stem(final_name) + ".xml");
            check(close(afd) == 0, "close " + annotation);
            pairs_of[t].push_back(Pair{match, size, static_cast<std::size_t>(ast.st_size)});
        }
        check(close(fd) == 0, "close " + name);
    });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // What was timed, checked: a figure of work not done must not be printed.
    std::set<Md5_digest> digests;
    for (const Reference& ref : references) {
        check(ref.digest == openssl_md5(ref.bytes, ref.size),
              "the MD5 of " + ref.name + " differs from OpenSSL's");
        digests.insert(ref.digest);
    }
    std::size_t pairs = 0;
    std::vector<unsigned char> back(largest + 1);
    for (const auto& mine : pairs_of) {
        for (const Pair& pair : mine) {
            const Reference& ref = references[pair.reference];
            const int fd = openat(image_dest, ref.name.c_str(), O_RDONLY | O_CLOEXEC);
            check(fd >= 0, "open the copy " + ref.name);
            struct stat st;
            check(fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == pair.image_size,
                  "the copy " + ref.name + " has the wrong size");
            read_exactly(fd, back.data(), pair.image_size, 0, ref.name);
            check(std::memcmp(back.data(), ref.bytes, ref.size) == 0, "the copy " + ref.name + " differs");
            close(fd);
            check(fstatat(annotation_dest, (stem(ref.name) + ".xml").c_str(), &st, 0) == 0 &&
                      static_cast<std::size_t>(st.st_size) == pair.annotation_size,
                  "the annotation copy of " + ref.name + " is missing or has the wrong size");
            ++pairs;
        }
    }
    check(names_in(image_dest).size() == pairs && names_in(annotation_dest).size() == pairs,
          "DEST holds other files than the pairs copied");
    std::printf("seconds %.4f references_seconds %.4f pairs %zu digests %zu references %zu sources %zu md5 %s\n", seconds,
                std::chrono::duration<double>(referenced - started).count(), pairs, digests.size(), references.size(), sources.size(), lanes_here ? "lanes" : "openssl");
    return 0;
}
