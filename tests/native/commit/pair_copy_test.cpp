// One pair put at its final names by the two committers (the consumer links the
// image while the annotation linker links the annotation): a name that was free when
// the pair was checked and is taken by its turn (an earlier pair of the same
// reference, another writer) makes both links be undone and the pair go by renames,
// with the outcome a rename-only commit has. The copies are written under temporary
// names, or as files with no name, given one by descriptor or through /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/commit/annotation_linker.hpp"
#include "native/engine/commit/pair_copy.hpp"
#include "native/engine/commit/retired_files.hpp"
#include "native/engine/destination/destination.hpp"
#include "native/mirror/host_error.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine_test::held_destination;
using engine_test::read_file;
using engine_test::Scratch;
using engine_test::write_file;

fs::path made(const fs::path& path) {
    fs::create_directories(path);
    return path;
}

nlink_t links_of(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_nlink : 0;
}

// A DEST with its two directories held, a source pair, and the pair's paths as reference
// r names its copies.
struct One_pair {
    One_pair() {
        write_file(root / "s.jpg", "new image");
        write_file(root / "s.xml", "<new/>");
    }
    Scratch scratch;
    fs::path root = scratch.root();
    fs::path jpg_dir = made(root / "dest" / "JPEGImages");
    fs::path xml_dir = made(root / "dest" / "Annotations");
    engine::Destination destination = held_destination(jpg_dir, xml_dir);
    engine::Pair_paths pair =
        engine::pair_paths(engine::Source_dataset{"", root.string()}, destination,
                           (root / "s.jpg").string(), "s", "r", "0123456789abcdef", 3);
};

// The pair's written copies put in place, with the linker's thread or without: the
// failure's last line, or "".
std::string commit_failure(const engine::Pair_paths& pair, engine::Written_pair& written,
                           bool with_thread) {
    engine::Retired_files retired{2};
    engine::Annotation_linker linker{with_thread};
    try {
        engine::rename_into_place(pair, written, retired, &linker);
    } catch (const mirror::Host_error& error) {
        return error.last_line();
    }
    return "";
}

TEST(EngineCommit, NamesTakenSinceTheCheckUndoTheLinksAndGoByRenames) {
    struct Case {
        const char* what;
        std::optional<std::string> image_there;
        std::optional<std::string> annotation_there;
        bool image_busy;  // a file bind-mounted on the image's final name
    };
    const Case cases[] = {
        {"both names free", std::nullopt, std::nullopt, false},
        {"the image's name taken", "taken image", std::nullopt, false},
        {"the annotation's name taken", std::nullopt, "<taken/>", false},
        {"both names taken", "taken image", "<taken/>", false},
        {"the image's name busy", "busy image", std::nullopt, true},
        {"the image's name busy, the annotation's taken", "busy image", "<taken/>", true},
    };
    // The namings this process can give files with no name.
    std::vector<std::pair<bool, engine::Naming>> ways;
    {
        Scratch probe;
        const engine::Destination destination =
            held_destination(made(probe.root() / "j"), made(probe.root() / "x"));
        const engine::Naming found = engine::naming_in(destination.jpg.fd());
        for (const bool with_thread : {true, false}) {
            ways.emplace_back(with_thread, engine::Naming::none);
            if (found != engine::Naming::none) {
                ways.emplace_back(with_thread, engine::Naming::through_proc);
            }
            if (found == engine::Naming::by_descriptor) {
                ways.emplace_back(with_thread, engine::Naming::by_descriptor);
            }
        }
    }
    for (const Case& c : cases) {
        // The linker's thread, and no thread; each way of naming the copies.
        for (const auto& [with_thread, naming] : ways) {
            const std::string what =
                std::string{c.what} + (with_thread ? ", linker thread" : ", no linker thread") +
                (naming == engine::Naming::none            ? ", named copies"
                 : naming == engine::Naming::by_descriptor ? ", copies named by descriptor"
                                                           : ", copies named through /proc");
            const One_pair one;
            const fs::path& root = one.root;
            const fs::path& jpg_dir = one.jpg_dir;
            const fs::path& xml_dir = one.xml_dir;
            const engine::Pair_paths& pair = one.pair;
            engine::Written_pair written = engine::copy_to_temporaries(pair, false, {}, naming);
            // A copy with no name leaves no trace in its directory before its commit.
            EXPECT_EQ(fs::exists(jpg_dir / pair.tmp_jpg.name), naming == engine::Naming::none)
                << what;
            // Taken after the check that found both names free.
            const fs::path image = jpg_dir / "r.jpg";
            const fs::path annotation = xml_dir / "r.xml";
            if (c.image_there) {
                write_file(image, *c.image_there);
            }
            if (c.annotation_there) {
                write_file(annotation, *c.annotation_there);
            }
            if (c.image_busy) {
                write_file(root / "outside", "mounted");
                if (::mount((root / "outside").c_str(), image.c_str(), nullptr, MS_BIND,
                            nullptr) != 0) {
                    GTEST_SKIP() << "cannot bind-mount a file here: " << std::strerror(errno);
                }
            }
            const std::string failure = commit_failure(pair, written, with_thread);
            if (c.image_busy) {
                ::umount(image.c_str());
                EXPECT_EQ(failure, "OSError: [Errno 16] Device or resource busy") << what;
                EXPECT_EQ(read_file(image), *c.image_there) << what;
                if (c.annotation_there) {
                    EXPECT_EQ(read_file(annotation), *c.annotation_there) << what;
                } else {
                    EXPECT_FALSE(fs::exists(fs::symlink_status(annotation))) << what;
                }
            } else {
                EXPECT_EQ(failure, "") << what;
                EXPECT_EQ(read_file(image), "new image") << what;
                EXPECT_EQ(read_file(annotation), "<new/>") << what;
                EXPECT_EQ(links_of(image), 1U) << what;
                EXPECT_EQ(links_of(annotation), 1U) << what;
            }
            for (const fs::path& directory : {jpg_dir, xml_dir}) {
                for (const fs::directory_entry& entry : fs::directory_iterator{directory}) {
                    const std::string name = entry.path().filename().string();
                    EXPECT_TRUE(name == "r.jpg" || name == "r.xml") << what << ": " << name;
                }
            }
        }
    }
}

// A copy made with no name goes by the renames when its final name is taken since the
// check, under its temporary name: an entry planted there since the copy looked at it
// fails the commit, and is left as it is with what it leads to; nothing of the pair is
// at its final names, nor at its temporary names.
TEST(EngineCommit, EntryPlantedAtATemporaryNameAfterACopyWithNoNameIsLeftAlone) {
    const One_pair one;
    const fs::path& root = one.root;
    const fs::path& jpg_dir = one.jpg_dir;
    const engine::Pair_paths& pair = one.pair;
    write_file(root / "secret", "secret", 0600);
    const engine::Naming naming = engine::naming_in(one.destination.jpg.fd());
    if (naming == engine::Naming::none) {
        GTEST_SKIP() << "no file with no name can be named here";
    }
    engine::Written_pair written = engine::copy_to_temporaries(pair, false, {}, naming);
    write_file(jpg_dir / "r.jpg", "taken image");
    const fs::path planted = jpg_dir / pair.tmp_jpg.name;
    fs::create_symlink(root / "secret", planted);
    EXPECT_EQ(commit_failure(pair, written, false), "OSError: [Errno 17] File exists");
    EXPECT_EQ(fs::read_symlink(planted), root / "secret");
    EXPECT_EQ(read_file(root / "secret"), "secret");
    EXPECT_EQ(read_file(jpg_dir / "r.jpg"), "taken image");
    EXPECT_EQ(engine_test::listing(jpg_dir).size(), 2U);
    EXPECT_TRUE(fs::is_empty(one.xml_dir));
}

}  // namespace
}  // namespace velquist::native
