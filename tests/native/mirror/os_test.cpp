// The os mirrors on a scratch directory, their failures as Python 2.7.18 reports them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "native/mirror/os.hpp"
#include "native/mirror/posixpath.hpp"

namespace {

namespace mirror = velquist::native::mirror;

using velquist::native::mirror_test::failure_of;
using velquist::native::mirror_test::write_file;

class MirrorOs : public velquist::native::mirror_test::In_scratch_directory {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(In_scratch_directory::SetUp());
        ASSERT_EQ(::mkdir("have", 0755), 0);
        ASSERT_NO_FATAL_FAILURE(write_file("file", ""));
    }
};

TEST_F(MirrorOs, ListdirGivesEveryEntryButDotAndDotDot) {
    for (const char* name : {"have/b.jpg", "have/.hidden", "have/a.xml", "have/...", "have/..x"}) {
        ASSERT_NO_FATAL_FAILURE(write_file(name, ""));
    }
    ASSERT_EQ(::mkdir("have/sub", 0755), 0);
    ASSERT_EQ(::symlink("missing", "have/dangling"), 0);

    const mirror::Names listed = mirror::listdir("have");
    std::vector<std::string> names;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        names.emplace_back(listed[i]);
        // Each name keeps the type readdir gave with it, where the file system gives one.
        const unsigned char type = listed.type(i);
        if (type != DT_UNKNOWN) {
            const unsigned char expected_type =
                names.back() == "sub" ? DT_DIR : names.back() == "dangling" ? DT_LNK : DT_REG;
            EXPECT_EQ(type, expected_type) << names.back();
        }
    }
    // The order is readdir's, which the engine keeps; only the set is compared here.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected = {"...",   "..x",      ".hidden", "a.xml",
                                               "b.jpg", "dangling", "sub"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(mirror::listdir("have/sub").empty());
}

TEST_F(MirrorOs, Failures) {
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string last_line;
    };
    const Case cases[] = {
        {"listdir missing", [] { mirror::listdir("missing"); },
         "OSError: [Errno 2] No such file or directory: 'missing'"},
        {"listdir file", [] { mirror::listdir("file"); },
         "OSError: [Errno 20] Not a directory: 'file'"},
        {"listdir empty", [] { mirror::listdir(""); },
         "OSError: [Errno 2] No such file or directory: ''"},
        // 2.7's rename names neither path.
        {"rename missing", [] { mirror::rename("missing", "x"); },
         "OSError: [Errno 2] No such file or directory"},
        {"rename dir onto file", [] { mirror::rename("have", "file"); },
         "OSError: [Errno 20] Not a directory"},
        {"remove missing", [] { mirror::remove("missing"); },
         "OSError: [Errno 2] No such file or directory: 'missing'"},
        {"remove directory", [] { mirror::remove("have"); },
         "OSError: [Errno 21] Is a directory: 'have'"},
        {"stat missing", [] { mirror::stat("missing"); },
         "OSError: [Errno 2] No such file or directory: 'missing'"},
        {"stat below a file", [] { mirror::stat("file/x"); },
         "OSError: [Errno 20] Not a directory: 'file/x'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of(c.call), c.last_line) << c.what;
    }
}

TEST_F(MirrorOs, RenameReplacesAndRemoveUnlinks) {
    ASSERT_EQ(::symlink("file", "link"), 0);
    mirror::rename("file", "have/moved");
    EXPECT_FALSE(mirror::lexists("file"));
    EXPECT_TRUE(mirror::exists("have/moved"));
    // remove takes the link away, not what it points to.
    ASSERT_EQ(::symlink("have/moved", "link2"), 0);
    mirror::remove("link2");
    EXPECT_FALSE(mirror::lexists("link2"));
    EXPECT_TRUE(mirror::exists("have/moved"));
    EXPECT_TRUE(S_ISREG(mirror::stat("have/moved").st_mode));
}

TEST_F(MirrorOs, Makedirs) {
    ASSERT_EQ(::symlink("missing", "dangling"), 0);
    ASSERT_EQ(::symlink("loop", "loop"), 0);
    struct Case {
        const char* path;
        std::string last_line;  // "" when makedirs succeeds
        bool isdir_after;
    };
    // In order: a row may rely on what an earlier one made.
    const Case cases[] = {
        {"have/x/y", "", true},
        {"have/x/y", "OSError: [Errno 17] File exists: 'have/x/y'", true},
        {"have", "OSError: [Errno 17] File exists: 'have'", true},
        {"have/.", "OSError: [Errno 17] File exists: 'have/.'", true},
        {"file/x", "OSError: [Errno 20] Not a directory: 'file/x'", false},
        // The parent's error, with the parent's path.
        {"file/x/y", "OSError: [Errno 20] Not a directory: 'file/x'", false},
        {"new/a/", "", true},
        // "dot/b/." exists once "dot/b" is made, and is not made again.
        {"dot/b/.", "", true},
        {"", "OSError: [Errno 2] No such file or directory: ''", false},
        // The parent does not exist by stat, but mkdir finds it there: that EEXIST is
        // tolerated, and the leaf's own mkdir fails.
        {"dangling/x", "OSError: [Errno 2] No such file or directory: 'dangling/x'", false},
        {"dangling/x/y", "OSError: [Errno 2] No such file or directory: 'dangling/x'", false},
        {"loop/x", "OSError: [Errno 40] Too many levels of symbolic links: 'loop/x'", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_of([&] { mirror::makedirs(c.path); }), c.last_line) << c.path;
        EXPECT_EQ(mirror::isdir(c.path), c.isdir_after) << c.path;
    }
}

TEST_F(MirrorOs, MakedirsCreatesWithMode0777UnderTheUmask) {
    const mode_t previous = ::umask(027);
    mirror::makedirs("m/n");
    ::umask(previous);
    EXPECT_EQ(mirror::stat("m").st_mode & 07777, 0750U);
    EXPECT_EQ(mirror::stat("m/n").st_mode & 07777, 0750U);
}

}  // namespace
