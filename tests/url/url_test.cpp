// Our own API around the parser: accessors, failure messages and the form-encoded query pair.
// The standard's behaviour as a whole is checked by conformance_test.cpp.

#include <string>

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace {

using lumbro::url::Url;

// One input exercises several normalisations at once: the scheme is lowercased, [0:0::1] shortens
// to [::1], and /a/./b/../c resolves to /a/c. The password keeps its %20, so the accessors return
// the encoded form rather than decoded text.
TEST(Url, Accessors) {
    auto url = Url::parse("HTTP://user:pa%20ss@[0:0::1]:8080/a/./b/../c?q=1#frag");
    // ASSERT rather than EXPECT, because the lines after it dereference url and must not run when
    // parsing failed.
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(url->href(), "http://user:pa%20ss@[::1]:8080/a/c?q=1#frag");
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->username(), "user");
    EXPECT_EQ(url->password(), "pa%20ss");
    EXPECT_TRUE(url->has_host());
    EXPECT_EQ(url->host(), "[::1]");
    EXPECT_EQ(url->port(), 8080);
    EXPECT_EQ(url->path(), "/a/c");
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_TRUE(url->is_special());

    // Without a host, host() returns an empty string, so has_host() is the way to ask; port, query
    // and fragment are instead optional and come back without a value.
    auto bare = Url::parse("mailto:someone");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->has_host());
    EXPECT_EQ(bare->host(), "");
    EXPECT_FALSE(bare->port());
    EXPECT_FALSE(bare->query());
    EXPECT_FALSE(bare->fragment());
    EXPECT_FALSE(bare->is_special());

    // An empty query and fragment are present, unlike absent ones.
    auto empty = Url::parse("https://h/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
}

TEST(Url, FailureMessages) {
    // Several rows sit just past a limit: 65536 is one above the highest port, 256 one above the
    // highest IPv4 part, and 0x100000000 one above the largest 32-bit address. In a%25b the host
    // is percent-decoded first, and the resulting "%" is what gets rejected.
    const std::pair<const char*, const char*> rows[] = {
        {"203.0.113.10", "relative URL without a base"},
        {"", "relative URL without a base"},
        {"//host/", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://:80/", "empty host"},
        {"http://user@/", "empty host"},
        {"http://host:65536/", "invalid port number"},
        {"http://host:8o/", "invalid port number"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://0x100000000/", "invalid IPv4 address"},
        {"http://[1:2/", "invalid IPv6 address"},
        {"http://[::1::]/", "invalid IPv6 address"},
        {"http://a<b/", "invalid domain character"},
        {"http://a%25b/", "invalid domain character"},
        {"sc://a b/", "invalid domain character"},
        {"http://xn--a/", "invalid international domain name"},
        {"http://\xE2\x98\x83\xE2\x80\x8D/", "invalid international domain name"},
    };
    for (auto [input, message] : rows) {
        SCOPED_TRACE(input);
        auto url = Url::parse(input);
        ASSERT_FALSE(url) << url->href();
        EXPECT_EQ(url.error().message, message);
        // A parse failure stands by itself, with no underlying errors attached.
        EXPECT_TRUE(url.error().causes.empty());
    }
}

// The local forwarding URL "http://{host}:{port}{path}" with the path inserted verbatim.
TEST(Url, LocalRequestUrls) {
    // Port 80 vanishes because it is the default for http, and backslashes count as slashes in
    // such URLs. Existing escapes are left as written, so %7e keeps its lowercase digit, while raw
    // spaces and non-ASCII bytes are encoded. A null second column means the input must not parse.
    const std::pair<const char*, const char*> rows[] = {
        {"http://127.0.0.1:3000/a?b=1", "http://127.0.0.1:3000/a?b=1"},
        {"http://127.0.0.1:80/x/../y/./z", "http://127.0.0.1/y/z"},
        {"http://localhost:3000/a b?c d#e f", "http://localhost:3000/a%20b?c%20d#e%20f"},
        {"http://127.0.0.1:3000/%7e/\xC3\xA9?q='", "http://127.0.0.1:3000/%7e/%C3%A9?q=%27"},
        {"http://127.0.0.1:3000\\a\\..\\b", "http://127.0.0.1:3000/b"},
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000/"},
        {"http://127.0.0.1:3000a", nullptr},  // a path without '/' runs into the port
        {"http://::1:3000/", nullptr},        // IPv6 without brackets
    };
    for (auto [input, expected] : rows) {
        SCOPED_TRACE(input);
        auto url = Url::parse(input);
        if (!expected) {
            EXPECT_FALSE(url);
            continue;
        }
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(url->href(), expected);
    }
}

TEST(Url, AppendQueryPair) {
    // Columns are base, name, value and expected href. The "&" is written only after a non-empty
    // query, so "?" alone gains no stray separator. Form encoding turns a space into "+" and a
    // literal "+" into %2B, and the pair goes before the fragment.
    const std::tuple<const char*, const char*, const char*, const char*> rows[] = {
        {"https://h/", "name", "demo", "https://h/?name=demo"},
        {"https://h/?", "name", "demo", "https://h/?name=demo"},
        {"https://h/?k=v", "name", "my app", "https://h/?k=v&name=my+app"},
        {"https://h/?k=v#f", "a b", "+&=%", "https://h/?k=v&a+b=%2B%26%3D%25#f"},
        {"https://h/", "n", "\xE2\x82\xAC~!'()", "https://h/?n=%E2%82%AC%7E%21%27%28%29"},
        {"https://h/", "n", "", "https://h/?n="},
    };
    for (auto [base, name, value, expected] : rows) {
        SCOPED_TRACE(std::string(base) + " + " + name);
        auto url = Url::parse(base);
        ASSERT_TRUE(url);
        url->append_query_pair(name, value);
        EXPECT_EQ(url->href(), expected);
        // The result reads back the same.
        auto again = Url::parse(url->href());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->href(), expected);
    }
}

// The result tells whether the scheme changed, not whether the value was acceptable: setting http
// on a URL that is already http returns false, just like a refused scheme. Port 80 is kept under
// https but dropped on the switch to http, where it is the default.
TEST(Url, SetSchemeReportsChange) {
    auto url = Url::parse("https://h:80/");
    ASSERT_TRUE(url);
    EXPECT_TRUE(url->set_scheme("http"));
    EXPECT_EQ(url->href(), "http://h/");
    EXPECT_FALSE(url->set_scheme("foo"));  // special to non-special is refused
    EXPECT_FALSE(url->set_scheme("http"));
    EXPECT_EQ(url->href(), "http://h/");
}

}  // namespace
