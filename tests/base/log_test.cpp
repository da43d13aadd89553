/*
 * Covers the log from filter to output: which target and level pairs a filter value lets through,
 * how one line is formatted, and in what order batched and direct lines reach stdout. The first
 * two tests work on returned values alone. The last sets up the logger through init() and captures
 * stdout, so its steps depend on their order.
 */
#include <regex>

#include <gtest/gtest.h>

#include "base/log.hpp"

namespace lumbro::log {
namespace {

using Target = std::string_view;

TEST(LogFilter, FromEnvironment) {
    struct Case {
        const char* name;
        // Unset and empty differ: no value means the default filter, an empty one turns everything
        // off.
        std::optional<std::string> value;
        std::vector<std::pair<Target, Level>> on, off;
    };
    // For "lumbro::tunnel" both pieces of the longest-target row match and the longer one decides,
    // while "lumbro::doctor" matches "lumbro" alone and is off. One bad piece discards the whole
    // value, so "other=info" has no effect beside "lumbro=loud".
    Case cases[] = {
        {"unset: lumbro at info", std::nullopt,
         {{"lumbro::tunnel", Level::info}, {"lumbro::tunnel", Level::warn}},
         {{"lumbro::tunnel", Level::debug}, {"hyper", Level::warn}}},
        {"empty: silence", "", {}, {{"lumbro::tunnel", Level::warn}, {"x", Level::error}}},
        {"debug for lumbro", "lumbro=debug", {{"lumbro::tunnel", Level::debug}},
         {{"lumbro::tunnel", Level::trace}, {"other", Level::error}}},
        {"bare level covers libraries", "warn", {{"other", Level::warn}}, {{"lumbro", Level::info}}},
        {"longest target wins", "lumbro=off,lumbro::tunnel=info",
         {{"lumbro::tunnel", Level::info}}, {{"lumbro::doctor", Level::error}}},
        {"empty pieces dropped", ",lumbro=warn,,", {{"lumbro", Level::warn}}, {{"lumbro", Level::info}}},
        {"one bad piece: default", "lumbro=loud,other=info", {{"lumbro", Level::info}},
         {{"other", Level::info}, {"lumbro", Level::debug}}},
        {"not unicode: default", std::string("lumbro=debug\xff"), {{"lumbro", Level::info}},
         {{"lumbro", Level::debug}}},
    };
    for (const auto& c : cases) {
        auto filter = filter_from_env(c.value);
        for (auto [target, level] : c.on) EXPECT_TRUE(filter.enabled(target, level)) << c.name << " " << target;
        for (auto [target, level] : c.off) EXPECT_FALSE(filter.enabled(target, level)) << c.name << " " << target;
    }
}

TEST(LogLine, TimestampLevelTargetMessageFields) {
    auto line = format_line(Level::warn, "lumbro::tunnel", "session ended, will reconnect",
                            {{"error", "tcp connect"}}, false);
    // The level is right-aligned to five columns, hence two spaces before WARN. The whole line
    // must match, including its newline.
    std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN lumbro::tunnel: session ended, will reconnect error=tcp connect\n)");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;

    auto info = format_line(Level::info, "lumbro::tunnel", "connecting ws://x", {}, false);
    EXPECT_NE(info.find("Z  INFO lumbro::tunnel: connecting ws://x\n"), std::string::npos) << info;

    auto coloured = format_line(Level::warn, "lumbro::tunnel", "m", {}, true);
    // The padding space lies inside the colour codes.
    EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
}

// Batched lines keep their order with every other line, and none is lost by flush().
TEST(LogBatch, HeldLinesGoOutInOrder) {
    // The default filter lets lumbro through at info, so the debug line below must vanish.
    init(filter_from_env(std::nullopt), false);
    ::testing::internal::CaptureStdout();
    write_batched(Level::info, "lumbro::relay", "first");
    write_batched(Level::info, "lumbro::relay", "second");
    // A direct write must first push out the two held lines, or it would overtake them.
    write(Level::warn, "lumbro::relay", "third");
    write_batched(Level::info, "lumbro::relay", "fourth");
    write_batched(Level::debug, "lumbro::relay", "filtered");
    flush();
    // Enough lines to pass the batch size go out without a flush.
    const std::string filler(200, 'x');
    // The division rounds down, so one more line makes the filler text alone exceed the batch
    // size: a size of 1000 would give 6 lines, 1200 bytes.
    for (std::size_t n = 0; n < BATCH_BYTES / filler.size() + 1; ++n) write_batched(Level::info, "lumbro::relay", filler);
    auto out = ::testing::internal::GetCapturedStdout();
    // Target and newline are part of the search, so only a complete message matches.
    auto at = [&](std::string_view what) { return out.find(" lumbro::relay: " + std::string(what) + "\n"); };
    ASSERT_NE(at("first"), std::string::npos) << out;
    EXPECT_LT(at("first"), at("second"));
    EXPECT_LT(at("second"), at("third"));
    EXPECT_LT(at("third"), at("fourth"));
    // A missing line gives npos, the largest value, which would pass the comparison above.
    EXPECT_NE(at("fourth"), std::string::npos);
    EXPECT_EQ(at("filtered"), std::string::npos);
    EXPECT_NE(at(filler), std::string::npos);
    // Empties what the filler lines left in the batch, after the capture has ended.
    flush();
}

}  // namespace
}  // namespace lumbro::log
