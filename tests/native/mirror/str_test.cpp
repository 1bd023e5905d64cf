// The string mirrors and the exception texts, against what Python 2.7.18 prints.
#include "native/mirror/host_error.hpp"
#include "native/mirror/str.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

namespace mirror = velquist::native::mirror;
using mirror::Host_error;

// Single quotes are the default, and double quotes are used only when the bytes hold a single
// quote and no double one. With both present the outer quotes stay single and each inner single
// quote gains a backslash, as in the sixth case.
TEST(MirrorRepr, QuotesAndEscapesAsPython2) {
    struct Case {
        std::string bytes;
        std::string repr;
    };
    // Control bytes and those from 0x7f up become two-digit \x escapes, except tab, newline and
    // carriage return, which have short ones. The length 6 is given because those bytes start with
    // a NUL, where a plain C string would end. Escaping goes byte by byte, so the two UTF-8 bytes
    // of one accented letter give two escapes.
    const Case cases[] = {
        {"plain", "'plain'"},
        {"", "''"},
        {" ~", "' ~'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"'", "\"'\""},
        {"\"", "'\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {std::string("\x00\x01\x1f\x7f\x80\xff", 6), "'\\x00\\x01\\x1f\\x7f\\x80\\xff'"},
        {"caf\xc3\xa9", "'caf\\xc3\\xa9'"},
    };
    for (const Case& c : cases) {
        // The expected text is the label because it is printable even where the raw bytes are not.
        EXPECT_EQ(mirror::str_repr(c.bytes), c.repr) << c.repr;
    }
}

TEST(MirrorHostError, LastLineAndEnvironmentErrorTexts) {
    struct Case {
        Host_error error;
        std::string last_line;
        // The errno behind the error, or 0 for one built from a type name and a message alone.
        int error_number;
    };
    // An empty path still counts as a path and prints as '', while an omitted one drops the colon
    // and the quotes too. Paths are quoted by the repr rules, hence the double quotes around it's.
    const Case cases[] = {
        {mirror::environment_error("IOError", ENOENT, "src/Annotations/a.xml"),
         "IOError: [Errno 2] No such file or directory: 'src/Annotations/a.xml'", ENOENT},
        {mirror::environment_error("IOError", ENOENT, "it's"),
         "IOError: [Errno 2] No such file or directory: \"it's\"", ENOENT},
        {mirror::environment_error("OSError", ENOTDIR, "dest/JPEGImages"),
         "OSError: [Errno 20] Not a directory: 'dest/JPEGImages'", ENOTDIR},
        {mirror::environment_error("OSError", ENOENT, ""),
         "OSError: [Errno 2] No such file or directory: ''", ENOENT},
        {mirror::environment_error("OSError", ENOENT),
         "OSError: [Errno 2] No such file or directory", ENOENT},
        {mirror::environment_error("IOError", ENOSPC),
         "IOError: [Errno 28] No space left on device", ENOSPC},
        {mirror::environment_error("IOError", 200, "x"),
         "IOError: [Errno 200] Unknown error 200: 'x'", 200},
        {Host_error("shutil.Error", "`a` and `a` are the same file"),
         "shutil.Error: `a` and `a` are the same file", 0},
        // An exception whose str() is empty ends the traceback with its name alone.
        {Host_error("ValueError", ""), "ValueError", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.last_line(), c.last_line);
        EXPECT_EQ(c.error.error_number(), c.error_number) << c.last_line;
    }
}

// A doubled brace gives one literal brace and uses up no argument: in "{{}}{}" the first four
// characters become "{}" and only the last pair takes "a". Surplus arguments are ignored.
TEST(MirrorFormat, AutomaticFieldsAndDoubledBraces) {
    EXPECT_EQ(mirror::format("{}/{} {}", {"1", "2", "x"}), "1/2 x");
    EXPECT_EQ(mirror::format("{{}}{}", {"a"}), "{}a");
    EXPECT_EQ(mirror::format("a{{b}}c{}", {"3"}), "a{b}c3");
    EXPECT_EQ(mirror::format("no fields", {"ignored"}), "no fields");
    EXPECT_EQ(mirror::format(".velquist-{}-{}{}.tmp", {"4242", "0", ".xml"}),
              ".velquist-4242-0.xml.tmp");
}

TEST(MirrorFormat, MalformedPatternsFailAsPython2) {
    struct Case {
        const char* pattern;
        std::string last_line;
    };
    // Each pattern gets the single argument "x", so "{}{}" fills its first field and fails at the
    // second, which needs index 1 of a tuple of one.
    const Case cases[] = {
        {"}", "ValueError: Single '}' encountered in format string"},
        {"a}b", "ValueError: Single '}' encountered in format string"},
        {"{", "ValueError: Single '{' encountered in format string"},
        {"{}{}", "IndexError: tuple index out of range"},
    };
    for (const Case& c : cases) {
        try {
            mirror::format(c.pattern, {"x"});
            // Reached only when format returned, so a malformed pattern that is accepted cannot
            // pass unnoticed.
            ADD_FAILURE() << c.pattern << " formatted";
        } catch (const Host_error& error) {
            EXPECT_EQ(error.last_line(), c.last_line) << c.pattern;
        }
    }
    // Python accepts an explicit index; here it must throw std::invalid_argument instead.
    EXPECT_THROW(mirror::format("{0}", {"x"}), std::invalid_argument);
}

TEST(MirrorStr, IntegersAndSuffixes) {
    EXPECT_EQ(mirror::str(0), "0");
    EXPECT_EQ(mirror::str(-17), "-17");
    EXPECT_EQ(mirror::str(9223372036854775807LL), "9223372036854775807");

    struct Case {
        const char* s;
        const char* suffix;
        bool ends;
    };
    // The comparison is case-sensitive and looks at the very end, so a trailing dot defeats it. A
    // suffix may be the whole string, even an empty one, but not longer than the string.
    const Case cases[] = {
        {"a.jpg", ".jpg", true},   {".jpg", ".jpg", true},    {"a.JPG", ".jpg", false},
        {"jpg", ".jpg", false},    {"a.jpg.", ".jpg", false}, {"", "", true},
        {"a.jpeg", ".jpg", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::endswith(c.s, c.suffix), c.ends) << c.s << " " << c.suffix;
    }
}

}  // namespace
