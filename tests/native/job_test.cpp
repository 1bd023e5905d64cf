// Whole jobs on small dataset trees: the lines printed, the failure reported and
// the destination tree left, compared whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/job.hpp"
#include "native/engine/read/md5.hpp"
#include "native/mirror/str.hpp"
#include "texts/printed.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::listing;
using engine_test::Outcome;
using engine_test::read_file;
using engine_test::run;
using engine_test::Scratch;
using engine_test::write_file;

struct Node {
    char kind;            // 'f' file, 'd' directory, 'l' symbolic link
    std::string content;  // a file's bytes, a link's target
    mode_t mode;          // permission bits of files and directories

    bool operator==(const Node& other) const {
        return kind == other.kind && content == other.content && mode == other.mode;
    }
};

std::ostream& operator<<(std::ostream& stream, const Node& node) {
    return stream << node.kind << " " << std::oct << node.mode << std::dec << " "
                  << node.content.size() << " bytes";
}

// Everything under root by relative path; links are not followed.
using Tree = std::map<std::string, Node>;

Tree snapshot(const fs::path& root) {
    Tree tree;
    if (!fs::exists(fs::symlink_status(root))) {
        return tree;
    }
    if (!fs::is_directory(fs::symlink_status(root))) {
        tree["."] = Node{'f', read_file(root), 0};
        return tree;
    }
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{root}) {
        struct stat status {};
        EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
        const std::string relative = entry.path().lexically_relative(root).string();
        const mode_t mode = status.st_mode & 07777;
        if (S_ISLNK(status.st_mode)) {
            tree[relative] = Node{'l', fs::read_symlink(entry.path()).string(), 0};
        } else if (S_ISDIR(status.st_mode)) {
            tree[relative] = Node{'d', "", mode};
        } else {
            tree[relative] = Node{'f', read_file(entry.path()), mode};
        }
    }
    return tree;
}

mode_t process_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// text with the run's token in temporary names replaced by TOKEN.
std::string without_run_token(const std::string& text) {
    static const std::regex token{R"((\.velquist-)[0-9a-f]{16}(-))"};
    return std::regex_replace(text, token, "$1TOKEN$2");
}

// Trees with a source dataset (its two directories made), two reference
// directories and a destination root that does not exist yet.
struct Dataset {
    explicit Dataset(const fs::path& root)
        : source{root / "src"}, dest{root / "dest"}, test{root / "test"}, train{root / "train"} {
        fs::create_directories(source / texts::jpeg_images);
        fs::create_directories(source / texts::annotations);
        fs::create_directories(test);
        fs::create_directories(train);
    }
    Job_arguments arguments() const {
        return Job_arguments{source.string(), dest.string(), test.string(), train.string()};
    }
    fs::path image(const std::string& name) const { return source / texts::jpeg_images / name; }
    fs::path annotation(const std::string& stem) const {
        return source / texts::annotations / (stem + texts::xml);
    }

    fs::path source;
    fs::path dest;
    fs::path test;
    fs::path train;
};

// The stem of a name as splitext cuts it, for the names these tests use.
std::string stem_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) {
        return name;
    }
    return name.substr(0, dot);
}

std::string line(const char* pattern, std::initializer_list<std::string_view> fields) {
    return mirror::format(pattern, fields) + "\n";
}

// Reference ref<k>.jpg in TEST, its copy s<k>.jpg among the source images, and that
// copy's annotation.
void write_matched_pair(const Dataset& d, int k, const std::string& image,
                        const std::string& annotation) {
    write_file(d.test / ("ref" + std::to_string(k) + ".jpg"), image);
    write_file(d.image("s" + std::to_string(k) + ".jpg"), image);
    write_file(d.annotation("s" + std::to_string(k)), annotation);
}

// What the module prints and leaves in DEST for a dataset, worked out from the
// bytes of the files (equal bytes, equal digests) and the listings' order. With
// stop_at, the run stops before the source entry at that position, as a failure there
// stops it.
struct Model {
    std::string out;
    Tree dest;
};

Model model_of(const Dataset& dataset,
               std::size_t stop_at = std::numeric_limits<std::size_t>::max()) {
    Model model;
    const mode_t directory_mode = 0777 & ~process_umask();
    model.dest[texts::jpeg_images] = Node{'d', "", directory_mode};
    model.dest[texts::annotations] = Node{'d', "", directory_mode};

    std::map<std::string, std::string> stem_by_content;
    for (const fs::path& directory : {dataset.test, dataset.train}) {
        model.out += std::string{texts::scan_header} + directory.string() + "\n";
        std::vector<std::string> names;
        for (const std::string& name : listing(directory)) {
            if (mirror::endswith(name, texts::jpg)) {
                names.push_back(name);
            }
        }
        const std::string num = mirror::str(static_cast<long long>(names.size()));
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string position = mirror::str(static_cast<long long>(i) + 1);
            const std::string content = read_file(directory / names[i]);
            const std::string stem = stem_of(names[i]);
            const auto recorded = stem_by_content.find(content);
            if (recorded != stem_by_content.end()) {
                model.out += line(texts::duplicate_line, {position, num, recorded->second, stem});
            } else {
                stem_by_content.emplace(content, stem);
                model.out += line(texts::progress_line, {position, num, stem});
            }
        }
    }
    model.out +=
        line(texts::filter_total, {mirror::str(static_cast<long long>(stem_by_content.size()))});

    const fs::path from_jpg_dir = dataset.source / texts::jpeg_images;
    model.out += std::string{texts::run_header} + from_jpg_dir.string() + "\n";
    const std::vector<std::string> names = listing(from_jpg_dir);
    const std::string num = mirror::str(static_cast<long long>(names.size()));
    long long renamed = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == stop_at) {
            return model;
        }
        const std::string position = mirror::str(static_cast<long long>(i) + 1);
        const std::string stem = stem_of(names[i]);
        const auto reference = stem_by_content.find(read_file(from_jpg_dir / names[i]));
        if (reference == stem_by_content.end()) {
            model.out += line(texts::progress_line, {position, num, stem});
            continue;
        }
        struct stat image {};
        struct stat annotation {};
        EXPECT_EQ(stat((from_jpg_dir / names[i]).c_str(), &image), 0);
        EXPECT_EQ(stat(dataset.annotation(stem).c_str(), &annotation), 0);
        model.dest[std::string{texts::jpeg_images} + "/" + reference->second + texts::jpg] =
            Node{'f', read_file(from_jpg_dir / names[i]), image.st_mode & 07777};
        model.dest[std::string{texts::annotations} + "/" + reference->second + texts::xml] =
            Node{'f', read_file(dataset.annotation(stem)), annotation.st_mode & 07777};
        ++renamed;
        model.out += line(texts::rename_line, {position, num, stem, reference->second});
    }
    model.out += line(texts::rename_total, {mirror::str(renamed)});
    return model;
}

// The run ended well with the model's output and tree.
void expect_model(const Outcome& outcome, const Dataset& d, const Model& model,
                  const std::string& what) {
    EXPECT_EQ(outcome.status, 0) << what;
    EXPECT_EQ(outcome.err, "") << what;
    EXPECT_EQ(outcome.out, model.out) << what;
    EXPECT_EQ(snapshot(d.dest), model.dest) << what;
}

// Duplicates within and across the references, names ".jpg" does not end, a
// source entry of another suffix, a stem of quotes and spaces, a name splitext
// leaves whole, two sources on one reference and one source that matches nothing.
void fill_sample(const Dataset& d) {
    write_file(d.test / "t1.jpg", "content A");
    write_file(d.test / "t2.jpg", "content B");
    write_file(d.test / "t3.jpg", "content A");
    write_file(d.test / "T4.JPG", "content E");
    write_file(d.test / "notes.txt", "content F");
    write_file(d.train / "r1.jpg", "content C");
    write_file(d.train / "r2.jpg", "content B");
    write_file(d.train / "r.3.jpg", "content G");

    const std::string odd = "it's a \"pic\"";
    write_file(d.image("s1.jpg"), "content A", 0600);
    write_file(d.annotation("s1"), "<s1/>", 0640);
    write_file(d.image("s2.jpg"), "content D");
    write_file(d.image(odd + ".jpg"), "content C");
    write_file(d.annotation(odd), "<odd/>");
    write_file(d.image("s3.png"), "content B");
    write_file(d.annotation("s3"), "<s3/>");
    write_file(d.image("s4.jpg"), "content A");
    write_file(d.annotation("s4"), "<s4/>");
    write_file(d.image("..jpg"), "content G");
    write_file(d.annotation("..jpg"), "<dots/>");
    write_file(d.image("E.jpg"), "content E");
}

TEST(EngineJob, SampleRunPrintsTheModulesLinesAndCopiesUnderReferenceStems) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fill_sample(d);
    const Model model = model_of(d);

    for (const unsigned jobs : {1U, 8U}) {
        fs::remove_all(d.dest);
        const Outcome outcome = run(d.arguments(), jobs);
        EXPECT_EQ(outcome.status, 0) << jobs;
        EXPECT_EQ(outcome.err, "") << jobs;
        EXPECT_EQ(outcome.out, model.out) << jobs;
        const Tree dest = snapshot(d.dest);
        EXPECT_EQ(dest, model.dest) << jobs;

        // What does not depend on the listings' order, spelt out.
        EXPECT_NE(outcome.out.find("total 4 filter files\n"), std::string::npos);
        EXPECT_TRUE(mirror::endswith(outcome.out, "\ntotal rename files: 5\n"));
        EXPECT_EQ(dest.at("JPEGImages/t2.jpg"), (Node{'f', "content B", 0644}));
        EXPECT_EQ(dest.at("Annotations/t2.xml"), (Node{'f', "<s3/>", 0644}));
        EXPECT_EQ(dest.at("Annotations/r1.xml"), (Node{'f', "<odd/>", 0644}));
        EXPECT_EQ(dest.at("Annotations/r.3.xml"), (Node{'f', "<dots/>", 0644}));
        EXPECT_EQ(dest.count("JPEGImages/r2.jpg"), 0U);
    }
}

// Many entries, so that the workers really run ahead of the consumer: matches,
// duplicate contents in the references and the source, files of a reference's size
// whose bytes differ, and files of a reference's size and first 4 KiB.
void fill_large(const Dataset& d) {
    for (int k = 0; k < 150; ++k) {
        write_file(d.test / ("test" + std::to_string(k) + ".jpg"),
                   "image " + std::to_string(k % 140));
    }
    for (int k = 0; k < 100; ++k) {
        write_file(d.train / ("train" + std::to_string(k) + ".jpg"),
                   "image " + std::to_string(120 + k));
    }
    for (int k = 0; k < 400; ++k) {
        const std::string stem = "source" + std::to_string(k);
        // Every third is "other NNN"-like: the same sizes as references, other bytes.
        const std::string content =
            k % 3 == 2 ? "imagX " + std::to_string(k % 220) : "image " + std::to_string(k % 230);
        write_file(d.image(stem + ".jpg"), content);
        write_file(d.annotation(stem), "<" + stem + "/>");
    }
    // Longer files that share their size and their first 4 KiB: a source equal to
    // each of three such references (whichever the listing gives first), one equal to
    // none, and some larger than a read buffer: a reference's copies, and files that
    // differ from one in the first buffer read, in a later one or in the last byte;
    // and files of those sizes whose first 4 KiB no reference has.
    const std::string head(4096, 'h');
    const auto tail = [](char fill, std::size_t size) { return std::string(size, fill); };
    for (const char fill : {'a', 'b', 'c'}) {
        write_file(d.test / (std::string{"long-"} + fill + ".jpg"), head + tail(fill, 5000));
    }
    write_file(d.train / "huge.jpg", head + tail('z', 300 * 1024));
    const std::string vast = head + tail('v', 700 * 1024);
    const auto vast_but = [&vast](std::size_t at) {
        std::string other = vast;
        other[at] = 'w';
        return other;
    };
    write_file(d.test / "vast.jpg", vast);
    const std::pair<const char*, std::string> longer[] = {
        {"copy-a", head + tail('a', 5000)}, {"copy-b", head + tail('b', 5000)},
        {"copy-c", head + tail('c', 5000)}, {"none", head + tail('x', 5000)},
        {"huge", head + tail('z', 300 * 1024)}, {"huge-other", head + tail('y', 300 * 1024)},
        {"vast", vast}, {"vast-early", vast_but(5000)}, {"vast-late", vast_but(600 * 1024)},
        {"vast-last", vast_but(vast.size() - 1)}, {"vast-again", vast},
        // References' sizes, and a first 4 KiB that none has.
        {"stranger", std::string(4096, 's') + tail('a', 5000)},
        {"vast-stranger", std::string(4096, 's') + tail('v', 700 * 1024)},
    };
    for (const auto& [stem, content] : longer) {
        write_file(d.image(std::string{stem} + ".jpg"), content);
        write_file(d.annotation(stem), "<" + std::string{stem} + "/>");
    }
}

TEST(EngineJob, ResultsDoNotDependOnTheNumberOfWorkers) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fill_large(d);
    const Model model = model_of(d);
    // On 2 cores the consumer links the annotation as well: no linker thread.
    const std::pair<unsigned, unsigned> jobs_and_cores[] = {{1, 0}, {3, 0}, {8, 0}, {2, 2}};
    for (const auto& [jobs, cores] : jobs_and_cores) {
        const std::string what = "-j " + std::to_string(jobs) + ", cores " + std::to_string(cores);
        fs::remove_all(d.dest);
        Job_options options{jobs};
        options.cores = cores;
        expect_model(run(d.arguments(), options), d, model, what);
    }
}

// The references hashed side by side in the MD5 lanes (where the CPU has AVX2) and
// one at a time through OpenSSL (VELQUIST_MD5=openssl) make the same job at any number
// of workers: lengths around the ends of MD5's blocks and padding, of the prefix
// digest and of a lane's chunk, files too long for a lane, equal files hashed side by
// side, and a source equal to every other one. A reference whose read fails, among
// them, fails the scan at its own line in both.
TEST(EngineJob, ReferencesHashedInLanesMakeTheSameJob) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    std::vector<std::size_t> lengths = {0,     1,     55,    56,     63,      64,      65,
                                        119,   120,   127,   128,    4095,    4096,    4097,
                                        65535, 65536, 65537, 300000, 1 << 20, (1 << 20) + 1,
                                        1500000};
    std::mt19937 random{5};
    for (int k = 0; k < 80; ++k) {
        lengths.push_back(random() % 200000);
    }
    std::vector<std::string> contents;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
        std::string content(lengths[k], '\0');
        for (char& byte : content) {
            byte = static_cast<char>(random());
        }
        // Every seventh the same as an earlier one of its length.
        contents.push_back(k % 7 == 6 && lengths[k] > 0 ? contents[k / 2] : content);
        const fs::path& directory = k % 3 == 0 ? d.train : d.test;
        write_file(directory / ("ref" + std::to_string(k) + ".jpg"), contents.back());
        if (k % 2 == 0) {
            const std::string stem = "source" + std::to_string(k);
            write_file(d.image(stem + ".jpg"), contents.back());
            write_file(d.annotation(stem), "<" + stem + "/>");
        }
    }
    const Model model = model_of(d);
    struct Environment {
        ~Environment() { ::unsetenv("VELQUIST_MD5"); }
    } restored;
    const auto run_with = [&d](const char* md5, unsigned jobs) {
        if (md5 != nullptr) {
            ::setenv("VELQUIST_MD5", md5, 1);
        } else {
            ::unsetenv("VELQUIST_MD5");
        }
        fs::remove_all(d.dest);
        return run(d.arguments(), jobs);
    };
    for (const char* md5 : {"openssl", static_cast<const char*>(nullptr)}) {
        for (const unsigned jobs : {1U, 2U, 5U}) {
            const std::string what = std::string{md5 != nullptr ? md5 : "lanes"} + " -j " +
                                     std::to_string(jobs);
            expect_model(run_with(md5, jobs), d, model, what);
        }
    }

    fs::create_symlink("/proc/self/mem", d.test / "fails.jpg");
    const Outcome one_at_a_time = run_with("openssl", 1);
    EXPECT_EQ(one_at_a_time.status, 1);
    EXPECT_NE(one_at_a_time.err.find("IOError: [Errno 5] Input/output error"), std::string::npos)
        << one_at_a_time.err;
    for (const unsigned jobs : {1U, 2U, 5U}) {
        const Outcome outcome = run_with(nullptr, jobs);
        EXPECT_EQ(outcome.status, 1) << jobs;
        EXPECT_EQ(outcome.out, one_at_a_time.out) << jobs;
        EXPECT_EQ(outcome.err, one_at_a_time.err) << jobs;
    }
}

// Many sources of the references' one size, in listing order: first other files,
// which their first 4 KiB rule out, then mostly the references' copies, whose first
// 4 KiB do not and which are read on from there, then other files again. Each is
// matched as its bytes say, at any number of workers.
TEST(EngineJob, SourcesOfTheReferencesSizeMatchByTheirBytesHoweverMostTurnOut) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    constexpr std::size_t size = 6000;
    const auto content = [](const std::string& tag, std::size_t k) {
        std::string bytes = tag + std::to_string(k) + ";";
        bytes.resize(size, static_cast<char>('a' + k % 26));
        return bytes;
    };
    for (std::size_t k = 0; k < 400; ++k) {
        write_file(d.test / ("ref" + std::to_string(k) + ".jpg"), content("reference ", k));
    }
    for (int k = 0; k < 600; ++k) {
        const std::string stem = "s" + std::to_string(k);
        write_file(d.image(stem + ".jpg"), "");
        write_file(d.annotation(stem), "<" + stem + "/>");
    }
    const std::vector<std::string> names = listing(d.source / texts::jpeg_images);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool copy = i >= 100 && i < 500 && i % 10 != 0;
        write_file(d.image(names[i]),
                   copy ? content("reference ", i % 400) : content("source ", i));
    }
    const Model model = model_of(d);
    for (const unsigned jobs : {1U, 4U}) {
        fs::remove_all(d.dest);
        expect_model(run(d.arguments(), jobs), d, model, std::to_string(jobs));
    }
}

// Sources no longer than 4 KiB of the references' sizes, hashed through the lanes and
// one at a time through OpenSSL, at any number of workers: each equal to a reference,
// or the same but for its last byte, its first byte, or one byte short, where another
// reference has that length, and empty ones. Each is matched as its bytes say.
TEST(EngineJob, ShortSourcesMatchByAllTheirBytes) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    std::mt19937 random{11};
    const auto bytes_of = [&random](std::size_t length) {
        std::string bytes(length, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random());
        }
        return bytes;
    };
    const auto changed_at = [](std::string bytes, std::size_t at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 1);
        return bytes;
    };
    int sources = 0;
    const auto source = [&](const std::string& content) {
        const std::string stem = "s" + std::to_string(sources++);
        write_file(d.image(stem + ".jpg"), content);
        write_file(d.annotation(stem), "<" + stem + "/>");
    };
    write_file(d.train / "empty.jpg", "");
    source("");
    for (const std::size_t length : {std::size_t{1}, std::size_t{2}, std::size_t{55},
                                     std::size_t{64}, std::size_t{2048}, std::size_t{2049},
                                     engine::prefix_size - 1, engine::prefix_size}) {
        const std::string reference = bytes_of(length);
        const std::string key = std::to_string(length);
        write_file(d.test / ("r" + key + ".jpg"), reference);
        source(reference);
        source(changed_at(reference, length - 1));
        source(changed_at(reference, 0));
        // The same bytes but the last, where a reference is that long.
        write_file(d.train / ("o" + key + ".jpg"), bytes_of(length - 1));
        source(reference.substr(0, length - 1));
    }
    const Model model = model_of(d);
    struct Environment {
        ~Environment() { ::unsetenv("VELQUIST_MD5"); }
    } restored;
    for (const char* md5 : {"openssl", static_cast<const char*>(nullptr)}) {
        if (md5 != nullptr) {
            ::setenv("VELQUIST_MD5", md5, 1);
        } else {
            ::unsetenv("VELQUIST_MD5");
        }
        for (const unsigned jobs : {1U, 3U}) {
            const std::string what = std::string{md5 != nullptr ? md5 : "lanes"} + " -j " +
                                     std::to_string(jobs);
            fs::remove_all(d.dest);
            expect_model(run(d.arguments(), jobs), d, model, what);
        }
    }
}

// A missing annotation halfway: the pairs before it are whole, nothing of it is
// copied, no temporary is left, in a real run and in a dry run alike.
TEST(EngineJob, MissingAnnotationStopsAtItsEntry) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fill_large(d);
    const std::vector<std::string> names = listing(d.source / texts::jpeg_images);
    // A matched entry halfway down the listing: see fill_large.
    const auto matches = [](const std::string& name) {
        if (name.rfind("source", 0) != 0) {
            return false;
        }
        const int k = std::stoi(name.substr(6));
        return k % 3 != 2 && k % 230 < 220;
    };
    std::size_t failing = names.size() / 2;
    while (!matches(names[failing])) {
        ++failing;
    }
    const fs::path missing = d.annotation(stem_of(names[failing]));
    fs::remove(missing);
    const Model model = model_of(d, failing);

    for (const unsigned jobs : {1U, 8U}) {
        for (const bool dry_run : {false, true}) {
            fs::remove_all(d.dest);
            const Outcome outcome = run(d.arguments(), jobs, dry_run);
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.out, model.out) << jobs << dry_run;
            EXPECT_EQ(outcome.err,
                      "IOError: [Errno 2] No such file or directory: " + quoted(missing) + "\n");
            EXPECT_EQ(snapshot(d.dest), dry_run ? Tree{} : model.dest) << jobs << dry_run;
        }
    }
}

// A dry run prints what the run prints and leaves DEST as it was, whether DEST
// is missing or holds files at the final names.
TEST(EngineJob, DryRunPrintsTheSameAndWritesNothing) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fill_sample(d);
    const std::string real_out = model_of(d).out;

    Outcome outcome = run(d.arguments(), 4, true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, real_out);
    EXPECT_FALSE(fs::exists(d.dest));

    fs::create_directories(d.dest / texts::jpeg_images);
    fs::create_directories(d.dest / texts::annotations);
    write_file(d.dest / texts::jpeg_images / "t2.jpg", "old image");
    const Tree before = snapshot(d.dest);
    outcome = run(d.arguments(), 4, true);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, real_out);
    EXPECT_EQ(snapshot(d.dest), before);
}

// One reference, one matching source: the lines of a job that stops at the source entry.
std::string single_match_out(const Dataset& d) {
    return line("{}{}", {texts::scan_header, d.test.string()}) + "1/1 ref\n" +
           line("{}{}", {texts::scan_header, d.train.string()}) + "total 1 filter files\n" +
           line("{}{}", {texts::run_header, (d.source / texts::jpeg_images).string()});
}

void fill_single_match(const Dataset& d) {
    write_file(d.test / "ref.jpg", "reference bytes");
    write_file(d.image("s.jpg"), "reference bytes", 0600);
    write_file(d.annotation("s"), "<s/>");
}

// Whatever is at a final name is replaced by a rename: a link there is replaced,
// the file it points to is left as it was.
TEST(EngineJob, FinalNamesAreReplacedNotWrittenThrough) {
    struct Case {
        const char* what;
        void (*occupy)(const fs::path& final_name, const fs::path& outside);
    };
    const Case cases[] = {
        {"a file",
         [](const fs::path& final_name, const fs::path&) { write_file(final_name, "old"); }},
        {"a symbolic link",
         [](const fs::path& final_name, const fs::path& outside) {
             fs::create_symlink(outside, final_name);
         }},
        {"a hard link", [](const fs::path& final_name,
                           const fs::path& outside) { fs::create_hard_link(outside, final_name); }},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const Dataset d{scratch.root()};
        fill_single_match(d);
        fs::create_directories(d.dest / texts::jpeg_images);
        fs::create_directories(d.dest / texts::annotations);
        const fs::path outside_image = scratch.root() / "outside.jpg";
        const fs::path outside_annotation = scratch.root() / "outside.xml";
        write_file(outside_image, "outside image");
        write_file(outside_annotation, "outside annotation");
        c.occupy(d.dest / texts::jpeg_images / "ref.jpg", outside_image);
        c.occupy(d.dest / texts::annotations / "ref.xml", outside_annotation);

        const Outcome outcome = run(d.arguments(), 2);
        EXPECT_EQ(outcome.status, 0) << c.what;
        EXPECT_EQ(outcome.out,
                  single_match_out(d) +
                      "1/1 found and rename same file: s -> ref\ntotal rename files: 1\n")
            << c.what;
        const mode_t directory_mode = 0777 & ~process_umask();
        const Tree expected{
            {"JPEGImages", Node{'d', "", directory_mode}},
            {"JPEGImages/ref.jpg", Node{'f', "reference bytes", 0600}},
            {"Annotations", Node{'d', "", directory_mode}},
            {"Annotations/ref.xml", Node{'f', "<s/>", 0644}},
        };
        EXPECT_EQ(snapshot(d.dest), expected) << c.what;
        EXPECT_EQ(read_file(outside_image), "outside image") << c.what;
        EXPECT_EQ(read_file(outside_annotation), "outside annotation") << c.what;
    }
}

// A real directory at either final name fails the entry with its name; nothing of
// the pair is copied and no temporary is left. A link to a directory is replaced.
TEST(EngineJob, DirectoryAtAFinalNameFailsTheEntry) {
    struct Case {
        const char* occupied;
        bool as_link;
    };
    const Case cases[] = {{"JPEGImages/ref.jpg", false},
                          {"Annotations/ref.xml", false},
                          {"JPEGImages/ref.jpg", true}};
    for (const Case& c : cases) {
        for (const bool dry_run : {false, true}) {
            Scratch scratch;
            const Dataset d{scratch.root()};
            fill_single_match(d);
            fs::create_directories(d.dest / texts::jpeg_images);
            fs::create_directories(d.dest / texts::annotations);
            const fs::path occupied = d.dest / c.occupied;
            if (c.as_link) {
                fs::create_directory(scratch.root() / "elsewhere");
                fs::create_directory_symlink(scratch.root() / "elsewhere", occupied);
            } else {
                fs::create_directory(occupied);
            }
            const Tree before = snapshot(d.dest);

            const Outcome outcome = run(d.arguments(), 2, dry_run);
            if (c.as_link) {
                EXPECT_EQ(outcome.status, 0) << c.occupied << dry_run;
                EXPECT_EQ(outcome.err, "");
                EXPECT_EQ(snapshot(d.dest).at(c.occupied).kind, dry_run ? 'l' : 'f');
                continue;
            }
            EXPECT_EQ(outcome.status, 1) << c.occupied << dry_run;
            EXPECT_EQ(outcome.out, single_match_out(d)) << c.occupied;
            EXPECT_EQ(outcome.err,
                      "IOError: [Errno 21] Is a directory: " + quoted(occupied) + "\n");
            EXPECT_EQ(snapshot(d.dest), before) << c.occupied << dry_run;
        }
    }
}

// A link to a directory at a final name is no directory in the way, also for the
// later matches of the same name that the workers examine while the first match's
// rename turns the link into a file.
TEST(EngineJob, LinkToADirectoryReplacedWhileLaterMatchesAreExamined) {
    constexpr int matches = 400;
    // Repeated: the moment when a check can straddle that rename is a short one.
    for (int round = 0; round < 20; ++round) {
        Scratch scratch;
        const Dataset d{scratch.root()};
        write_file(d.test / "ref.jpg", "reference bytes");
        for (int i = 0; i < matches; ++i) {
            const std::string stem = "s" + std::to_string(1000 + i);
            write_file(d.image(stem + ".jpg"), "reference bytes");
            write_file(d.annotation(stem), "<" + stem + "/>");
        }
        fs::create_directories(d.dest / texts::jpeg_images);
        fs::create_directories(d.dest / texts::annotations);
        fs::create_directory(scratch.root() / "elsewhere");
        fs::create_directory_symlink(scratch.root() / "elsewhere",
                                     d.dest / texts::annotations / "ref.xml");

        const Outcome outcome = run(d.arguments(), 8);
        ASSERT_EQ(outcome.err, "") << "round " << round;
        ASSERT_EQ(outcome.status, 0);
        const Tree after = snapshot(d.dest);
        EXPECT_EQ(after.at("Annotations/ref.xml").kind, 'f');
        EXPECT_TRUE(fs::is_empty(scratch.root() / "elsewhere"));
    }
}

// Asks the job to stop once a listing has had a number of entries.
class Stop_after final : public Progress {
public:
    Stop_after(Phase phase, std::size_t entries, Stop_request& stop)
        : phase_{phase}, entries_{entries}, stop_{stop} {}
    void listing_begins(Phase phase, std::size_t) override {
        current_ = phase;
        done_ = 0;
        check();
    }
    void entry_done(bool) override {
        ++done_;
        check();
    }
    void listing_ends() override {}

private:
    void check() {
        if (current_ == phase_ && done_ == entries_) {
            stop_.request();
        }
    }
    Phase phase_;
    std::size_t entries_;
    Stop_request& stop_;
    Phase current_ = Phase::test_scan;
    std::size_t done_ = 0;
};

// A job asked to stop stops before its next entry: the lines printed so far are
// out, nothing is written to err, every pair reported is whole, and nothing the
// workers wrote ahead is left.
TEST(EngineJob, StopRequestEndsTheJobBeforeTheNextEntryAndLeavesNoTemporaries) {
    struct Case {
        Progress::Phase phase;
        std::size_t entries;
    };
    const Case cases[] = {{Progress::Phase::test_scan, 1},
                          {Progress::Phase::source_run, 0},
                          {Progress::Phase::source_run, 7},
                          {Progress::Phase::source_run, 39}};
    for (const Case& c : cases) {
        Scratch scratch;
        const Dataset d{scratch.root()};
        write_file(d.test / "ref.jpg", "reference bytes");
        write_file(d.test / "other.jpg", "other reference");
        for (int i = 0; i < 40; ++i) {
            const std::string stem = "s" + std::to_string(100 + i);
            write_file(d.image(stem + ".jpg"), i % 3 == 0 ? "other bytes" : "reference bytes");
            write_file(d.annotation(stem), "<" + stem + "/>");
        }
        Stop_request stop;
        Stop_after progress{c.phase, c.entries, stop};
        const Outcome outcome = run(d.arguments(), Job_options{8, false, &progress, &stop});
        const std::string what =
            std::to_string(static_cast<int>(c.phase)) + "/" + std::to_string(c.entries);

        EXPECT_EQ(outcome.status, 1) << what;
        EXPECT_EQ(outcome.err, "") << what;
        std::istringstream lines{outcome.out};
        std::string line_text;
        std::size_t source_lines = 0;
        bool in_source = false;
        std::string last_match;
        const std::string arrow = "found and rename same file: ";
        while (std::getline(lines, line_text)) {
            if (line_text.rfind(texts::run_header, 0) == 0) {
                in_source = true;
                continue;
            }
            if (!in_source) {
                continue;
            }
            ++source_lines;
            const std::size_t found = line_text.find(arrow);
            if (found != std::string::npos) {
                last_match = line_text.substr(found + arrow.size(),
                                              line_text.find(" -> ") - found - arrow.size());
            }
        }
        const bool source_begun = c.phase == Progress::Phase::source_run;
        EXPECT_EQ(in_source, source_begun) << what;
        EXPECT_EQ(source_lines, source_begun ? c.entries : 0) << what;

        Tree expected{
            {"JPEGImages", Node{'d', "", 0777 & ~process_umask()}},
            {"Annotations", Node{'d', "", 0777 & ~process_umask()}},
        };
        Tree left = snapshot(d.dest);
        if (!last_match.empty()) {
            EXPECT_EQ(left.at("JPEGImages/ref.jpg").content, "reference bytes") << what;
            EXPECT_EQ(left.at("Annotations/ref.xml").content, "<" + last_match + "/>") << what;
            left.erase("JPEGImages/ref.jpg");
            left.erase("Annotations/ref.xml");
        }
        EXPECT_EQ(left, expected) << what;
    }
}

// The guard refuses before anything is created or printed: a destination that is
// or lies in a source directory, in a reference directory, or gets there through
// a symbolic link.
TEST(EngineJob, GuardRefusesDestinationsInsideGuardedDirectories) {
    struct Case {
        const char* what;
        fs::path (*dest)(const Dataset& d);
        std::string (*refusal)(const Dataset& d, const fs::path& dest);
    };
    const auto in_source = [](const Dataset& d, const fs::path& dest) {
        return "ValueError: " +
               mirror::format(texts::inside_source, {(dest / texts::jpeg_images).string(),
                                                     (d.source / texts::jpeg_images).string()});
    };
    const Case cases[] = {
        {"the source root", [](const Dataset& d) { return d.source; }, in_source},
        {"under the source images",
         [](const Dataset& d) { return d.source / texts::jpeg_images / "out"; }, in_source},
        {"an annotations link into the source",
         [](const Dataset& d) {
             fs::path dest = d.source.parent_path() / "out";
             fs::create_directory(dest);
             fs::create_directory_symlink(d.source / texts::annotations, dest / texts::annotations);
             return dest;
         },
         [](const Dataset& d, const fs::path& dest) {
             return "ValueError: " + mirror::format(texts::inside_source,
                                                    {(dest / texts::annotations).string(),
                                                     (d.source / texts::annotations).string()});
         }},
        {"the test directory", [](const Dataset& d) { return d.test; },
         [](const Dataset& d, const fs::path& dest) {
             return "ValueError: " +
                    mirror::format(texts::inside_reference,
                                   {(dest / texts::jpeg_images).string(), d.test.string()});
         }},
        {"a link to the train directory",
         [](const Dataset& d) {
             const fs::path link = d.source.parent_path() / "link";
             fs::create_directory_symlink(d.train, link);
             return link / "inner";
         },
         [](const Dataset& d, const fs::path& dest) {
             return "ValueError: " +
                    mirror::format(texts::inside_reference,
                                   {(dest / texts::jpeg_images).string(), d.train.string()});
         }},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        Dataset d{scratch.root()};
        fill_single_match(d);
        d.dest = c.dest(d);
        const Tree before = snapshot(scratch.root());
        const Outcome outcome = run(d.arguments(), 2);
        EXPECT_EQ(outcome.status, 1) << c.what;
        EXPECT_EQ(outcome.out, "") << c.what;
        EXPECT_EQ(outcome.err, c.refusal(d, d.dest) + "\n") << c.what;
        EXPECT_EQ(snapshot(scratch.root()), before) << c.what;
    }
}

// A destination whose path only begins like a guarded directory's, one component
// being longer, lies outside it and is written.
TEST(EngineJob, GuardLetsThroughPathsThatOnlyShareAPrefix) {
    struct Case {
        const char* what;
        fs::path (*dest)(const Dataset& d);
    };
    const Case cases[] = {
        {"beside the test directory, its name extended",
         [](const Dataset& d) { return fs::path{d.test.string() + "2"}; }},
        {"inside the source, beside its images",
         [](const Dataset& d) { return fs::path{(d.source / texts::jpeg_images).string() + "2"}; }},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        Dataset d{scratch.root()};
        fill_single_match(d);
        d.dest = c.dest(d);
        const Outcome outcome = run(d.arguments(), 2);
        EXPECT_EQ(outcome.status, 0) << c.what;
        EXPECT_EQ(outcome.err, "") << c.what;
        EXPECT_EQ(read_file(d.dest / texts::jpeg_images / "ref.jpg"), "reference bytes") << c.what;
        EXPECT_EQ(read_file(d.dest / texts::annotations / "ref.xml"), "<s/>") << c.what;
    }
}

// A bind mount shows the source images at another path: only the device and inode
// reveal that the destination is inside them.
TEST(EngineJob, GuardSeesThroughBindMounts) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fill_single_match(d);
    const fs::path mount_point = d.dest / texts::jpeg_images;
    fs::create_directories(mount_point);
    const fs::path from_jpg_dir = d.source / texts::jpeg_images;
    if (mount(from_jpg_dir.c_str(), mount_point.c_str(), "none", MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
    }
    const Outcome outcome = run(d.arguments(), 2);
    umount(mount_point.c_str());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "ValueError: " +
                               mirror::format(texts::inside_source,
                                              {mount_point.string(), from_jpg_dir.string()}) +
                               "\n");
}

// Failures where the module fails, with its last traceback line, after the lines
// printed before them.
TEST(EngineJob, FailuresStopTheJobWithTheModulesError) {
    struct Case {
        const char* what;
        void (*prepare)(const Dataset& d);
        std::string (*out)(const Dataset& d);
        std::string (*err)(const Dataset& d);
    };
    const Case cases[] = {
        {"a missing reference directory", [](const Dataset& d) { fs::remove(d.train); },
         [](const Dataset& d) {
             return line("{}{}", {texts::scan_header, d.test.string()}) + "1/1 ref\n" +
                    line("{}{}", {texts::scan_header, d.train.string()});
         },
         [](const Dataset& d) {
             return "OSError: [Errno 2] No such file or directory: " + quoted(d.train);
         }},
        {"a reference name ending in .jpg that is a directory",
         [](const Dataset& d) { fs::create_directory(d.train / "dir.jpg"); },
         [](const Dataset& d) {
             return line("{}{}", {texts::scan_header, d.test.string()}) + "1/1 ref\n" +
                    line("{}{}", {texts::scan_header, d.train.string()});
         },
         [](const Dataset& d) {
             return "IOError: [Errno 21] Is a directory: " + quoted(d.train / "dir.jpg");
         }},
        {"a source entry that is a directory",
         [](const Dataset& d) {
             fs::remove(d.image("s.jpg"));
             fs::create_directory(d.image("sub"));
         },
         single_match_out,
         [](const Dataset& d) {
             return "IOError: [Errno 21] Is a directory: " + quoted(d.image("sub"));
         }},
        {"DEST is a file", [](const Dataset& d) { write_file(d.dest, "a file"); },
         [](const Dataset&) { return std::string{}; },
         [](const Dataset& d) {
             return "OSError: [Errno 20] Not a directory: " + quoted(d.dest / texts::jpeg_images);
         }},
        {"DEST's annotations are a file",
         [](const Dataset& d) {
             fs::create_directory(d.dest);
             write_file(d.dest / texts::annotations, "a file");
         },
         single_match_out,
         [](const Dataset& d) {
             const std::string temporary =
                 mirror::format(texts::temporary_name, {"TOKEN", "0", texts::xml});
             return "IOError: [Errno 20] Not a directory: " +
                    quoted(d.dest / texts::annotations / temporary);
         }},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const Dataset d{scratch.root()};
        fill_single_match(d);
        c.prepare(d);
        const Tree before = snapshot(d.dest);
        const Outcome outcome = run(d.arguments(), 3);
        EXPECT_EQ(outcome.status, 1) << c.what;
        EXPECT_EQ(outcome.out, c.out(d)) << c.what;
        EXPECT_EQ(without_run_token(outcome.err), c.err(d) + "\n") << c.what;
        // Only the directories makedirs made are new.
        Tree after = snapshot(d.dest);
        if (fs::is_directory(d.dest)) {
            for (const char* made : {texts::jpeg_images, texts::annotations}) {
                if (before.count(made) == 0 && after.count(made) == 1 &&
                    after.at(made).kind == 'd') {
                    after.erase(made);
                }
            }
        }
        EXPECT_EQ(after, before) << c.what;
    }
}

// A file of /proc reports the size 0 whatever it holds, so its size rules nothing
// out: it is read as the module reads it, to what it gives or to its failure.
TEST(EngineJob, SizeThatSaysNothingIsNotTrusted) {
    const std::string version = read_file("/proc/version");
    ASSERT_FALSE(version.empty());
    struct Case {
        const char* target;
        std::string reference;
        int status;
        const char* tail;
    };
    const Case cases[] = {
        {"/proc/self/mem", "reference bytes", 1, "IOError: [Errno 5] Input/output error\n"},
        {"/proc/self/mem", "", 1, "IOError: [Errno 5] Input/output error\n"},
        {"/proc/version", version, 0,
         "1/1 found and rename same file: proc -> ref\ntotal rename files: 1\n"},
    };
    for (const Case& c : cases) {
        for (const unsigned jobs : {1U, 4U}) {
            Scratch scratch;
            const Dataset d{scratch.root()};
            write_file(d.test / "ref.jpg", c.reference);
            write_file(d.annotation("proc"), "<proc/>");
            fs::create_symlink(c.target, d.image("proc.jpg"));
            const Outcome outcome = run(d.arguments(), jobs);
            EXPECT_EQ(outcome.status, c.status) << c.target << " -j " << jobs;
            const std::string& text = c.status == 0 ? outcome.out : outcome.err;
            const std::string tail = c.tail;
            ASSERT_GE(text.size(), tail.size()) << text;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.target << " -j " << jobs;
        }
    }
}

// A full disk fails the job at the entry whose copy does not fit, as the module's
// copies one after the other would, even though the workers' copies written ahead
// filled the disk sooner; nothing written ahead is left.
TEST(EngineJob, FullDiskFailsAtTheEntryThatDoesNotFit) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fs::create_directory(d.dest);
    // 100 pages: 11 pairs of an 8-page image and a 1-page annotation fit, the 12th does not.
    if (mount("tmpfs", d.dest.c_str(), "tmpfs", 0, "size=409600") != 0) {
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
    for (int k = 0; k < 20; ++k) {
        write_matched_pair(d, k, std::string(7 * 4096 + 100, static_cast<char>('a' + k)),
                           std::string(100, 'x'));
    }
    const Model model = model_of(d, 11);
    Outcome outcome;
    Tree dest;
    for (const unsigned jobs : {1U, 8U}) {
        outcome = run(d.arguments(), jobs);
        dest = snapshot(d.dest);
        for (const auto& entry : model.dest) {
            if (entry.second.kind == 'f') {
                fs::remove(d.dest / entry.first);
            }
        }
        EXPECT_EQ(outcome.status, 1) << jobs;
        EXPECT_EQ(outcome.out, model.out) << jobs;
        EXPECT_EQ(outcome.err, "IOError: [Errno 28] No space left on device\n") << jobs;
        EXPECT_EQ(dest, model.dest) << jobs;
    }
    umount(d.dest.c_str());
}

// DEST holds an old copy of every pair, as large as the new one, and room for one
// pair more: the module's run fits, since each rename frees what the next pair
// needs. The old files are freed off the committing thread, and may still be held
// when the next copy starts; that copy must not fail for a room that comes back
// while it runs. Several runs, since the closing thread and the copy race.
TEST(EngineJob, FullDiskOverOldCopiesFitsAsEachCommitFreesTheOld) {
    Scratch scratch;
    const Dataset d{scratch.root()};
    fs::create_directory(d.dest);
    // 200 pages: 20 old pairs of a 5-page image and a 1-page annotation, 6 pages free
    // beside the filler.
    if (mount("tmpfs", d.dest.c_str(), "tmpfs", 0, "size=819200") != 0) {
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
    write_file(d.dest / "filler", std::string((200 - 20 * 6 - 6) * 4096, '\0'));
    fs::create_directory(d.dest / texts::jpeg_images);
    fs::create_directory(d.dest / texts::annotations);
    for (int k = 0; k < 20; ++k) {
        const std::string stem = "ref" + std::to_string(k);
        write_matched_pair(d, k, std::string(5 * 4096 - 500, static_cast<char>('a' + k)),
                           std::string(200, 'x'));
        write_file(d.dest / texts::jpeg_images / (stem + ".jpg"), std::string(5 * 4096 - 500, 'o'));
        write_file(d.dest / texts::annotations / (stem + ".xml"), std::string(200, 'o'));
    }
    const Model model = model_of(d);
    for (int round = 0; round < 5 && !HasFailure(); ++round) {
        for (const unsigned jobs : {1U, 8U}) {
            const Outcome outcome = run(d.arguments(), jobs);
            EXPECT_EQ(outcome.status, 0) << jobs << " threads, round " << round;
            EXPECT_EQ(outcome.err, "") << jobs << " threads, round " << round;
            EXPECT_EQ(outcome.out, model.out) << jobs << " threads, round " << round;
        }
    }
    Tree dest = snapshot(d.dest);
    dest.erase("filler");
    EXPECT_EQ(dest, model.dest);
    umount(d.dest.c_str());
}

// Whether this process holds path open, as /proc lists its descriptors.
bool holds_open(const fs::path& path) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator{"/proc/self/fd", ignored}) {
        if (fs::read_symlink(entry.path(), ignored) == path) {
            return true;
        }
    }
    return false;
}

// A job whose thread reads a named pipe that nothing writes, held open by the test so
// that the open succeeds and the read waits: asked to stop, it ends all the same, with
// nothing written ahead left and what it printed out. Past a generous while, the test
// ends the read itself, so that a job that cannot be woken fails the test instead of
// hanging it.
TEST(EngineJob, StopEndsAJobWaitingAtAReadNothingAnswers) {
    struct Case {
        const char* name;
        bool in_source;  // the pipe among the source images, else among the references
    };
    for (const Case& c : {Case{"reference", false}, Case{"source", true}}) {
        Scratch scratch;
        const Dataset d{scratch.root()};
        write_file(d.test / "empty.jpg", "");
        for (int i = 0; i < 40; ++i) {
            const std::string stem = "s" + std::to_string(100 + i);
            write_file(d.test / ("r" + stem + ".jpg"), "bytes " + stem);
            write_file(d.image(stem + ".jpg"), "bytes " + stem);
            write_file(d.annotation(stem), "<" + stem + "/>");
        }
        const fs::path pipe = c.in_source ? d.image("wait.jpg") : d.test / "wait.jpg";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
        const int writer = ::open(pipe.c_str(), O_RDWR);
        ASSERT_GE(writer, 0);

        Stop_request stop;
        std::atomic<bool> returned{false};
        Outcome outcome{};
        std::thread job{[&] {
            outcome = run(d.arguments(), Job_options{4, false, nullptr, &stop});
            returned.store(true);
        }};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        while (!holds_open(pipe) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
        stop.request();
        while (!returned.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        const bool ended_by_stop = returned.load();
        ::close(writer);
        job.join();

        EXPECT_TRUE(ended_by_stop) << c.name;
        EXPECT_EQ(outcome.status, 1) << c.name;
        EXPECT_EQ(outcome.err, "") << c.name;
        EXPECT_EQ(outcome.out.rfind(texts::scan_header, 0), 0U) << c.name;
        if (fs::exists(d.dest)) {
            for (const auto& entry : snapshot(d.dest)) {
                EXPECT_EQ(entry.first.find(".velquist-"), std::string::npos)
                    << c.name << ": " << entry.first;
            }
        }
    }
}

// Standard output fails where the stream writes: buffered, the sample's lines all wait
// for the end, whose flush failing leaves the job a success, as it leaves the module's;
// unbuffered, the first line fails the job.
TEST(EngineJob, FailingOutputFailsWhereTheStreamWrites) {
    struct Case {
        int buffering;
        int status;
        const char* reported;
    };
    const Case cases[] = {
        {_IOFBF, 0,
         "close failed in file object destructor:\nsys.excepthook is missing\nlost sys.stderr\n"},
        {_IONBF, 1, "IOError: [Errno 28] No space left on device\n"},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const Dataset d{scratch.root()};
        fill_sample(d);
        std::FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        std::setvbuf(full, nullptr, c.buffering, BUFSIZ);
        char* err_text = nullptr;
        std::size_t err_size = 0;
        std::FILE* err = open_memstream(&err_text, &err_size);
        const int status = run_job(d.arguments(), Job_options{4, false}, full, err);
        std::fclose(full);
        std::fclose(err);
        const std::string reported(err_text, err_size);
        std::free(err_text);
        EXPECT_EQ(status, c.status) << c.buffering;
        EXPECT_EQ(reported, c.reported) << c.buffering;
        const auto dest = snapshot(d.dest);
        for (const auto& entry : dest) {
            EXPECT_EQ(entry.first.find(".velquist-"), std::string::npos) << entry.first;
        }
        // Unbuffered, the job fails before its first pair.
        EXPECT_EQ(dest.size() > 2, c.status == 0) << c.buffering;
    }
}

}  // namespace
}  // namespace velquist::native
