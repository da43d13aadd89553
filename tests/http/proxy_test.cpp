// Whether a proxy variable sends requests for the local server through a proxy, as libcurl
// decides it: the streamed path and the HTTP client's own connections are used only when none
// does.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "http/stream_client.hpp"
#include "support/process.hpp"

namespace lumbro {
namespace {

TEST(ProxyApplies, ByTheVariablesLibcurlReads) {
    const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"};
    // Windows finds a variable by its name in any case, for libcurl as for us.
    test::set_env("LUMBRO_CASE_PROBE", "1");
    const bool names_ignore_case = std::getenv("lumbro_case_probe") != nullptr;
    test::set_env("LUMBRO_CASE_PROBE", std::nullopt);
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string host;
        bool applies;
    };
    const Case cases[] = {
        {"none set", {}, "127.0.0.1", false},
        {"http_proxy", {{"http_proxy", "http://p:1"}}, "127.0.0.1", true},
        {"upper-case HTTP_PROXY is not read for http", {{"HTTP_PROXY", "http://p:1"}}, "127.0.0.1", names_ignore_case},
        {"all_proxy", {{"all_proxy", "http://p:1"}}, "localhost", true},
        {"ALL_PROXY", {{"ALL_PROXY", "http://p:1"}}, "localhost", true},
        {"empty http_proxy", {{"http_proxy", ""}}, "127.0.0.1", false},
        {"no_proxy names the host", {{"http_proxy", "http://p:1"}, {"no_proxy", "example, 127.0.0.1"}}, "127.0.0.1", false},
        {"NO_PROXY names the host", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "localhost"}}, "LocalHost", false},
        {"no_proxy *", {{"all_proxy", "http://p:1"}, {"no_proxy", "*"}}, "app.test", false},
        {"no_proxy domain suffix", {{"http_proxy", "http://p:1"}, {"no_proxy", ".test"}}, "app.test", false},
        {"no_proxy suffix needs a dot", {{"http_proxy", "http://p:1"}, {"no_proxy", "test"}}, "mytest", true},
        {"no_proxy other host", {{"http_proxy", "http://p:1"}, {"no_proxy", "localhost"}}, "127.0.0.1", true},
        {"no_proxy IPv6", {{"http_proxy", "http://p:1"}, {"no_proxy", "[::1]"}}, "::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto name : names) test::set_env(name, std::nullopt);
        for (const auto& [name, value] : c.env) test::set_env(name.c_str(), value);
        EXPECT_EQ(http::proxy_applies(c.host), c.applies);
    }
    for (auto name : names) test::set_env(name, std::nullopt);
}

}  // namespace
}  // namespace lumbro
