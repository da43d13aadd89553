/*
 * Builds errors by wrapping a root message in contexts and compares the printed report, where the
 * outermost context comes first and the root cause last.
 */
#include <gtest/gtest.h>

#include "base/error.hpp"

namespace lumbro {
namespace {

TEST(ErrorReport, ShowsCausesInTheFormOfTheirCount) {
    struct Case {
        const char* name;
        Error error;
        const char* report;
    };
    // Each context() call goes on top, so the last one given heads the report and the others
    // become causes.
    Error one = Error("No such file or directory (os error 2)").context("reading /x/config.json");
    Error two = Error("connection refused").context("connect 1.2.3.4:80").context("tcp connect");
    Error multi_line = Error("line one\nline two").context("outer");
    Error two_multi = Error("a\nb").context("middle").context("top");
    // A single cause is indented by four spaces without a number. From two causes on they are
    // numbered from 0, and further lines of a cause align under its text, seven columns in.
    Case cases[] = {
        {"no cause", Error("plain"), "plain"},
        {"one cause", one,
         "reading /x/config.json\n\nCaused by:\n    No such file or directory (os error 2)"},
        {"two causes", two,
         "tcp connect\n\nCaused by:\n    0: connect 1.2.3.4:80\n    1: connection refused"},
        {"multi-line single cause", multi_line, "outer\n\nCaused by:\n    line one\n    line two"},
        {"multi-line numbered cause", two_multi,
         "top\n\nCaused by:\n    0: middle\n    1: a\n       b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.name;
}

TEST(ErrorReport, ElevenCausesKeepTheNumberRightAligned) {
    Error e("root");
    // The last layer is the heading, which leaves ten layers as causes 0 to 9 and the root as 10.
    for (int i = 0; i < 11; ++i) e = std::move(e).context("layer");
    auto report = e.report();
    EXPECT_NE(report.find("\n    9: layer\n   10: root"), std::string::npos) << report;
}

}  // namespace
}  // namespace lumbro
