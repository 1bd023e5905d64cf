// What the job tells a progress observer: every listing in the order it runs, every
// entry with whether it matched, always from the thread that prints the lines, and a
// failed listing ended before the failure reaches err.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/job.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::listing;
using engine_test::Scratch;
using engine_test::write_file;

// Names that end in "/" are directories.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) {
        const fs::path path = root / name;
        // The slash is what lets a case ask for an empty directory, since other entries create
        // directories only as parents of a file. The content given with such a name is ignored.
        if (name.back() == '/') {
            fs::create_directories(path);
            continue;
        }
        fs::create_directories(path.parent_path());
        write_file(path, content);
    }
}

const char* phase_name(Progress::Phase phase) {
    switch (phase) {
        case Progress::Phase::test_scan:
            return "test";
        case Progress::Phase::train_scan:
            return "train";
        case Progress::Phase::source_run:
            return "source";
    }
    // Reached only by a value outside the enumerators; an unknown phase then shows up as a
    // mismatch in the recorded calls.
    return "?";
}

// Every call as a word, with what err held when a listing ended.
class Recorder final : public Progress {
public:
    explicit Recorder(std::FILE* err) : err_{err} {}

    void listing_begins(Phase phase, std::size_t total) override {
        record(std::string{"begin "} + phase_name(phase) + " " + std::to_string(total));
    }
    void entry_done(bool matched) override { record(matched ? "match" : "entry"); }
    void listing_ends() override {
        struct stat status {};
        fstat(fileno(err_), &status);
        // The size of the file under err tells whether any text has reached it yet. The longer
        // word never occurs in expected_calls, so a listing ended too late fails the comparison of
        // calls.
        record(status.st_size == 0 ? "end" : "end after the failure was written");
    }

    std::vector<std::string> calls;
    bool only_the_printing_thread = true;

private:
    void record(std::string call) {
        // Once false it stays false, so a single call from another thread is enough to fail the
        // test.
        only_the_printing_thread =
            only_the_printing_thread && std::this_thread::get_id() == printing_thread_;
        calls.push_back(std::move(call));
    }

    std::FILE* err_;
    // Taken when the Recorder is constructed, so it must be built on the thread that then calls
    // run_job.
    std::thread::id printing_thread_ = std::this_thread::get_id();
};

struct Job_case {
    const char* name;
    std::map<std::string, std::string> files;
    int status;
    // The source stem at which the job fails, if it does: its listing ends there.
    std::string failing_stem;
};

// The calls the job must make, from the files' contents: a reference ".jpg" matches
// when its content was met before it, a source image when some reference holds it.
std::vector<std::string> expected_calls(const fs::path& root, const Job_case& c) {
    // Names come from listing the tree on disk, so the tree must be written first. Contents are
    // then looked up in the case's map by relative path, and at() throws if a listed file is not
    // there.
    std::vector<std::string> calls;
    // Shared by both reference directories and then by the source: a train image matches when a
    // test image already held the same content.
    std::set<std::string> reference_contents;
    for (const char* reference : {"test", "train"}) {
        std::vector<std::string> names;
        for (const std::string& name : listing(root / reference)) {
            // Other files count neither as entries nor towards the total, so test/notes.txt leaves
            // no trace. The source listing further down has no such filter.
            if (fs::path{name}.extension() == ".jpg") names.push_back(name);
        }
        calls.push_back(std::string{"begin "} + reference + " " + std::to_string(names.size()));
        for (const std::string& name : names) {
            // insert reports false in second when the content was there already, which is exactly
            // a match.
            const bool met =
                !reference_contents.insert(c.files.at(std::string{reference} + "/" + name)).second;
            calls.emplace_back(met ? "match" : "entry");
        }
        calls.emplace_back("end");
    }
    const std::vector<std::string> names = listing(root / "source/JPEGImages");
    calls.push_back("begin source " + std::to_string(names.size()));
    for (const std::string& name : names) {
        // The failing entry gets no call of its own, and those after it are never reached. The
        // total announced above still counts them all, and "end" still follows.
        if (fs::path{name}.stem() == c.failing_stem) break;
        const std::string& content = c.files.at("source/JPEGImages/" + name);
        calls.emplace_back(reference_contents.count(content) != 0 ? "match" : "entry");
    }
    calls.emplace_back("end");
    return calls;
}

TEST(EngineProgress, TellsEachListingAndEntryFromThePrintingThread) {
    // These give "begin test 2", "entry", "match", "end", then "begin train 2", "entry", "entry",
    // "end". The two alpha files give the same words whichever is listed first.
    const std::map<std::string, std::string> references = {
        {"test/a.jpg", "alpha"}, {"test/again.jpg", "alpha"}, {"test/notes.txt", "x"},
        {"train/b.jpg", "beta"}, {"train/c.jpg", "gamma"},
    };
    // The map is taken by value, so each case gets its own copy of the references; insert keeps an
    // entry already present under the same name.
    auto with = [&references](std::map<std::string, std::string> more) {
        more.insert(references.begin(), references.end());
        return more;
    };
    // In the first case x, y and w match, through alpha, beta and gamma, and z does not. The empty
    // source still makes a listing, "begin source 0" and "end". In the last, w matches but has no
    // annotation, so the job must return 1.
    const std::vector<Job_case> cases = {
        {"matches and misses",
         with({{"source/JPEGImages/x.jpg", "alpha"},
               {"source/JPEGImages/y.png", "beta"},
               {"source/JPEGImages/z.jpg", "other"},
               {"source/JPEGImages/w.jpg", "gamma"},
               {"source/Annotations/x.xml", "<x/>"},
               {"source/Annotations/y.xml", "<y/>"},
               {"source/Annotations/w.xml", "<w/>"}}),
         0, ""},
        {"an empty source", with({{"source/JPEGImages/", ""}}), 0, ""},
        {"a match without its annotation",
         with({{"source/JPEGImages/x.jpg", "alpha"},
               {"source/JPEGImages/z.jpg", "other"},
               {"source/JPEGImages/w.jpg", "gamma"},
               {"source/Annotations/x.xml", "<x/>"},
               {"source/Annotations/z.xml", "<z/>"}}),
         1, "w"},
    };
    for (const Job_case& c : cases) {
        // The expected calls do not depend on the number of jobs, so four must report in the same
        // order as one.
        for (const unsigned jobs : {1U, 4U}) {
            SCOPED_TRACE(std::string{c.name} + ", " + std::to_string(jobs) + " jobs");
            // A fresh directory for each run, so that no dest left by the run before can affect
            // this one.
            Scratch scratch;
            const fs::path& root = scratch.root();
            write_tree(root, c.files);
            const std::vector<std::string> wanted = expected_calls(root, c);

            std::FILE* out = std::tmpfile();
            // A real file rather than a memory stream, because the Recorder asks for its size
            // through the descriptor.
            std::FILE* err = std::tmpfile();
            ASSERT_NE(out, nullptr);
            ASSERT_NE(err, nullptr);
            Recorder recorder{err};
            const Job_arguments arguments{(root / "source").string(), (root / "dest").string(),
                                          (root / "test").string(), (root / "train").string()};
            const int status = run_job(arguments, Job_options{jobs, false, &recorder}, out, err);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(recorder.calls, wanted);
            EXPECT_TRUE(recorder.only_the_printing_thread);
            std::fclose(out);
            std::fclose(err);
        }
    }
}

}  // namespace
}  // namespace velquist::native
