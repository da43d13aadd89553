// TCP connections to real listeners on loopback, the addresses coming from the DNS fixture.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "net/connect.hpp"
#include "net_support.hpp"
#include "support/platform.hpp"

namespace lumbro::net {
namespace {

using test::DnsFixture;
using test::run_coro;

// A listener on `address` and a port chosen by the system.
struct Listener {
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor;
    // This constructor opens, binds and listens. Nothing calls accept: the system completes
    // handshakes from the backlog, which is enough for a client's connect to succeed.
    explicit Listener(const char* address, std::uint16_t port = 0)
        : acceptor(io, tcp::endpoint(asio::ip::make_address(address), port)) {}
    // Asks the socket, because a requested port of 0 is replaced by a real one at bind.
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The DNS fixture's resolver as both profiles of resolve_host (DoH untrusted, so classic).
std::pair<ResolverProfile, ResolverProfile> fixture_profiles(DnsFixture& fixture) {
    return {fixture.doh(false), fixture.classic()};
}

TEST(ConnectAddress, ConnectsOrGivesTheOsError) {
    Listener listener("127.0.0.1");
    // Run on the listener's context, which outlives the returned socket.
    auto socket = run_coro(listener.io, connect_address({asio::ip::make_address("127.0.0.1"), listener.port()}));
    ASSERT_TRUE(socket) << socket.error().report();
    EXPECT_EQ(socket->remote_endpoint().port(), listener.port());

    auto refused = run_coro(connect_address({asio::ip::make_address("127.0.0.1"), test::unused_port()}));
    ASSERT_FALSE(refused);
    // The message is the system's own text with no address in it. The address is added by
    // connect_tcp, as its failure cases show.
    EXPECT_EQ(refused.error().message, test::os_error_text(test::OsError::ConnectionRefused));
}

TEST(ConnectTcp, LiteralSetsNoDelay) {
    Listener listener("127.0.0.1");
    auto socket = run_coro(listener.io, connect_tcp("127.0.0.1", listener.port()));
    ASSERT_TRUE(socket) << socket.error().report();
    // Read back from the socket itself, so it shows the option was really set.
    tcp::no_delay option;
    socket->get_option(option);
    EXPECT_TRUE(option.value());
}

TEST(ConnectTcp, SecondAddressAcceptsWhenFirstRefuses) {
    DnsFixture* fixture = DnsFixture::get();
    if (!fixture) GTEST_SKIP() << "unbound is needed";
    // two-a has 127.0.0.11 then 127.0.0.12; only the second listens.
    Listener listener("127.0.0.12");
    auto [doh, classic] = fixture_profiles(*fixture);
    auto socket = run_coro(listener.io, connect_tcp("two-a.fixture.test", listener.port(), doh, classic));
    ASSERT_TRUE(socket) << socket.error().report();
    // The peer address tells which of the two attempts succeeded.
    EXPECT_EQ(socket->remote_endpoint().address().to_string(), "127.0.0.12");
}

TEST(ConnectTcp, Failures) {
    DnsFixture* fixture = DnsFixture::get();
    if (!fixture) GTEST_SKIP() << "unbound is needed";
    auto [doh, classic] = fixture_profiles(*fixture);
    // One port serves all cases, so each address that resolves is refused.
    std::uint16_t port = test::unused_port();
    std::string refused = test::os_error_text(test::OsError::ConnectionRefused);
    struct Case {
        const char* host;
        std::string message;
        // Causes run from the outer to the inner and are compared as a whole list, so an extra
        // entry, such as one for an earlier address or for the failed DoH lookup, breaks the test.
        std::vector<std::string> causes;
    } cases[] = {
        // Every address refuses: only the last one is named.
        {"three-a.fixture.test", "tcp connect",
         {fmt::format("connect 127.0.0.33:{}: {}", port, refused)}},
        {"aaaa-only.fixture.test", "tcp connect",
         {fmt::format("connect [::1]:{}: {}", port, refused)}},
        // Both lookups fail: the classic error alone.
        {"missing.fixture.test", "tcp connect",
         {"classic dns lookup missing.fixture.test", "Domain name not found"}},
        {"dangling.fixture.test", "tcp connect", {"classic dns lookup dangling.fixture.test: no addresses"}},
    };
    // The message is the same for a failed lookup and a refused connection; only the causes tell
    // them apart. IPv6 addresses appear in brackets, as in [::1]:port.
    for (const auto& c : cases) {
        auto socket = run_coro(connect_tcp(c.host, port, doh, classic));
        ASSERT_FALSE(socket) << c.host;
        EXPECT_EQ(socket.error().message, c.message) << c.host;
        EXPECT_EQ(socket.error().causes, c.causes) << c.host;
    }
}

}  // namespace
}  // namespace lumbro::net
