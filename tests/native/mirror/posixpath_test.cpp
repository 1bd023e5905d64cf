// posixpath and the genericpath tests, each table checked row by row against
// Python 2.7.18's posixpath.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "fixture.hpp"
#include "native/mirror/host_error.hpp"
#include "native/mirror/posixpath.hpp"

namespace {

namespace mirror = velquist::native::mirror;
using Pair = std::pair<std::string, std::string>;

// Dots that open the last component begin no extension, so ".jpg" and "..." stay whole. After them
// the last dot decides: "/a/..b.jpg" skips the two dots and splits before "jpg". A dot in a
// directory's name is not looked at, as "dir.d/name" shows.
TEST(MirrorPosixpath, Splitext) {
    struct Case {
        const char* path;
        Pair root_ext;
    };
    const Case cases[] = {
        {"a.jpg", {"a", ".jpg"}},
        {".jpg", {".jpg", ""}},
        {"..jpg", {"..jpg", ""}},
        {"a.b.jpg", {"a.b", ".jpg"}},
        {"a.", {"a", "."}},
        {"a..", {"a.", "."}},
        {"noext", {"noext", ""}},
        {"dir.d/name", {"dir.d/name", ""}},
        {"a/.b", {"a/.b", ""}},
        {"/a/..b.jpg", {"/a/..b", ".jpg"}},
        {"x/...jpg.", {"x/...jpg", "."}},
        {"a/b.c/", {"a/b.c/", ""}},
        {"...", {"...", ""}},
        {".", {".", ""}},
        {"", {"", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::splitext(c.path), c.root_ext) << c.path;
    }
}

// A slash goes in only where a is not empty and does not end in one; slashes already there are not
// merged. An absolute b drops a altogether, and an empty b still leaves the slash: "a" and "" give
// "a/".
TEST(MirrorPosixpath, Join) {
    struct Case {
        const char* a;
        const char* b;
        const char* joined;
    };
    const Case cases[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"a//", "b", "a//b"},
        {"", "b", "b"},    {"a", "/b", "/b"},  {"/x", "/", "/"},
        {"a", "", "a/"},   {"", "", ""},       {"//", "b", "//b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::join(c.a, c.b), c.joined) << c.a << " + " << c.b;
    }
}

// The cut falls after the last slash, and the head then loses its trailing slashes unless it is
// nothing but slashes. So "a//b//" has an empty tail and the head "a//b", its inner pair kept,
// while "//a" keeps "//".
TEST(MirrorPosixpath, SplitBasenameDirname) {
    struct Case {
        const char* path;
        Pair head_tail;
    };
    const Case cases[] = {
        {"a/b", {"a", "b"}},  {"a//b", {"a", "b"}},     {"/a", {"/", "a"}},
        {"//a", {"//", "a"}}, {"///a", {"///", "a"}},   {"a/", {"a", ""}},
        {"a", {"", "a"}},     {"", {"", ""}},           {"/", {"/", ""}},
        {"//", {"//", ""}},   {"a//b//", {"a//b", ""}}, {"/a/b/", {"/a/b", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::split(c.path), c.head_tail) << c.path;
        EXPECT_EQ(mirror::dirname(c.path), c.head_tail.first) << c.path;
        EXPECT_EQ(mirror::basename(c.path), c.head_tail.second) << c.path;
    }
}

// Works on the text alone, so no row needs a file. Exactly two leading slashes are kept, while
// three collapse to one. A ".." with nothing left to cancel is dropped below the root but kept in
// a relative path: "a/b/../../.." uses two on "b" and "a", and the third remains.
TEST(MirrorPosixpath, Normpath) {
    struct Case {
        const char* path;
        const char* normal;
    };
    const Case cases[] = {
        {"", "."},
        {".", "."},
        {"./", "."},
        {"/", "/"},
        {"//", "//"},
        {"///", "/"},
        {"//a//b", "//a/b"},
        {"///a/b", "/a/b"},
        {"//..", "//"},
        {"a//b/./c/", "a/b/c"},
        {"a/./b", "a/b"},
        {"a/../b", "b"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a", "../a"},
        {"a/b/../../..", ".."},
        {"../../x/../y", "../../y"},
        {"/..", "/"},
        {"/../a", "/a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::normpath(c.path), c.normal) << c.path;
    }
}

using velquist::native::mirror_test::Scratch_directory;
using velquist::native::mirror_test::Working_directory;
using velquist::native::mirror_test::write_file;

using MirrorPosixpathFiles = Scratch_directory;

TEST_F(MirrorPosixpathFiles, AbspathJoinsTheWorkingDirectory) {
    make_dir("d");
    // Leaves "d" when the test body ends, before TearDown removes the tree.
    const Working_directory in_d(at("d"));
    const std::string d = at("d");
    EXPECT_EQ(mirror::abspath("x/../y"), d + "/y");
    EXPECT_EQ(mirror::abspath(""), d);
    EXPECT_EQ(mirror::abspath(".."), root_);
    EXPECT_EQ(mirror::abspath("/a/./b/../c"), "/a/c");
    EXPECT_EQ(mirror::abspath("//a"), "//a");
}

TEST_F(MirrorPosixpathFiles, AbspathOfARemovedWorkingDirectoryIsGetcwdsOSError) {
    make_dir("gone");
    // The directory has to exist for the chdir, so it is removed only afterwards. The process then
    // stands in a directory without a path, and asking for its name fails with ENOENT.
    const Working_directory in_gone(at("gone"));
    ASSERT_EQ(::rmdir(at("gone").c_str()), 0);
    try {
        mirror::abspath("x");
        // Does not end the test, so the absolute path below is still checked.
        ADD_FAILURE() << "abspath succeeded without a working directory";
    } catch (const mirror::Host_error& error) {
        EXPECT_EQ(error.last_line(), "OSError: [Errno 2] No such file or directory");
    }
    // An absolute path needs no working directory.
    EXPECT_EQ(mirror::abspath("/a/b/.."), "/a");
}

class MirrorRealpath : public Scratch_directory {
protected:
    void SetUp() override {
        // Without a root_, at("d") would be "/d" and the links would be made in the root
        // directory.
        ASSERT_NO_FATAL_FAILURE(Scratch_directory::SetUp());
        make_dir("d");
        make_dir("d/e");
        write_file(at("d/f"), "");
        // A link stores its target as plain text, so it may be made before its target or without
        // one. A relative target counts from the directory that holds the link: "d/sub" goes by
        // "../rel" to "rel" and so to "d", and "d/e/back" goes by "deep" to the very directory it
        // lies in.
        make_link("d", "rel");
        make_link(at("d"), "abs");
        make_link("..", "d/parent");
        make_link("loop2", "loop1");
        make_link("loop1", "loop2");
        make_link("self", "self");
        make_link("missing", "dangling");
        make_link("rel/f", "chain");
        make_link("../rel", "d/sub");
        make_link("d/e", "deep");
        make_link("../../deep", "d/e/back");
        make_link("selfdir/z", "selfdir");
        make_link("selfdir/z/..", "selfup");
    }
};

// Each path is resolved both as given below the scratch directory and relative to
// it; the expected result is below the scratch directory ("" is the directory itself).
TEST_F(MirrorRealpath, FollowsLinksAndLeavesLoopsAsPython2) {
    struct Case {
        const char* path;
        const char* resolved;
    };
    // An unresolved loop is left as text and normalized at the end. For "selfup", "selfdir" stops
    // at "selfdir/z", the rest "z/.." is appended, and "selfdir/z/z/.." comes out as "selfdir/z".
    const Case cases[] = {
        {"rel", "d"},
        {"rel/f", "d/f"},
        {"abs/f", "d/f"},
        {"chain", "d/f"},
        {"d/sub/f", "d/f"},
        {"d/parent/d/f", "d/f"},
        // The link is resolved before ".." climbs out of it.
        {"deep/..", "d"},
        {"deep/../f", "d/f"},
        {"rel/../d/f", "d/f"},
        // A link met again is taken from the resolved ones.
        {"d/e/back/back/back", "d/e"},
        {"d/e/back/back/../f", "d/f"},
        // Loops stay as they are, with the rest of the path appended.
        {"loop1", "loop1"},
        {"loop1/x", "loop1/x"},
        {"self/x", "self/x"},
        {"loop1/../d", "d"},
        // A link through itself stops with the rest of its own target, then the caller's.
        {"selfdir", "selfdir/z"},
        {"selfdir/w", "selfdir/z/w"},
        {"selfup", "selfdir/z"},
        {"dangling", "missing"},
        {"dangling/x", "missing/x"},
        {"missing/../d", "d"},
        {"rel/.", "d"},
        {"./rel/", "d"},
        {".", ""},
        {"", ""},
    };
    const Working_directory in_root(root_);
    for (const Case& c : cases) {
        // at("") would end in a slash, which a resolved path does not.
        const std::string expected = *c.resolved ? at(c.resolved) : root_;
        EXPECT_EQ(mirror::realpath(mirror::join(root_, c.path)), expected) << c.path;
        EXPECT_EQ(mirror::realpath(c.path), expected) << c.path << " (relative)";
    }
    // root_ is absolute, so this path starts with two slashes. Unlike abspath, realpath gives back
    // one.
    EXPECT_EQ(mirror::realpath("/" + root_ + "/rel"), at("d"));
    // The parent can be taken from the text because SetUp resolved root_, which therefore holds no
    // link.
    EXPECT_EQ(mirror::realpath(".."), mirror::dirname(root_));
}

// From two levels down, a relative path climbs with two leading ".." before any
// link is met, then resolves as from the scratch directory.
TEST_F(MirrorRealpath, ClimbsOutOfANestedWorkingDirectory) {
    struct Case {
        const char* path;
        const char* resolved;
    };
    const Case cases[] = {
        {"../..", ""},
        {"../../", ""},
        {"../../d/f", "d/f"},
        {"../../rel/f", "d/f"},
        {"../../deep/..", "d"},
        // A link whose own target climbs twice, taken from a path that climbed twice.
        {"../../d/e/back", "d/e"},
        {"../.././d/../rel", "d"},
    };
    // Both "d" and "d/e" are real directories, so two ".." lead exactly to root_.
    const Working_directory in_nested(at("d/e"));
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::realpath(c.path), *c.resolved ? at(c.resolved) : root_) << c.path;
    }
    EXPECT_EQ(mirror::realpath("../../.."), mirror::dirname(root_));
    // Climbs above the scratch directory and comes back in by its name, which mkdtemp chose, then
    // follows "chain" to "rel/f" and "rel" to "d".
    EXPECT_EQ(mirror::realpath("../../../" + mirror::basename(root_) + "/chain"), at("d/f"));
}

TEST_F(MirrorRealpath, GenericpathTests) {
    struct Case {
        const char* path;
        bool exists, lexists, isdir, islink;
    };
    // exists and isdir follow links, lexists and islink look at the link itself. A loop or a path
    // below a file counts as absent and throws nothing. The trailing slash of "rel/" makes even
    // lstat follow the link, so that row is a directory and no link.
    const Case cases[] = {
        {"d", true, true, true, false},          {"d/f", true, true, false, false},
        {"rel", true, true, true, true},         {"chain", true, true, false, true},
        {"dangling", false, true, false, true},  {"loop1", false, true, false, true},
        {"missing", false, false, false, false}, {"d/f/x", false, false, false, false},
        {"rel/", true, true, true, false},
    };
    for (const Case& c : cases) {
        const std::string path = at(c.path);
        EXPECT_EQ(mirror::exists(path), c.exists) << c.path;
        EXPECT_EQ(mirror::lexists(path), c.lexists) << c.path;
        EXPECT_EQ(mirror::isdir(path), c.isdir) << c.path;
        EXPECT_EQ(mirror::islink(path), c.islink) << c.path;
        // Hence "rel" is refused as a real directory and "rel/" is accepted.
        EXPECT_EQ(mirror::is_real_directory(path), c.isdir && !c.islink) << c.path;
    }
}

}  // namespace
