/*
 * Checks how a command line is split into arguments and how text passes between UTF-16 and UTF-8.
 * Both tests mostly walk tables whose row name is printed on a mismatch, so a failure points at
 * its rule. Malformed text is checked apart from the table, since a replaced character cannot be
 * turned back into its input.
 */
#include <gtest/gtest.h>

#include "base/console.hpp"
#include "base/text.hpp"

namespace lumbro {
namespace {

// The C runtime's rules for a Windows command line, one row per rule.
TEST(SplitCommandLine, FollowsTheRuntimesQuotingRules) {
    // Backslashes count only before a quote: three and a quote give one backslash and a literal
    // quote, two and a quote give one backslash and a quote that opens or closes a group. The
    // program name follows other rules: its closing quote ends it, so "a b"c is two arguments
    // there but would be one later in the line. An empty line still yields one, empty, argument.
    struct Case {
        const char* name;
        std::u16string line;
        std::vector<std::u16string> args;
    } cases[] = {
        {"blanks separate", u"lumbro.exe  http\t3000 ", {u"lumbro.exe", u"http", u"3000"}},
        {"quotes group", uR"(lumbro "a b" c)", {u"lumbro", u"a b", u"c"}},
        {"quotes join with their neighbours", uR"(lumbro a"b c"d)", {u"lumbro", u"ab cd"}},
        {"empty quotes are an empty argument", uR"(lumbro "" x)", {u"lumbro", u"", u"x"}},
        {"escaped quote", uR"(lumbro a\"b)", {u"lumbro", u"a\"b"}},
        {"2n backslashes before a quote", uR"(lumbro "a\\" b)", {u"lumbro", u"a\\", u"b"}},
        {"2n+1 backslashes before a quote", uR"(lumbro a\\\"b)", {u"lumbro", u"a\\\"b"}},
        {"backslashes elsewhere are literal", uR"(lumbro \\host\share\ C:\x)", {u"lumbro", u"\\\\host\\share\\", u"C:\\x"}},
        {"doubled quote inside a group", uR"(lumbro "a""b" c)", {u"lumbro", u"a\"b", u"c"}},
        {"group left open to the end", uR"(lumbro "a b)", {u"lumbro", u"a b"}},
        {"program name in quotes keeps its backslashes", uR"("C:\Program Files\lumbro.exe" x)",
         {u"C:\\Program Files\\lumbro.exe", u"x"}},
        {"program name ends at its closing quote", uR"("a b"c d)", {u"a b", u"c", u"d"}},
        {"no arguments", u"lumbro", {u"lumbro"}},
        {"empty line", u"", {u""}},
        {"beyond ASCII", u"lumbro caf\u00e9 \U0001F600", {u"lumbro", u"caf\u00e9", u"\U0001F600"}},
    };
    for (const auto& c : cases) EXPECT_EQ(console::split_command_line(c.line), c.args) << c.name;
}

TEST(Utf16, ConvertsBothWaysAndReplacesWhatIsNoCharacter) {
    struct Case {
        const char* name;
        std::u16string wide;
        std::string narrow;
    } both_ways[] = {
        {"ASCII", u"lumbro", "lumbro"},
        {"two and three bytes", u"caf\u00e9 \u20ac", "caf\u00e9 \u20ac"},
        {"surrogate pair", u"\U0001F600", "\U0001F600"},
        {"empty", u"", ""},
    };
    for (const auto& c : both_ways) {
        EXPECT_EQ(utf16_to_utf8(c.wide), c.narrow) << c.name;
        EXPECT_EQ(utf8_to_utf16(c.narrow), c.wide) << c.name;
    }
    // A high surrogate with no low one after it is replaced alone; the 'b' that follows must
    // survive.
    EXPECT_EQ(utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\uFFFDb");
    EXPECT_EQ(utf16_to_utf8(std::u16string{char16_t(0xDC00)}), "\uFFFD");
    // The literal is in two pieces because "\xffb" would read the b as a further hex digit.
    EXPECT_EQ(utf8_to_utf16("a\xff" "b"), u"a\uFFFDb");
}

}  // namespace
}  // namespace lumbro
