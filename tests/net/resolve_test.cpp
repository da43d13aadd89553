// Name resolution against a real DNS server (unbound on loopback) and real silent peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/resolve.hpp"
#include "net_support.hpp"
#include "support/platform.hpp"

namespace lumbro::net {
namespace {

using test::DnsFixture;
using test::run_coro;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

std::vector<std::string> texts(const AddressList& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(format_endpoint(e));
    return out;
}

// A profile whose only server never answers (UDP) or refuses (HTTPS): any query would fail.
ResolverProfile dead_profile(test::SilentUdpServer& silent) {
    ResolverProfile profile;
    auto lo = asio::ip::make_address("127.0.0.1");
    profile.servers.push_back({{lo, silent.port()}, Transport::Udp, {}});
    profile.servers.push_back({{lo, test::unused_port()}, Transport::Https, "doh.test"});
    profile.timeout = std::chrono::milliseconds(300);
    profile.attempts = 1;
    return profile;
}

#define REQUIRE_FIXTURE()                                                       \
    DnsFixture* fixture = DnsFixture::get();                                    \
    if (!fixture) GTEST_SKIP() << "unbound (Debian package unbound) is needed"; \
    (void)fixture

TEST(FormatEndpoint, V4AndV6) {
    EXPECT_EQ(format_endpoint({asio::ip::make_address("192.0.2.1"), 80}), "192.0.2.1:80");
    EXPECT_EQ(format_endpoint({asio::ip::make_address("2001:db8::1"), 443}), "[2001:db8::1]:443");
}

TEST(Profiles, AreThePublicResolvers) {
    auto doh = doh_profile();
    ASSERT_EQ(doh.servers.size(), 4u);
    EXPECT_EQ(format_endpoint(doh.servers[0].address), "1.1.1.1:443");
    EXPECT_EQ(format_endpoint(doh.servers[3].address), "[2606:4700:4700::1001]:443");
    EXPECT_EQ(doh.servers[0].tls_name, DOH_SERVER_NAME);
    auto classic = classic_profile();
    ASSERT_EQ(classic.servers.size(), 16u);
    EXPECT_EQ(format_endpoint(classic.servers[0].address), "1.1.1.1:53");
    EXPECT_EQ(classic.servers[0].transport, Transport::Udp);
    EXPECT_EQ(classic.servers[1].transport, Transport::Tcp);
    EXPECT_EQ(format_endpoint(classic.servers[15].address), "[2001:4860:4860::8844]:53");
    EXPECT_EQ(classic.timeout, std::chrono::seconds(5));
    EXPECT_EQ(classic.attempts, 2);
    EXPECT_EQ(classic.concurrency, 2);
    EXPECT_EQ(classic.hosts_file, test::system_hosts_path());
}

// Literals, the hosts file and reserved names are answered without any query: every server
// of the profile is dead, and the silent one receives nothing.
TEST(Resolve, AnsweredWithoutTraffic) {
    test::TempDir dir;
    test::write_file(dir.file("hosts"),
                     "# comment\n127.0.0.77   listed.example  alias.example # trailing\n"
                     "::7 listed.example\n");
    struct Case {
        const char* host;
        std::vector<std::string> expected;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1:8080"}},
        {"::1", {"[::1]:8080"}},
        {"[::1]", {"[::1]:8080"}},
        {"localhost", {"127.0.0.1:8080"}},
        {"api.LOCALHOST.", {"127.0.0.1:8080"}},
        {"ALIAS.example", {"127.0.0.77:8080"}},
    };
    for (const auto& c : cases) {
        for (bool over_https : {true, false}) {
            test::SilentUdpServer silent;
            auto profile = dead_profile(silent);
            profile.hosts_file = dir.file("hosts");
            auto result = over_https ? run_coro(resolve_doh(c.host, 8080, profile))
                                     : run_coro(resolve_classic(c.host, 8080, profile));
            ASSERT_TRUE(result) << c.host << ": " << result.error().report();
            EXPECT_EQ(texts(*result), c.expected) << c.host;
            EXPECT_EQ(silent.received(), 0u) << c.host;
        }
    }
}

TEST(Resolve, InvalidNamesDoNotExist) {
    test::SilentUdpServer silent;
    auto result = run_coro(resolve_classic("printer.invalid", 80, dead_profile(silent)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "classic dns lookup printer.invalid");
    EXPECT_EQ(result.error().causes, std::vector<std::string>{"Domain name not found"});
    EXPECT_EQ(silent.received(), 0u);
}

// A hosts file that is missing or cannot be read is skipped.
TEST(Resolve, UnusableHostsFileIsNoError) {
    REQUIRE_FIXTURE();
    test::TempDir dir;
    for (const std::string& hosts : {std::string("/nonexistent/hosts"), dir.path()}) {
        auto profile = fixture->classic();
        profile.hosts_file = hosts;
        auto result = run_coro(resolve_classic("two-a.fixture.test", 443, profile));
        ASSERT_TRUE(result) << hosts << ": " << result.error().report();
    }
}

// Both transports against the same server: IPv4 first, IPv6 only without IPv4, order kept.
TEST(Resolve, AnswersOfTheServer) {
    REQUIRE_FIXTURE();
    struct Case {
        const char* host;
        std::vector<std::string> expected;
    } cases[] = {
        {"two-a.fixture.test", {"127.0.0.11:443", "127.0.0.12:443"}},
        {"dual.fixture.test", {"127.0.0.21:443"}},
        {"aaaa-only.fixture.test", {"[::1]:443"}},
        {"alias2.fixture.test", {"127.0.0.11:443", "127.0.0.12:443"}},
    };
    for (const auto& c : cases) {
        auto doh = run_coro(resolve_doh(c.host, 443, fixture->doh()));
        ASSERT_TRUE(doh) << c.host << ": " << doh.error().report();
        EXPECT_EQ(texts(*doh), c.expected) << c.host;
        auto classic = run_coro(resolve_classic(c.host, 443, fixture->classic()));
        ASSERT_TRUE(classic) << c.host << ": " << classic.error().report();
        EXPECT_EQ(texts(*classic), c.expected) << c.host;
    }
}

// A UDP answer that comes back truncated is asked again over TCP.
TEST(Resolve, TruncatedUdpAnswerRetriedOverTcp) {
    REQUIRE_FIXTURE();
    auto result = run_coro(resolve_classic("many-a.fixture.test", 1, fixture->classic()));
    ASSERT_TRUE(result) << result.error().report();
    ASSERT_EQ(result->size(), 120u);
    EXPECT_EQ(format_endpoint(result->front()), "127.0.1.1:1");
    EXPECT_EQ(format_endpoint(result->back()), "127.0.1.120:1");
}

TEST(Resolve, FailuresOfTheServer) {
    REQUIRE_FIXTURE();
    struct Case {
        const char* host;
        const char* message_tail;  // after "{doh|classic dns} lookup {host}"
        std::vector<std::string> causes;
    } cases[] = {
        {"missing.fixture.test", "", {"Domain name not found"}},
        {"txt-only.fixture.test", "", {"DNS server returned answer with no data"}},
        {"dangling.fixture.test", ": no addresses", {}},
    };
    for (const auto& c : cases) {
        auto doh = run_coro(resolve_doh(c.host, 443, fixture->doh()));
        ASSERT_FALSE(doh) << c.host;
        EXPECT_EQ(doh.error().message, fmt::format("doh lookup {}{}", c.host, c.message_tail));
        EXPECT_EQ(doh.error().causes, c.causes) << c.host;
        auto classic = run_coro(resolve_classic(c.host, 443, fixture->classic()));
        ASSERT_FALSE(classic) << c.host;
        EXPECT_EQ(classic.error().message,
                  fmt::format("classic dns lookup {}{}", c.host, c.message_tail));
        EXPECT_EQ(classic.error().causes, c.causes) << c.host;
    }
}

// A name that does not exist ends the query at the server that says so: a server listed
// after it is never asked (DNS over HTTPS asks two at a time, so the third).
TEST(Resolve, NegativeAnswerIsTrusted) {
    REQUIRE_FIXTURE();
    auto lo = asio::ip::make_address("127.0.0.1");
    {
        test::SilentUdpServer silent;
        auto profile = fixture->classic();
        profile.servers.push_back({{lo, silent.port()}, Transport::Udp, {}});
        auto result = run_coro(resolve_classic("missing.fixture.test", 443, profile));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().causes, std::vector<std::string>{"Domain name not found"});
        EXPECT_EQ(silent.received(), 0u);
    }
    {
        asio::io_context io;
        asio::ip::tcp::acceptor second(io, {lo, 0}), third(io, {lo, 0});
        auto profile = fixture->doh();
        for (auto* server : {&second, &third})
            profile.servers.push_back({server->local_endpoint(), Transport::Https, "doh.test"});
        auto result = run_coro(resolve_doh("missing.fixture.test", 443, profile));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().causes, std::vector<std::string>{"Domain name not found"});
        third.non_blocking(true);
        asio::ip::tcp::socket unexpected(io);
        boost::system::error_code ec;
        third.accept(unexpected, ec);
        EXPECT_EQ(ec, asio::error::would_block) << "the third server was asked";
    }
}

TEST(Resolve, NoCacheBetweenCalls) {
    REQUIRE_FIXTURE();
    int before = fixture->queries("dual.fixture.test", "A");
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(run_coro(resolve_classic("dual.fixture.test", 1, fixture->classic())));
        ASSERT_TRUE(run_coro(resolve_doh("dual.fixture.test", 1, fixture->doh())));
    }
    EXPECT_EQ(fixture->queries("dual.fixture.test", "A") - before, 4);
    // With IPv4 answered, no IPv6 query was sent.
    EXPECT_EQ(fixture->queries("dual.fixture.test", "AAAA"), 0);
}

// Failures of the DNS-over-HTTPS transport, each against a real peer: the cause names the
// server and passes on the HTTP client's description (durations in it vary).
TEST(Resolve, DohTransportFailures) {
    REQUIRE_FIXTURE();
    asio::io_context io;
    // Accepts connections (the kernel completes them) and never reads or answers.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t closed = test::unused_port();
    auto at = [&](std::uint16_t port) {
        auto profile = fixture->doh();
        profile.servers[0].address.port(port);
        profile.timeout = std::chrono::milliseconds(300);
        profile.attempts = 1;
        return profile;
    };
    // The fixture's certificate is for doh.test: the production name does not match it.
    auto production_name = fixture->doh();
    production_name.servers[0].tls_name = std::string(DOH_SERVER_NAME);
    struct Case {
        const char* name;
        ResolverProfile profile;
        std::string cause;  // regular expression
    } cases[] = {
        {"untrusted CA", fixture->doh(false),
         fmt::format("request to 127\\.0\\.0\\.1:{} failed: SSL certificate problem: "
                     "self-signed certificate in certificate chain",
                     fixture->doh_port)},
        {"certificate for another name", production_name,
         fmt::format("request to 127\\.0\\.0\\.1:{} failed: SSL: no alternative certificate "
                     "subject name matches target host name 'cloudflare-dns\\.com'",
                     fixture->doh_port)},
        {"connection refused", at(closed),
         fmt::format("request to 127\\.0\\.0\\.1:{0} failed: Failed to connect to 127\\.0\\.0\\.1 "
                     "port {0} after {1} ms: Couldn't connect to server",
                     closed, test::DIGITS)},
        {"no answer in time", at(silent.local_endpoint().port()),
         fmt::format("request to 127\\.0\\.0\\.1:{} failed: Connection timed out after {} "
                     "milliseconds",
                     silent.local_endpoint().port(), test::DIGITS)},
    };
    for (const auto& c : cases) {
        auto result = run_coro(resolve_doh("two-a.fixture.test", 443, c.profile));
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, "doh lookup two-a.fixture.test") << c.name;
        EXPECT_THAT(result.error().causes, ElementsAre(MatchesRegex(c.cause))) << c.name;
    }
}

TEST(Resolve, ClassicFailures) {
    test::SilentUdpServer silent;
    auto lo = asio::ip::make_address("127.0.0.1");
    ResolverProfile silent_profile;
    silent_profile.servers.push_back({{lo, silent.port()}, Transport::Udp, {}});
    silent_profile.timeout = std::chrono::milliseconds(200);
    silent_profile.attempts = 1;
    auto timed_out = run_coro(resolve_classic("relay.example", 443, silent_profile));
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().message, "classic dns lookup relay.example");
    EXPECT_EQ(timed_out.error().causes, std::vector<std::string>{"Timeout while contacting DNS servers"});
    EXPECT_GE(silent.received(), 1u);

    // Linux and Windows report the port unreachable message to the UDP socket; Wine does not, so
    // there the query only times out.
    if (test::under_wine()) return;
    ResolverProfile closed_profile;
    closed_profile.servers.push_back({{lo, test::unused_port()}, Transport::Udp, {}});
    closed_profile.attempts = 1;
    auto refused = run_coro(resolve_classic("relay.example", 443, closed_profile));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "classic dns lookup relay.example");
    EXPECT_EQ(refused.error().causes, std::vector<std::string>{"Could not contact DNS servers"});
}

// Each attempt waits the plain time-out for a server: the A query and then the AAAA query are
// sent twice each, 4 time-outs in all (c-ares alone would double the second wait: 6).
TEST(Resolve, ClassicAttemptsEachWaitTheTimeOut) {
    test::SilentUdpServer silent;
    ResolverProfile profile;
    profile.servers.push_back({{asio::ip::make_address("127.0.0.1"), silent.port()}, Transport::Udp, {}});
    profile.timeout = std::chrono::milliseconds(1000);
    profile.attempts = 2;
    auto start = std::chrono::steady_clock::now();
    auto result = run_coro(resolve_classic("relay.example", 443, profile));
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().causes, std::vector<std::string>{"Timeout while contacting DNS servers"});
    EXPECT_EQ(silent.received(), 4u);
    // Four plain waits; a time-out that doubled on the second attempt would make it 6 s or more.
    EXPECT_GE(waited, std::chrono::milliseconds(3900));
    EXPECT_LT(waited, std::chrono::milliseconds(5700));
}

// resolve_host: DNS over HTTPS first; when it fails, classic DNS alone is reported.
TEST(ResolveHost, FallsBackToClassic) {
    REQUIRE_FIXTURE();
    auto found = run_coro(resolve_host("two-a.fixture.test", 443, fixture->doh(false), fixture->classic()));
    ASSERT_TRUE(found) << found.error().report();
    EXPECT_EQ(texts(*found), (std::vector<std::string>{"127.0.0.11:443", "127.0.0.12:443"}));

    int classic_before = fixture->queries("dual.fixture.test", "A");
    auto doh_only = run_coro(resolve_host("dual.fixture.test", 443, fixture->doh(), fixture->classic()));
    ASSERT_TRUE(doh_only);
    // The DoH answer came first; classic DNS was not asked.
    EXPECT_EQ(fixture->queries("dual.fixture.test", "A") - classic_before, 1);

    test::SilentUdpServer silent;
    auto classic_dead = dead_profile(silent);
    auto both = run_coro(resolve_host("two-a.fixture.test", 443, fixture->doh(false), classic_dead));
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "classic dns lookup two-a.fixture.test");
    EXPECT_EQ(both.error().causes, std::vector<std::string>{"Timeout while contacting DNS servers"});
}

}  // namespace
}  // namespace lumbro::net
