#include <gtest/gtest.h>

#include "base/text.hpp"

namespace lumbro {
namespace {

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"  demo \n", "demo"},
        {"\t\r\n", ""},
        {"", ""},
        {"a b", "a b"},
        {"\u00a0\u3000x\u2003\u0085", "x"},   // no-break, ideographic, em space, next line
        {"\u200bx", "\u200bx"},                // zero-width space is not white space
        {"é ", "é"},
    };
    for (auto c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(is_valid_utf8("plain é 😀"));
    for (std::string_view bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
        EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace lumbro
