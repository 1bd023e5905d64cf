// The floors under the native engine's figures: what this machine's file system and
// cores take for the work that no design can skip, measured apart from the engine.
//
//   g++ -O2 -std=c++17 -pthread -o floors bench/floors.cpp -lcrypto
//   ./floors DIR [FLOOR]   # DIR on the file system the benchmark uses
//
// Each line gives one figure, a median of five rounds; FLOOR picks one of them.
// What the program makes in DIR it removes again.
//   link   N pairs of 2 KiB copies linked from staging folders onto free names in
//          two fresh directories of N names: on one thread, and one thread a
//          directory (what the ordered commit of a pair costs, at the least).
//   free   N written-back 2 KiB files whose last name is removed, on 1 and 8 threads
//          (what replacing N files that are on disk costs, at the least).
//   open   N files opened, fstat'd and closed on half as many threads as cores and
//          on as many (what looking at a source image costs, at the least).
//   md5    MD5 of 64 MiB in 256 KiB chunks on one core, with one context reused.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

double seconds_of(const std::function<void()>& work) {
    const Clock::time_point start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string name_of(std::size_t k) { return "f" + std::to_string(k); }

int open_directory(const std::string& path) {
    ::mkdir(path.c_str(), 0700);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        die(path);
    }
    return fd;
}

void write_files(int dir, std::size_t count, std::size_t size) {
    const std::string data(size, 'x');
    for (std::size_t k = 0; k < count; ++k) {
        const int fd = ::openat(dir, name_of(k).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(size)) {
            die("write " + name_of(k));
        }
        ::close(fd);
    }
}

void remove_all(int dir, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        ::unlinkat(dir, name_of(k).c_str(), 0);
    }
}

// Runs work(k) for k in [0, count) on threads threads, each taking the next k.
void on_threads(unsigned threads, std::size_t count, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t) {
        running.emplace_back([&] {
            for (std::size_t k = next++; k < count; k = next++) {
                work(k);
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }
}

void link_all(int from, int to, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if (::linkat(from, name_of(k).c_str(), to, name_of(k).c_str(), 0) != 0) {
            die("linkat");
        }
    }
}

void link_floor(const std::string& root, std::size_t pairs) {
    std::vector<double> one;
    std::vector<double> two;
    for (int round = 0; round < 5; ++round) {
        for (const bool split : {false, true}) {
            const int stage_jpg = open_directory(root + "/stage-jpg");
            const int stage_xml = open_directory(root + "/stage-xml");
            const int jpg = open_directory(root + "/jpg");
            const int xml = open_directory(root + "/xml");
            write_files(stage_jpg, pairs, 2048);
            write_files(stage_xml, pairs, 300);
            const double took = seconds_of([&] {
                if (!split) {
                    for (std::size_t k = 0; k < pairs; ++k) {
                        if (::linkat(stage_jpg, name_of(k).c_str(), jpg, name_of(k).c_str(), 0) !=
                                0 ||
                            ::linkat(stage_xml, name_of(k).c_str(), xml, name_of(k).c_str(), 0) !=
                                0) {
                            die("linkat");
                        }
                    }
                    return;
                }
                std::thread other{[&] { link_all(stage_xml, xml, pairs); }};
                link_all(stage_jpg, jpg, pairs);
                other.join();
            });
            (split ? two : one).push_back(took);
            for (const int dir : {stage_jpg, stage_xml, jpg, xml}) {
                remove_all(dir, pairs);
                ::close(dir);
            }
            for (const char* name : {"/stage-jpg", "/stage-xml", "/jpg", "/xml"}) {
                ::rmdir((root + name).c_str());
            }
        }
    }
    std::printf(
        "link   %zu pairs: %.1f us a pair on one thread, %.1f us with one thread a "
        "directory\n",
        pairs, 1e6 * median(one) / pairs, 1e6 * median(two) / pairs);
}

void free_floor(const std::string& root, std::size_t count) {
    for (const unsigned threads : {1U, 8U}) {
        std::vector<double> took;
        for (int round = 0; round < 5; ++round) {
            const int dir = open_directory(root + "/old");
            write_files(dir, count, 2048);
            ::sync();
            took.push_back(seconds_of([&] {
                on_threads(threads, count,
                           [dir](std::size_t k) { ::unlinkat(dir, name_of(k).c_str(), 0); });
            }));
            ::close(dir);
            ::rmdir((root + "/old").c_str());
        }
        std::printf("free   %zu written-back files on %u thread%s: %.3f s\n", count, threads,
                    threads == 1 ? "" : "s", median(took));
    }
}

void open_floor(const std::string& root, std::size_t count) {
    const int dir = open_directory(root + "/files");
    write_files(dir, count, 2048);
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (const unsigned threads : {std::max(1U, cores / 2), cores}) {
        std::vector<double> took;
        for (int round = 0; round < 5; ++round) {
            took.push_back(seconds_of([&] {
                on_threads(threads, count, [dir](std::size_t k) {
                    const int fd = ::openat(dir, name_of(k).c_str(), O_RDONLY);
                    struct stat status {};
                    if (fd < 0 || ::fstat(fd, &status) != 0) {
                        die("open");
                    }
                    ::close(fd);
                });
            }));
        }
        std::printf("open   %zu files, open+fstat+close on %u threads: %.2f us an entry\n", count,
                    threads, 1e6 * median(took) / count);
    }
    remove_all(dir, count);
    ::close(dir);
    ::rmdir((root + "/files").c_str());
}

void md5_floor() {
    std::vector<unsigned char> chunk(256 * 1024, 'x');
    EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const std::size_t chunks = 256;
    std::vector<double> took;
    for (int round = 0; round < 5; ++round) {
        took.push_back(seconds_of([&] {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            EVP_DigestInit_ex(context, md5, nullptr);
            for (std::size_t k = 0; k < chunks; ++k) {
                EVP_DigestUpdate(context, chunk.data(), chunk.size());
            }
            EVP_DigestFinal_ex(context, digest, &length);
        }));
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(md5);
    std::printf("md5    %.0f MB/s on one core\n",
                static_cast<double>(chunks * chunk.size()) / 1e6 / median(took));
}

}  // namespace

int main(int argc, char** argv) {
    const bool help =
        argc == 2 && (std::string{argv[1]} == "--help" || std::string{argv[1]} == "-h");
    if (help || argc < 2 || argc > 3) {
        std::fprintf(help ? stdout : stderr, "usage: floors DIR [link|free|open|md5]\n");
        return help ? 0 : 2;
    }
    const std::string root = argv[1];
    ::mkdir(root.c_str(), 0700);
    const std::string only = argc == 3 ? argv[2] : "";
    if (only.empty() || only == "link") link_floor(root, 10000);
    if (only.empty() || only == "free") free_floor(root, 20000);
    if (only.empty() || only == "open") open_floor(root, 100000);
    if (only.empty() || only == "md5") md5_floor();
    return 0;
}
