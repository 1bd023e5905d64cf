// The floor of set A's file work, which no design of the engine can skip: every
// reference and source image opened, fstat'd, read whole and closed, and for every
// second source (set A's matched half) two copies of its bytes written as files with
// no name and linked at their names in two fresh directories. No hashing, no listing
// of what the job prints, no checks. Run by hand, pinned as the benchmark pins:
//
//   g++ -O2 -std=c++17 -pthread -o floor-set-a bench/floor_set_a.cpp
//   taskset -c 0,1 ./floor-set-a SET DEST THREADS   # SET: a set A kept by bench/run --keep
//
// DEST must not exist; remove it after each run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
std::vector<std::string> list(const std::string& d) {
    std::vector<std::string> v; DIR* dir = opendir(d.c_str()); dirent* e;
    while ((e = readdir(dir))) if (e->d_name[0] != '.') v.push_back(d + "/" + e->d_name);
    closedir(dir); return v;
}
int main(int argc, char** argv) {
    std::string root = argv[1], dest = argv[2]; unsigned threads = atoi(argv[3]);
    auto refs = list(root + "/test"); auto t2 = list(root + "/train"); refs.insert(refs.end(), t2.begin(), t2.end());
    auto srcs = list(root + "/source/JPEGImages");
    mkdir(dest.c_str(), 0755); mkdir((dest + "/J").c_str(), 0755); mkdir((dest + "/A").c_str(), 0755);
    int dj = open((dest + "/J").c_str(), O_PATH | O_DIRECTORY), da = open((dest + "/A").c_str(), O_PATH | O_DIRECTORY);
    auto t0 = std::chrono::steady_clock::now();
    auto read_all = [](const std::string& p, char* buf) {
        int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC); struct stat st; fstat(fd, &st);
        ssize_t n = read(fd, buf, 65536); ssize_t m = read(fd, buf + n, 65536); (void)m; close(fd); return n; };
    std::atomic<size_t> next{0};
    auto phase = [&](auto body, size_t count) {
        next = 0; std::vector<std::thread> ts;
        for (unsigned t = 0; t < threads; ++t) ts.emplace_back([&] { char buf[140000]; for (size_t i; (i = next++) < count;) body(i, buf); });
        for (auto& t : ts) t.join(); };
    phase([&](size_t i, char* buf) { read_all(refs[i], buf); }, refs.size());
    std::atomic<int> pairs{0};
    phase([&](size_t i, char* buf) {
        ssize_t n = read_all(srcs[i], buf);
        if (i % 2) return;  // half the sources are matched
        int k = pairs++;
        for (int d : {dj, da}) {
            int fd = openat(d, ".", O_TMPFILE | O_WRONLY, 0644); write(fd, buf, n); fchmod(fd, 0644);
            char name[64]; snprintf(name, sizeof name, "r%06d", k);
            linkat(fd, "", d, name, AT_EMPTY_PATH); close(fd);
        }
    }, srcs.size());
    printf("%u threads: %.3f s, %d pairs\n", threads, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), pairs.load());
}
