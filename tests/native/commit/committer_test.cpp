// The committer's contract: a pair staged by a worker is committed from its staging
// directory onto its final names, and one staged and not committed is discarded
// without a trace; a copy that fails at its turn while later pairs are staged asks
// for room and changes nothing, and the commit made again once staging has stopped
// meets the failure the module's copy meets; a dry run's commit meets the same
// failure and writes nothing.
#include "native/engine/commit/committer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.hpp"
#include "native/engine/read/stamp.hpp"
#include "native/mirror/file.hpp"
#include "native/mirror/host_error.hpp"

namespace velquist::native {
namespace {

namespace fs = std::filesystem;
using engine::Committer;
using engine::Matched_pair;
using engine_test::held_destination;
using engine_test::listing;
using engine_test::read_file;
using engine_test::Scratch;
using engine_test::write_file;

// A source dataset and an empty DEST under a scratch root.
struct Datasets {
    Scratch scratch;
    fs::path source_jpg = scratch.root() / "source" / "JPEGImages";
    fs::path source_xml = scratch.root() / "source" / "Annotations";
    fs::path jpg_dir = scratch.root() / "dest" / "JPEGImages";
    fs::path xml_dir = scratch.root() / "dest" / "Annotations";
    engine::Source_dataset source{source_jpg.string(), source_xml.string()};

    Datasets() {
        for (const fs::path* directory : {&source_jpg, &source_xml, &jpg_dir, &xml_dir}) {
            fs::create_directories(*directory);
        }
    }

    // The source pairs s and t, their images "image s" and "image t".
    void write_two_pairs() const {
        write_file(source_jpg / "s.jpg", "image s");
        write_file(source_xml / "s.xml", "<s/>");
        write_file(source_jpg / "t.jpg", "image t");
        write_file(source_xml / "t.xml", "<t/>");
    }

    // The source pair of stem, matched to reference at position, planned and checked.
    Matched_pair matched(const Committer& committer, const std::string& stem,
                         const std::string& reference, std::size_t position) const {
        Matched_pair match{
            reference,
            committer.plan((source_jpg / (stem + ".jpg")).string(), stem, reference, position),
            nullptr};
        engine::Buffer buffer(4096);
        const engine::Descriptor image{
            ::open(match.pair.from_jpg_file.c_str(), O_RDONLY | O_CLOEXEC)};
        EXPECT_TRUE(committer.check(match, image.get(), true, buffer));
        return match;
    }
};

// What a staged copy holds: the file at its temporary name, or the file with no name
// that its descriptor holds, reopened through /proc; nothing when there is neither.
std::optional<std::string> staged_copy(const engine::Written_copy& copy, const engine::Place& at) {
    using State = engine::Written_copy::State;
    if (copy.state == State::named && fs::exists(at.path)) {
        return read_file(at.path);
    }
    if (copy.state == State::unnamed && copy.file.held()) {
        return read_file("/proc/self/fd/" + std::to_string(copy.file.get()));
    }
    return std::nullopt;
}

TEST(EngineCommitter, StagedPairIsCommittedAndAnUncommittedOneDiscarded) {
    Datasets d;
    d.write_two_pairs();
    const engine::Destination destination = held_destination(d.jpg_dir, d.xml_dir);
    {
        Committer committer{destination, d.source, 2, false, 0};
        Matched_pair committed = d.matched(committer, "s", "r", 0);
        Matched_pair discarded = d.matched(committer, "t", "q", 1);
        mirror::Input_file image_s{(d.source_jpg / "s.jpg").string()};
        mirror::Input_file image_t{(d.source_jpg / "t.jpg").string()};
        // The image is copied from the file it was hashed from, read from its start
        // wherever it was left, whatever its path leads to by now (the pair's turn
        // confirms that it still leads there).
        char head[3];
        ASSERT_EQ(image_t.read_some(head, sizeof head), sizeof head);
        write_file(d.scratch.root() / "t-new.jpg", "image t, new");
        fs::rename(d.scratch.root() / "t-new.jpg", d.source_jpg / "t.jpg");
        committer.stage(0, committed, 7, image_s);
        committer.stage(1, discarded, 7, image_t);
        ASSERT_EQ(committed.copies, engine::Staged::written);
        ASSERT_EQ(discarded.copies, engine::Staged::written);
        // Staged in the workers' own directories, not beside the final names.
        EXPECT_NE(fs::path{committed.pair.tmp_jpg.path}.parent_path(), d.jpg_dir);
        EXPECT_EQ(staged_copy(discarded.written.xml, discarded.pair.tmp_xml), "<t/>");
        EXPECT_EQ(staged_copy(discarded.written.jpg, discarded.pair.tmp_jpg), "image t");
        // Made with no name where this file system can: nothing is at the temporary names.
        if (discarded.written.xml.state == engine::Written_copy::State::unnamed) {
            EXPECT_FALSE(fs::exists(discarded.pair.tmp_xml.path));
        }

        EXPECT_EQ(committer.commit(committed, true), Committer::Outcome::committed);
        EXPECT_EQ(read_file(d.jpg_dir / "r.jpg"), "image s");
        EXPECT_EQ(read_file(d.xml_dir / "r.xml"), "<s/>");
        committer.discard(discarded);
        EXPECT_FALSE(fs::exists(discarded.pair.tmp_jpg.path));
        EXPECT_FALSE(fs::exists(discarded.pair.tmp_xml.path));
        EXPECT_FALSE(staged_copy(discarded.written.xml, discarded.pair.tmp_xml));
        EXPECT_FALSE(staged_copy(discarded.written.jpg, discarded.pair.tmp_jpg));
        committer.stop_staging();
    }
    // The staging directories and the committed pair's temporary names are gone.
    EXPECT_EQ(listing(d.jpg_dir), std::vector<std::string>{"r.jpg"});
    EXPECT_EQ(listing(d.xml_dir), std::vector<std::string>{"r.xml"});
}

// The marks of the sources that the pair's turn confirms are the ones their copies were
// opened with: an annotation saved anew, or a source that grew once its copy was made
// (which ends where the source ended when it was opened), is read again at the turn,
// while a pair left alone is confirmed. The turn confirms the image and the annotation
// together, the annotation's stat on the second committer's thread or, with none, on
// the caller's; a change to either one is found.
TEST(EngineCommitter, AStagedPairIsConfirmedAgainstTheFilesItWasCopiedFrom) {
    struct Case {
        const char* stem;
        const char* change;  // the file changed after the copy, and how
        bool image;          // the change is the image's
        bool appended;       // added to its end, else written anew
    };
    const Case cases[] = {
        {"s", nullptr, false, false},
        {"t", "<t saved='again'/>", false, false},
        {"u", "image U", true, false},
        {"v", " and more", false, true},
        {"w", " and more", true, true},
    };
    // 0 cores: as many as it takes, so the second committer has a thread; 2: it has none.
    for (const unsigned cores : {0U, 2U}) {
        SCOPED_TRACE("cores " + std::to_string(cores));
        Datasets d;
        for (const Case& c : cases) {
            write_file(d.source_jpg / (std::string{c.stem} + ".jpg"), std::string{"image "} + c.stem);
            write_file(d.source_xml / (std::string{c.stem} + ".xml"), std::string{"<"} + c.stem + "/>");
        }
        const engine::Destination destination = held_destination(d.jpg_dir, d.xml_dir);
        // Past the tick within which what is read counts as changed.
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        Committer committer{destination, d.source, std::size(cases), false, cores};
        std::vector<Matched_pair> matches;
        std::vector<engine::Read_mark> image_reads;
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            Matched_pair& match = matches.emplace_back(
                d.matched(committer, cases[k].stem, std::string{"r"} + cases[k].stem, k));
            const timespec began = engine::read_begins();
            mirror::Input_file image{match.pair.from_jpg_file};
            image_reads.push_back(engine::Read_mark{engine::stamp_of(image.status()), began});
            committer.stage(static_cast<unsigned>(k), match, 7, image);
            ASSERT_EQ(match.copies, engine::Staged::written);
            ASSERT_TRUE(match.annotation_read);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        for (const Case& c : cases) {
            if (c.change == nullptr) {
                continue;
            }
            const fs::path changed = c.image ? d.source_jpg / (std::string{c.stem} + ".jpg")
                                             : d.source_xml / (std::string{c.stem} + ".xml");
            write_file(changed, (c.appended ? read_file(changed) : std::string{}) + c.change);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
        for (std::size_t k = 0; k < std::size(cases); ++k) {
            const Case& c = cases[k];
            Matched_pair& match = matches[k];
            SCOPED_TRACE(c.stem);
            // What was staged is what the sources held when they were opened.
            EXPECT_EQ(staged_copy(match.written.xml, match.pair.tmp_xml),
                      std::string{"<"} + c.stem + "/>");
            EXPECT_EQ(staged_copy(match.written.jpg, match.pair.tmp_jpg),
                      std::string{"image "} + c.stem);
            EXPECT_EQ(engine::still_as_read_at(*match.annotation_read, match.pair.from_xml_file),
                      c.change == nullptr || c.image);
            EXPECT_EQ(committer.sources_as_read(match, image_reads[k]), c.change == nullptr);
        }
        // Confirmed between commits: the pair committed after it is still linked in.
        EXPECT_EQ(committer.commit(matches[0], true), Committer::Outcome::committed);
        EXPECT_EQ(read_file(d.xml_dir / "rs.xml"), "<s/>");
        EXPECT_EQ(read_file(d.jpg_dir / "rs.jpg"), "image s");
        for (std::size_t k = 1; k < std::size(cases); ++k) {
            committer.discard(matches[k]);
        }
        committer.stop_staging();
    }
}

TEST(EngineCommitter, FailedCopyAsksForRoomThenFailsAsTheModuleDoes) {
    Datasets d;
    write_file(d.source_jpg / "s.jpg", "image s");  // its annotation is missing
    write_file(d.source_jpg / "t.jpg", "image t");
    write_file(d.source_xml / "t.xml", "<t/>");
    const engine::Destination destination = held_destination(d.jpg_dir, d.xml_dir);
    const std::string missing = (d.source_xml / "s.xml").string();
    const auto fails_as_module = [&missing](Committer& committer, Matched_pair& match) {
        try {
            static_cast<void>(committer.commit(match, false));
            ADD_FAILURE() << "committed a pair whose annotation is missing";
        } catch (const mirror::Host_error& failure) {
            EXPECT_EQ(failure.type(), "IOError");
            EXPECT_EQ(failure.error_number(), ENOENT);
            EXPECT_EQ(failure.paths(), std::vector<std::string>{missing});
        }
    };
    {
        Committer committer{destination, d.source, 1, false, 0};
        Matched_pair match = d.matched(committer, "s", "r", 0);
        EXPECT_EQ(committer.commit(match, true), Committer::Outcome::needs_room);
        EXPECT_TRUE(listing(d.jpg_dir).empty());
        EXPECT_TRUE(listing(d.xml_dir).empty());
        committer.stop_staging();
        fails_as_module(committer, match);
    }
    {
        // Checked, not written: the same failure, and a good pair commits as nothing.
        Committer dry{destination, d.source, 1, true, 0};
        Matched_pair match = d.matched(dry, "s", "r", 0);
        fails_as_module(dry, match);
        Matched_pair good = d.matched(dry, "t", "q", 1);
        EXPECT_EQ(dry.commit(good, false), Committer::Outcome::committed);
    }
    EXPECT_TRUE(listing(d.jpg_dir).empty());
    EXPECT_TRUE(listing(d.xml_dir).empty());
}

}  // namespace
}  // namespace velquist::native
