// The names velquist makes in DEST: what it makes it recognises, for any token, and a
// name that differs from the grammar anywhere (the token's length or case, a missing
// number, another suffix, a name of the other kind) is the user's.
#include <gtest/gtest.h>

#include <string>

#include "native/engine/destination/own_names.hpp"

namespace velquist::native {
namespace {

namespace own_names = engine::own_names;

TEST(EngineOwnNames, WhatIsMadeIsRecognisedAndNothingElse) {
    const std::string token = own_names::new_run_token();
    ASSERT_EQ(token.size(), 16U);
    EXPECT_NE(token, own_names::new_run_token());
    EXPECT_EQ(own_names::final_name("cat", ".jpg"), "cat.jpg");
    EXPECT_EQ(own_names::temporary("0123456789abcdef", 42, ".xml"),
              ".velquist-0123456789abcdef-42.xml.tmp");
    EXPECT_EQ(own_names::staging_directory("0123456789abcdef", 3, ".jpg"),
              ".velquist-0123456789abcdef-worker3.jpg.tmp");
    EXPECT_TRUE(own_names::is_temporary(own_names::temporary(token, 7, ".jpg"), ".jpg"));
    EXPECT_TRUE(
        own_names::is_staging_directory(own_names::staging_directory(token, 12, ".xml"), ".xml"));

    struct Case {
        const char* name;
        bool temporary_jpg;
        bool staging_jpg;
    };
    const Case cases[] = {
        {".velquist-0123456789abcdef-0.jpg.tmp", true, false},
        {".velquist-0123456789abcdef-worker0.jpg.tmp", false, true},
        {".velquist-0123456789abcdef-0.xml.tmp", false, false},
        {".velquist-0123456789abcdef-worker0.xml.tmp", false, false},
        {".velquist-0123456789ABCDEF-0.jpg.tmp", false, false},
        {".velquist-0123456789abcde-0.jpg.tmp", false, false},
        {".velquist-0123456789abcdef0-0.jpg.tmp", false, false},
        {".velquist-0123456789abcdef-.jpg.tmp", false, false},
        {".velquist-0123456789abcdef-worker.jpg.tmp", false, false},
        {".velquist-0123456789abcdef-1x.jpg.tmp", false, false},
        {".velquist-0123456789abcdef-1.jpg", false, false},
        {"velquist-0123456789abcdef-1.jpg.tmp", false, false},
        {"0123456789abcdef.jpg", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(own_names::is_temporary(c.name, ".jpg"), c.temporary_jpg) << c.name;
        EXPECT_EQ(own_names::is_staging_directory(c.name, ".jpg"), c.staging_jpg) << c.name;
    }
}

}  // namespace
}  // namespace velquist::native
