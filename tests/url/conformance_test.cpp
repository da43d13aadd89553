// The web-platform-tests URL cases: every absolute-URL parser case, the protocol, pathname and
// search setter cases, and the host to ASCII cases. The data lives in data/ beside this file
// (web-platform-tests' url/resources, with its licence).

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "url/url.hpp"

namespace json = boost::json;
using lumbro::url::Url;

namespace {

// LUMBRO_SOURCE_DIR has to come from the build as something a path can be made from. DATA_DIR
// below is built from this constant, so the two must stay in this order: globals in one file are
// initialised from top to bottom.
const std::filesystem::path HERE = std::filesystem::path(LUMBRO_SOURCE_DIR) / "tests/url";
const std::filesystem::path DATA_DIR = HERE / "data";

// Reads in binary so that no newline translation changes the bytes. A file that cannot be opened
// throws, which fails the test that needed it instead of letting it run with no cases.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

json::value load(const char* name) { return json::parse(read_file(DATA_DIR / name)); }

// Cases skipped on purpose, keyed by group and input: where libidn2's processing differs from
// UTS #46 as URLs use it (idna_differences.txt), and where the data contradicts itself
// (data_conflicts.txt). A line is "<group>\t<input as a JSON string>\t<reason>"; '#' starts a
// comment line.
std::set<std::pair<std::string, std::string>> known_differences() {
    // The first half of each pair is the group name passed to skipped(), the second the decoded
    // input. Being a set, it absorbs a line listed twice.
    std::set<std::pair<std::string, std::string>> out;
    // The two texts are joined with nothing between them, so idna_differences.txt must end with a
    // newline; otherwise its last line would fuse with the first line of data_conflicts.txt.
    std::istringstream lines(read_file(HERE / "idna_differences.txt") +
                             read_file(HERE / "data_conflicts.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        auto tab1 = line.find('\t');
        auto tab2 = line.find('\t', tab1 + 1);
        // When there is no tab at all, tab1 + 1 wraps round to 0 and the second search also finds
        // nothing, so checking after both searches is enough. The bad line is reported as a
        // failure and the remaining lines are still read.
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            ADD_FAILURE() << "malformed line in a list of skipped cases: " << line;
            continue;
        }
        // The input field is a full JSON string with its quotes, so an input holding a tab or
        // newline can be written as an escape and still fit on one tab-separated line. Decoding it
        // here gives the same text the tests read from their data.
        auto input = json::parse(line.substr(tab1 + 1, tab2 - tab1 - 1)).as_string();
        out.emplace(line.substr(0, tab1), std::string(input));
    }
    return out;
}

// The WHATWG URL object's getters, derived from our accessors.
std::map<std::string, std::string> getters(const Url& url) {
    // An absent port becomes an empty string, which also decides whether "host" below gets a
    // colon: host "h" with port 8080 gives "h:8080", without one just "h".
    std::string port = url.port() ? std::to_string(*url.port()) : "";
    std::string host = url.host();
    auto query = url.query().value_or("");
    auto fragment = url.fragment().value_or("");
    return {
        {"href", url.href()},
        {"protocol", std::string(url.scheme()) + ":"},
        {"username", std::string(url.username())},
        {"password", std::string(url.password())},
        {"host", port.empty() ? host : host + ":" + port},
        {"hostname", host},
        {"port", port},
        {"pathname", url.path()},
        {"search", query.empty() ? "" : "?" + std::string(query)},
        {"hash", fragment.empty() ? "" : "#" + std::string(fragment)},
    };
}

std::string quoted(const json::value& v) { return json::serialize(v); }

// Counts the outcome of each case that was not filtered out. The tests raise their own failures
// through the EXPECT macros; the numbers serve the printed summary and the final check that
// something passed.
struct Tally {
    int passed = 0, failed = 0, skipped = 0;
    void report(const char* what) const {
        std::cout << "[ conformance ] " << what << ": " << passed << " passed, " << failed
                  << " failed, " << skipped << " skipped (listed)\n";
    }
};

// GoogleTest builds a new fixture for each test, so the skip lists are read again every time and
// no state passes between tests.
class UrlConformance : public ::testing::Test {
protected:
    void SetUp() override { differences_ = known_differences(); }
    bool skipped(const std::string& group, const std::string& input) const {
        return differences_.contains({group, input});
    }
    std::set<std::pair<std::string, std::string>> differences_;
};

TEST_F(UrlConformance, ParserCasesWithoutBase) {
    Tally tally;
    auto data = load("urltestdata.json");
    for (const auto& item : data.as_array()) {
        // The data arrays mix plain strings, used as remarks, with the case objects. Such entries
        // are passed over without being counted.
        if (!item.is_object()) continue;
        const auto& c = item.as_object();
        if (!c.at("base").is_null()) continue;
        std::string input(c.at("input").as_string());
        if (skipped("urltestdata", input)) {
            ++tally.skipped;
            continue;
        }
        // Inputs are shown as JSON so that control characters and spaces stay visible in a failure
        // message.
        SCOPED_TRACE("input " + quoted(c.at("input")));
        auto url = Url::parse(input);
        // The EXPECT macros do not return their result, so ok repeats each comparison for the
        // tally. Any change to a check has to be made in both places.
        bool ok = true;
        if (c.contains("failure")) {
            ok = !url;
            EXPECT_FALSE(url) << "parsed as " << (url ? url->href() : "");
        } else if (!url) {
            ok = false;
            ADD_FAILURE() << "failed: " << url.error().message;
        } else {
            // Driven by our getters, so a key that only the data has, such as an origin, is not
            // compared, and a getter the case does not mention is skipped.
            for (const auto& [key, value] : getters(*url)) {
                if (!c.contains(key)) continue;
                std::string expected(c.at(key).as_string());
                if (value != expected) ok = false;
                EXPECT_EQ(value, expected) << key;
            }
        }
        ok ? ++tally.passed : ++tally.failed;
    }
    tally.report("urltestdata.json, base null");
    // Without this, data whose cases were all filtered out or skipped would leave the test green
    // with nothing checked.
    EXPECT_GT(tally.passed, 0);
}

TEST_F(UrlConformance, ProtocolPathnameAndSearchSetters) {
    Tally tally;
    auto data = load("setters_tests.json");
    const auto& all = data.as_object();
    for (const char* group : {"protocol", "pathname", "search"}) {
        for (const auto& item : all.at(group).as_array()) {
            const auto& c = item.as_object();
            std::string href(c.at("href").as_string());
            std::string value(c.at("new_value").as_string());
            SCOPED_TRACE(std::string(group) + " setter on " + quoted(c.at("href")) + " with " +
                         quoted(c.at("new_value")));
            // The key is the href alone, not the new value, so one listed href skips every case of
            // that group that starts from it.
            if (skipped(group, href)) {
                ++tally.skipped;
                continue;
            }
            auto url = Url::parse(href);
            if (!url) {
                ADD_FAILURE() << "href does not parse: " << url.error().message;
                ++tally.failed;
                continue;
            }
            // The setters' return values are ignored on purpose: a refused change is also a valid
            // expectation, and it shows as unchanged getters below.
            if (std::string_view(group) == "protocol")
                url->set_scheme(value);
            else if (std::string_view(group) == "pathname")
                url->set_path(value);
            else
                url->set_query(value);
            bool ok = true;
            auto now = getters(*url);
            for (const auto& [key, expected] : c.at("expected").as_object()) {
                std::string name(key);
                // Expected keys without a counterpart in getters() are ignored. The check also
                // keeps now[name] from inserting an empty entry.
                if (!now.contains(name)) continue;
                if (now[name] != expected.as_string()) ok = false;
                EXPECT_EQ(now[name], std::string(expected.as_string())) << name;
            }
            ok ? ++tally.passed : ++tally.failed;
        }
    }
    tally.report("setters_tests.json, protocol/pathname/search");
    EXPECT_GT(tally.passed, 0);
}

// Host to ASCII, the way the web-platform-tests run it: as the host of "https://{input}/x".
TEST_F(UrlConformance, HostToAscii) {
    Tally tally;
    auto data = load("toascii.json");
    for (const auto& item : data.as_array()) {
        if (!item.is_object()) continue;
        const auto& c = item.as_object();
        std::string input(c.at("input").as_string());
        SCOPED_TRACE("host " + quoted(c.at("input")));
        if (skipped("toascii", input)) {
            ++tally.skipped;
            continue;
        }
        auto url = Url::parse("https://" + input + "/x");
        bool ok;
        if (c.at("output").is_null()) {
            ok = !url;
            EXPECT_FALSE(url) << "parsed with host " << url->host();
        } else {
            std::string expected(c.at("output").as_string());
            // The path is compared too, because an input containing "/" would end the host early:
            // "a/b" would give host "a" and path "/b/x". The order matters as well, since host()
            // may only be read once url is known to hold a value.
            ok = url && url->host() == expected && url->path() == "/x";
            EXPECT_TRUE(ok) << "expected host " << expected << ", got "
                            << (url ? url->host() + " path " + url->path() : url.error().message);
        }
        ok ? ++tally.passed : ++tally.failed;
    }
    tally.report("toascii.json");
    EXPECT_GT(tally.passed, 0);
}

}  // namespace
