/*
 * Pins down which host version strings version_mismatch_warning accepts for a given built-for
 * major and minor, and the exact text it returns for the others. A false result means a match; a
 * true one is dereferenced to get the message. Host versions are passed as literals, so the
 * running interpreter's own version plays no part.
 */
#include "module/version_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using velquist::version_mismatch_warning;

TEST(VersionCheck, MatchingHostsGiveNoWarning) {
    for (const char* host : {"2.7.18 (default, May  9 2026, 07:29:50) \n[GCC 12.2.0]", "2.7", "2.7.0rc1",
                             // Only the first and third characters are compared.
                             "2x7", "2.71"}) {
        EXPECT_FALSE(version_mismatch_warning(2, 7, host, "velquist")) << host;
    }
}

TEST(VersionCheck, OtherHostsGiveTheWarningText) {
    struct Case {
        const char* host;
        std::string shown;
    };
    // "2.6.9" differs from 2.7 only in the third character and "1.7.0" only in the first, so each
    // comparison is tested alone. Hosts under three characters are shown whole, and "" leaves the
    // message ending in a space.
    for (const Case& c : {Case{"2.6.9 (fake)", "2.6"}, Case{"3.7.1", "3.7"}, Case{"3", "3"},
                          Case{"", ""}, Case{"1.7.0", "1.7"}}) {
        auto warning = version_mismatch_warning(2, 7, c.host, "velquist");
        // ASSERT leaves the test here, before an empty result could be dereferenced below.
        ASSERT_TRUE(warning) << c.host;
        EXPECT_EQ(*warning, "compiletime version 2.7 of module 'velquist' does not match runtime version " +
                                c.shown)
            << c.host;
    }
}

TEST(VersionCheck, BuiltForVersionIsCutToThreeCharacters) {
    // A two-digit minor version is cut as the four-byte buffer cuts it: "2.10" becomes "2.1".
    EXPECT_FALSE(version_mismatch_warning(2, 10, "2.1.3", "m"));
    auto warning = version_mismatch_warning(2, 10, "2.7.18", "m");
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, "compiletime version 2.1 of module 'm' does not match runtime version 2.7");
}

TEST(VersionCheck, LongModuleNameIsCutAtOneHundredCharacters) {
    std::string name(150, 'n');
    // The closing quote and both versions must survive, so the limit applies to the name, not the
    // whole message.
    auto warning = version_mismatch_warning(2, 7, "2.6", name.c_str());
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning, "compiletime version 2.7 of module '" + std::string(100, 'n') +
                            "' does not match runtime version 2.6");
}

}  // namespace
