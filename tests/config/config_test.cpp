/*
 * Checks the configuration's text form in both directions, without touching a file. render_config
 * must give one exact layout with three keys in fixed order, and parse_config must read that
 * layout back into an equal Config. Parsing is strict about JSON and about the type of the known
 * keys, but ignores unknown ones.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"

namespace lumbro::config {
namespace {

TEST(ConfigText, RendersEveryKeyInOrderWithoutFinalLineBreak) {
    // The quote, the line break and the byte 0x01 need JSON escapes, while é stays as plain UTF-8.
    Config c{"https://r.example", "lmb_\"q\"\n\x01é", std::nullopt};
    EXPECT_EQ(render_config(c),
              "{\n  \"server\": \"https://r.example\",\n  \"token\": \"lmb_\\\"q\\\"\\n\\u0001é\",\n"
              "  \"tunnel_id\": null\n}");
    EXPECT_EQ(render_config(Config{}),
              "{\n  \"server\": null,\n  \"token\": null,\n  \"tunnel_id\": null\n}");
}

TEST(ConfigText, ReadsBackWhatItWrites) {
    Config c{"s", "t\u2028\\", "demo"};
    EXPECT_EQ(parse_config(render_config(c)), c);
}

TEST(ConfigText, AcceptsOnlyTheConfigShape) {
    struct Case {
        const char* name;
        std::string_view text;
        // nullopt means the whole text is refused. That differs from a Config with three unset
        // fields, which "{}" and null values give.
        std::optional<Config> parsed;
    } cases[] = {
        {"empty object", "{}", Config{}},
        {"nulls", R"({"server":null,"token":null})", Config{}},
        {"extra keys of any kind", R"({"x":[1,{"y":2}],"token":"t","x":true})", Config{std::nullopt, "t", std::nullopt}},
        {"surrounding white space", " \n{\"tunnel_id\":\"a\"}\n ", Config{std::nullopt, std::nullopt, "a"}},
        {"escapes", R"({"server":"a\/b\u00e9\ud83d\ude00"})", Config{"a/b\u00e9\U0001F600", std::nullopt, std::nullopt}},
        {"extra key with a huge number", R"({"x":1e400,"token":"t"})", Config{std::nullopt, "t", std::nullopt}},
        {"lone surrogate", R"({"token":"\ud800"})", std::nullopt},
        {"comment", "{} // note", std::nullopt},
        {"trailing comma", R"({"token":"t",})", std::nullopt},
        {"not json", "server=x", std::nullopt},
        {"empty text", "", std::nullopt},
        {"array", R"(["a","b","c"])", std::nullopt},
        {"key twice", R"({"server":"a","server":"b"})", std::nullopt},
        {"number value", R"({"token":5})", std::nullopt},
        {"object value", R"({"server":{}})", std::nullopt},
        {"text after the object", R"({} x)", std::nullopt},
        {"second object", R"({}{})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_config(c.text), c.parsed) << c.name;
}

}  // namespace
}  // namespace lumbro::config
