// A destination that someone else may write in while the job runs: the job writes
// only into the directories it judged, whatever is swapped in under their names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/commit/pair_copy.hpp"
#include "native/engine/destination/destination.hpp"
#include "native/engine/destination/guard.hpp"
#include "native/engine/job.hpp"
#include "native/mirror/host_error.hpp"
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

// Every name under root with what it is: a file's mode and bytes, a link's target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator{root}) {
        struct stat status {};
        EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
        std::string& what = tree[entry.path().lexically_relative(root).string()];
        what = mirror::str(static_cast<long long>(status.st_mode)) + " ";
        if (S_ISLNK(status.st_mode)) {
            what += "-> " + fs::read_symlink(entry.path()).string();
        } else if (S_ISREG(status.st_mode)) {
            what += read_file(entry.path());
        }
    }
    return tree;
}

// Opens the named pipe for writing once the job has opened it for reading: the job
// is then held there until the pipe is closed. -1 when it did not within the time.
int writer_once_read(const fs::path& fifo) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        if (errno != ENXIO) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// The attack: a user who may write in DEST waits until the job runs, moves
// DEST/Annotations and DEST/JPEGImages away and puts links into the source in their
// place. The job is held at a named pipe among the source images while that happens;
// matches come before and after the pipe in the listing. Nothing outside DEST may
// change, and every pair lands in the directories the job judged.
TEST(EngineDestination, DirectoriesSwappedForLinksIntoTheSourceChangeNothingOutside) {
    constexpr int pairs = 24;
    for (const unsigned jobs : {1U, 8U}) {
        Scratch scratch;
        const fs::path root = scratch.root();
        const fs::path source = root / "src";
        const fs::path dest = root / "dest";
        for (const char* directory : {"src/JPEGImages", "src/Annotations", "test", "train"}) {
            fs::create_directories(root / directory);
        }
        for (int k = 0; k < pairs; ++k) {
            const std::string n = std::to_string(k);
            write_file(root / "test" / ("r" + n + ".jpg"), "image " + n);
            write_file(source / "JPEGImages" / ("s" + n + ".jpg"), "image " + n);
            write_file(source / "Annotations" / ("s" + n + ".xml"), "<s" + n + "/>");
        }
        write_file(source / "Annotations" / "hold.xml", "<hold/>");
        // A reference of size 0, the size a pipe shows, so that the job reads the pipe.
        write_file(root / "train" / "empty.jpg", "");
        const fs::path fifo = source / "JPEGImages" / "hold.jpg";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        const std::vector<std::string> names = listing(source / "JPEGImages");
        const auto at = std::find(names.begin(), names.end(), "hold.jpg") - names.begin();
        ASSERT_GE(names.size() - at, 4U) << "too few matches after the pipe in the listing";
        const auto before = snapshot(root);

        Outcome outcome{};
        std::thread job{[&] {
            outcome = run(Job_arguments{source.string(), dest.string(), (root / "test").string(),
                                        (root / "train").string()},
                          jobs);
        }};
        const int writer = writer_once_read(fifo);
        ASSERT_GE(writer, 0) << "the job never opened the pipe";
        for (const char* kind : {"Annotations", "JPEGImages"}) {
            fs::rename(dest / kind, dest / (std::string{kind} + ".judged"));
            fs::create_directory_symlink(fs::path{"../src"} / kind, dest / kind);
        }
        ASSERT_EQ(::write(writer, "not an image", 12), 12);
        ::close(writer);
        job.join();

        EXPECT_EQ(outcome.status, 0) << outcome.err;
        const auto after = snapshot(root);
        std::vector<std::string> changed;
        for (const auto* tree : {&before, &after}) {
            for (const auto& [path, what] : *tree) {
                const bool in_dest = path == "dest" || path.rfind("dest/", 0) == 0;
                const auto other = (tree == &before ? after : before).find(path);
                if (!in_dest && (other == (tree == &before ? after : before).end() ||
                                 other->second != what)) {
                    changed.push_back(path);
                }
            }
        }
        EXPECT_EQ(changed, std::vector<std::string>{}) << "-j " << jobs << ": changed outside DEST";
        for (int k = 0; k < pairs; ++k) {
            const std::string n = std::to_string(k);
            EXPECT_EQ(read_file(dest / "Annotations.judged" / ("r" + n + ".xml")), "<s" + n + "/>");
            EXPECT_EQ(read_file(dest / "JPEGImages.judged" / ("r" + n + ".jpg")), "image " + n);
        }
        for (const auto& [path, what] : snapshot(dest)) {
            EXPECT_EQ(path.find(".velquist-"), std::string::npos) << path;
        }
    }
}

fs::path made(const fs::path& path) {
    fs::create_directories(path);
    return path;
}

int held(const fs::path& path) { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Held open, a destination directory is checked once more: it must be the directory
// the guard judged, and no guarded directory may be it or above it, as ".." shows.
TEST(EngineDestination, HeldDirectoryUnlikeTheJudgedOneIsRefused) {
    Scratch scratch;
    const fs::path root = scratch.root();
    const fs::path judged = made(root / "dest" / "Annotations");
    const fs::path other = made(root / "elsewhere");
    const fs::path guarded = made(root / "src" / "Annotations");
    const fs::path inside = made(guarded / "deep" / "er");
    struct stat status {};
    ASSERT_EQ(::stat(judged.c_str(), &status), 0);
    const engine::Identity judged_identity{status.st_dev, status.st_ino};
    ASSERT_EQ(::stat(guarded.c_str(), &status), 0);
    const engine::Judgement judgement{
        {{judged.string(), judged_identity}, {"made/later", std::nullopt}},
        {{guarded.string(), texts::inside_source, {status.st_dev, status.st_ino}}},
    };
    struct Case {
        const char* what;
        std::string path;  // as the guard judged it
        fs::path held;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"the judged directory", judged.string(), judged, ""},
        {"made after the guard", "made/later", other, ""},
        {"another directory under the judged path", judged.string(), other,
         "OSError: " + mirror::format(texts::destination_replaced_at_start, {judged.string()})},
        {"made after the guard, inside the source", "made/later", inside,
         "ValueError: " + mirror::format(texts::inside_source, {"made/later", guarded.string()})},
        {"made after the guard, the source itself", "made/later", guarded,
         "ValueError: " + mirror::format(texts::inside_source, {"made/later", guarded.string()})},
    };
    for (const Case& c : cases) {
        const int fd = held(c.held);
        ASSERT_GE(fd, 0) << c.what;
        std::string refusal;
        try {
            engine::refuse_pinned_unlike_judged(judgement, c.path, fd);
        } catch (const mirror::Host_error& failure) {
            refusal = failure.last_line();
        }
        ::close(fd);
        EXPECT_EQ(refusal, c.refusal) << c.what;
    }
}

// Something planted at a temporary name before the copy (a link to a file of the
// caller's, or a file) fails the copy with IOError EEXIST, as the module's exclusive
// open does: the link's target keeps its bytes and its mode, the planted entry stays,
// and nothing of the pair is left. So it is where the copies are made as files with no
// name, which the temporary names are looked at for all the same.
TEST(EngineDestination, EntryPlantedAtATemporaryNameFailsTheCopyAndIsLeftAlone) {
    struct Case {
        const char* what;
        bool link;
        bool unnamed;
    };
    for (const Case& c : {Case{"a link to a file outside", true, false}, Case{"a file", false, false},
                          Case{"a link, copies with no name", true, true},
                          Case{"a file, copies with no name", false, true}}) {
        Scratch scratch;
        const fs::path root = scratch.root();
        const fs::path jpg_dir = made(root / "dest" / "JPEGImages");
        const fs::path xml_dir = made(root / "dest" / "Annotations");
        write_file(root / "secret", "secret", 0600);
        write_file(root / "s.jpg", "image");
        write_file(root / "s.xml", "<s/>");
        const engine::Destination destination = engine_test::held_destination(jpg_dir, xml_dir);
        const engine::Pair_paths pair =
            engine::pair_paths(engine::Source_dataset{"", root.string()}, destination,
                               (root / "s.jpg").string(), "s", "r", "0123456789abcdef", 7);
        const fs::path planted = jpg_dir / pair.tmp_jpg.name;
        if (c.link) {
            fs::create_symlink(root / "secret", planted);
        } else {
            write_file(planted, "planted", 0600);
        }
        std::string failure;
        try {
            engine::copy_to_temporaries(pair, false, {},
                                        c.unnamed ? engine::naming_in(destination.jpg.fd())
                                                  : engine::Naming::none);
        } catch (const mirror::Host_error& error) {
            failure = error.last_line();
        }
        EXPECT_EQ(failure, "IOError: [Errno 17] File exists: '" + planted.string() + "'") << c.what;
        EXPECT_EQ(read_file(root / "secret"), "secret") << c.what;
        struct stat status {};
        ASSERT_EQ(::stat((root / "secret").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600U) << c.what;
        EXPECT_EQ(fs::is_symlink(planted), c.link) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(planted))) << c.what;
        EXPECT_TRUE(fs::is_empty(xml_dir)) << c.what;
    }
}

// The image's rename fails after the annotation's went through: a file is bind-mounted
// on the image's final name (EBUSY). The annotation's final name must hold again
// what it held before, or nothing where it held nothing: nothing of the failing pair
// stays at its final names.
TEST(EngineDestination, FailedImageRenameGivesTheAnnotationsNameBack) {
    struct Case {
        const char* what;
        std::optional<std::string> old_annotation;
    };
    const Case cases[] = {{"an old annotation there", "<old r/>"}, {"nothing there", std::nullopt}};
    for (const Case& c : cases) {
        for (const unsigned jobs : {1U, 4U}) {
            Scratch scratch;
            const fs::path root = scratch.root();
            for (const char* directory :
                 {"src/JPEGImages", "src/Annotations", "test", "train", "dest/JPEGImages",
                  "dest/Annotations"}) {
                fs::create_directories(root / directory);
            }
            write_file(root / "test" / "r.jpg", "image");
            write_file(root / "src" / "JPEGImages" / "s.jpg", "image");
            write_file(root / "src" / "Annotations" / "s.xml", "<new r/>");
            write_file(root / "dest" / "JPEGImages" / "r.jpg", "old image");
            if (c.old_annotation) {
                write_file(root / "dest" / "Annotations" / "r.xml", *c.old_annotation);
            }
            write_file(root / "outside", "mounted");
            const fs::path busy = root / "dest" / "JPEGImages" / "r.jpg";
            if (::mount((root / "outside").c_str(), busy.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
            }
            const Outcome outcome = run(Job_arguments{(root / "src").string(),
                                                      (root / "dest").string(),
                                                      (root / "test").string(),
                                                      (root / "train").string()},
                                        jobs);
            ::umount(busy.c_str());
            EXPECT_EQ(outcome.status, 1) << c.what;
            EXPECT_EQ(outcome.err, "OSError: [Errno 16] Device or resource busy\n") << c.what;
            const fs::path annotation = root / "dest" / "Annotations" / "r.xml";
            if (c.old_annotation) {
                EXPECT_EQ(read_file(annotation), *c.old_annotation) << c.what << ", -j " << jobs;
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(annotation))) << c.what << ", -j " << jobs;
            }
            EXPECT_EQ(read_file(busy), "old image") << c.what;
            for (const auto& [path, what] : snapshot(root / "dest")) {
                EXPECT_EQ(path.find(".velquist-"), std::string::npos) << c.what << ": " << path;
            }
        }
    }
}

// The pin itself compares what it holds with what the guard judged: a directory that
// another user swaps in under a judged name between the guard and the pin (here one
// renamed aside and a new one made in its place) has the run refused, and nothing is
// held that the run would write into.
TEST(EngineDestination, PinRefusesADirectorySwappedInAfterTheGuard) {
    for (const bool swapped : {false, true}) {
        Scratch scratch;
        const fs::path root = scratch.root();
        const engine::Dataset_paths dataset{"", "", made(root / "dest" / "JPEGImages").string(),
                                            made(root / "dest" / "Annotations").string()};
        struct stat jpg {};
        struct stat xml {};
        ASSERT_EQ(::stat(dataset.to_jpg_dir.c_str(), &jpg), 0);
        ASSERT_EQ(::stat(dataset.to_xml_dir.c_str(), &xml), 0);
        const engine::Judgement judgement{
            {{dataset.to_jpg_dir, engine::Identity{jpg.st_dev, jpg.st_ino}},
             {dataset.to_xml_dir, engine::Identity{xml.st_dev, xml.st_ino}}},
            {}};
        if (swapped) {
            fs::rename(dataset.to_xml_dir, root / "dest" / "judged");
            made(dataset.to_xml_dir);
        }
        std::string refusal;
        try {
            const engine::Destination destination = engine::pin_destination(dataset, judgement);
            EXPECT_TRUE(destination.jpg.pinned() && destination.xml.pinned());
        } catch (const mirror::Host_error& failure) {
            refusal = failure.last_line();
        }
        EXPECT_EQ(refusal, swapped ? "OSError: " + mirror::format(
                                                       texts::destination_replaced_at_start,
                                                       {dataset.to_xml_dir})
                                   : "")
            << (swapped ? "swapped" : "left as judged");
    }
}

// A destination directory that did not exist when the guard judged it was made by
// this run's makedirs: what is held must be that directory, not a link. Another user
// who swaps in a link (to a directory no guard covers) before it is opened has the
// run refused.
TEST(EngineDestination, DirectoryMadeByTheRunMustBeItsOwn) {
    struct Case {
        const char* what;
        void (*swap)(const fs::path& made, const fs::path& elsewhere);
        bool refused;
    };
    const Case cases[] = {
        {"left as made", [](const fs::path&, const fs::path&) {}, false},
        {"swapped for a link",
         [](const fs::path& made, const fs::path& elsewhere) {
             fs::remove(made);
             fs::create_directory_symlink(elsewhere, made);
         },
         true},
    };
    for (const Case& c : cases) {
        Scratch scratch;
        const fs::path root = scratch.root();
        const engine::Dataset_paths dataset{{"", ""},
                                            (root / "dest" / "JPEGImages").string(),
                                            (root / "dest" / "Annotations").string()};
        // As the guard judges a destination that does not exist yet.
        const engine::Judgement judgement{
            {{dataset.to_jpg_dir, std::nullopt}, {dataset.to_xml_dir, std::nullopt}}, {}};
        made(dataset.to_jpg_dir);
        made(dataset.to_xml_dir);
        c.swap(dataset.to_xml_dir, made(root / "elsewhere"));
        std::string refusal;
        try {
            const engine::Destination destination = engine::pin_destination(dataset, judgement);
            EXPECT_TRUE(destination.jpg.pinned() && destination.xml.pinned()) << c.what;
        } catch (const mirror::Host_error& failure) {
            refusal = failure.last_line();
        }
        EXPECT_EQ(refusal, c.refused ? "OSError: " + mirror::format(
                                                         texts::destination_replaced_at_start,
                                                         {dataset.to_xml_dir})
                                     : "")
            << c.what;
    }
}

}  // namespace
}  // namespace velquist::native
