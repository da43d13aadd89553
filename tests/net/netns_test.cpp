// The production resolver profiles, black-box, inside a private network namespace where the
// DNS fixture listens on the public resolver's four addresses (ports 53 and 443) with a
// certificate for the resolver's name. The fixture's CA is not among the compiled-in roots,
// so DNS over HTTPS fails and classic DNS must answer, even though the system's certificate
// store (replaced in a private mount namespace) trusts that CA. The namespace gives up an
// unanswered TCP connect after two SYNs (about 3 s), so a connection time-out can be produced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "net/connect.hpp"
#include "net/resolve.hpp"
#include "net_support.hpp"
#include "support/platform.hpp"

namespace lumbro::net {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr const char* INSIDE = "LUMBRO_NET_TEST_INSIDE_NETNS";
// The public resolver's addresses, all served by the fixture inside the namespace.
constexpr const char* CLOUDFLARE = "1.1.1.1 1.0.0.1 2606:4700:4700::1111 2606:4700:4700::1001";

TEST(PublicResolvers, ClassicAnswersWhenDohFails) {
    if (std::getenv(INSIDE)) GTEST_SKIP() << "already inside the namespace";
    if (!test::can_use_netns() || std::system("unshare -n -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs root and unshare -n -m for private network and mount namespaces";
    test::TempDir dir;
    std::string fixture = test::test_dir() + "/dns_fixture";
    std::string script = fmt::format(
        "set -e; ip link set lo up; for a in {4}; do ip addr add $a dev lo nodad; done; "
        "sysctl -qw net.ipv4.tcp_syn_retries=1; "
        "DNSFIX_ADDRS='{4}' DNSFIX_DOH_PORT=443 DNSFIX_DNS_PORT=53 DNSFIX_CERT_NAMES={5} "
        "bash {0}/start.sh {1}/dns >/dev/null; "
        "mkdir {1}/store; cp {1}/dns/ca.pem {1}/store/ca-certificates.crt; openssl rehash {1}/store; "
        "mount --bind {1}/store /etc/ssl/certs; set +e; "
        "{2}=1 /proc/{3}/exe --gtest_filter='InsideNetns.*'; rc=$?; bash {0}/stop.sh {1}/dns; exit $rc",
        fixture, dir.path(), INSIDE, getpid(), CLOUDFLARE, DOH_SERVER_NAME);
    test::RunOptions options;
    options.args = {"-n", "-m", "--", "/bin/bash", "-c", script};
    options.timeout = std::chrono::minutes(3);
    auto result = test::run("/usr/bin/unshare", options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 2 tests"), std::string::npos) << result.out;
}

TEST(InsideNetns, ProductionProfiles) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs inside the namespace of PublicResolvers";
    const std::string host = "two-a.fixture.test";

    auto doh = test::run_coro(resolve_doh(host, 443));
    ASSERT_FALSE(doh);
    EXPECT_EQ(doh.error().message, "doh lookup two-a.fixture.test");
    // Every server fails on the certificate; the cause is the last one's failure.
    EXPECT_THAT(doh.error().causes,
                ElementsAre(MatchesRegex("request to [^ ]+:443 failed: SSL certificate problem: "
                                         "self-signed certificate in certificate chain")));

    auto classic = test::run_coro(resolve_classic(host, 443));
    ASSERT_TRUE(classic) << classic.error().report();
    ASSERT_EQ(classic->size(), 2u);
    EXPECT_EQ(format_endpoint((*classic)[0]), "127.0.0.11:443");

    auto chained = test::run_coro(resolve_host(host, 443));
    ASSERT_TRUE(chained) << chained.error().report();
    EXPECT_EQ(*chained, *classic);

    auto missing = test::run_coro(resolve_host("missing.fixture.test", 443));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "classic dns lookup missing.fixture.test");
    EXPECT_EQ(missing.error().causes, std::vector<std::string>{"Domain name not found"});

    // The tunnel's way in: the first address refuses, the second accepts.
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.12"), 0));
    auto socket = test::run_coro(io, connect_tcp(host, listener.local_endpoint().port()));
    ASSERT_TRUE(socket) << socket.error().report();
    EXPECT_EQ(socket->remote_endpoint().address().to_string(), "127.0.0.12");
}

// Every address of the name fails: the first two refuse, the last lets the connection time out
// (its listener's queue is full, so the kernel drops the SYNs). Only the last one is named.
TEST(InsideNetns, ConnectTimesOut) {
    if (!std::getenv(INSIDE)) GTEST_SKIP() << "runs inside the namespace of PublicResolvers";
    asio::io_context io;
    tcp::acceptor full(io);
    full.open(tcp::v4());
    full.bind({asio::ip::make_address("127.0.0.33"), 0});
    full.listen(0);
    std::uint16_t port = full.local_endpoint().port();
    // With a backlog of 0 one connection fills the queue.
    tcp::socket queued(io);
    queued.connect(full.local_endpoint());

    auto socket = test::run_coro(connect_tcp("three-a.fixture.test", port));
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().message, "tcp connect");
    EXPECT_EQ(socket.error().causes,
              std::vector<std::string>{fmt::format(
                  "connect 127.0.0.33:{}: {}", port, test::os_error_text(test::OsError::TimedOut))});
}

}  // namespace
}  // namespace lumbro::net
