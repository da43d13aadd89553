#pragma once
// Peers for the network tests: the DNS fixture (unbound on loopback), a silent UDP server,
// test certificates, and a way to run one coroutine to its end.

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/resolve.hpp"
#include "support/process.hpp"

namespace lumbro::test {

namespace asio = boost::asio;

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> coro, std::optional<T>& out) {
    out.emplace(co_await std::move(coro));
}

// Runs the coroutine on `io` until it finishes (results holding sockets need `io` alive).
template <class T>
T run_coro(asio::io_context& io, asio::awaitable<T> coro) {
    std::optional<T> out;
    asio::co_spawn(io, store_result(std::move(coro), out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
    return std::move(*out);
}

// Runs the coroutine on a fresh io_context until it finishes.
template <class T>
T run_coro(asio::awaitable<T> coro) {
    asio::io_context io;
    return run_coro(io, std::move(coro));
}

// Folders that a runner prepared beforehand with dns_fixture/start.sh and make_certs.sh, for test
// programs that cannot run them (those built for Windows, under Wine).
inline constexpr const char* PREPARED_DNS_FIXTURE = "LUMBRO_TEST_DNS_FIXTURE";
inline constexpr const char* PREPARED_CERTIFICATES = "LUMBRO_TEST_CERTIFICATES";

// unbound serving tests/net/dns_fixture/zones on 127.0.0.1 (and ::1): DNS over HTTPS with a
// certificate for "doh.test" from a throwaway CA, and classic DNS over UDP and TCP.
class DnsFixture {
public:
    // The one fixture of this test program, started on first use; null when it cannot run.
    static DnsFixture* get();
    ~DnsFixture();

    // Classic DNS at 127.0.0.1 (UDP and TCP entries), no hosts file.
    net::ResolverProfile classic() const;
    // DNS over HTTPS at 127.0.0.1, name "doh.test", trusting the fixture's CA when asked.
    net::ResolverProfile doh(bool trust_ca = true) const;
    // Queries for `name` (type "A" or "AAAA") that unbound has logged so far.
    int queries(const std::string& name, const std::string& type) const;

    std::string dir;
    std::string ca_pem;
    std::uint16_t doh_port = 0;
    std::uint16_t dns_port = 0;
    bool owned = true;  // started here, so stopped here
    TempDir scratch;
};

// A UDP socket on 127.0.0.1 that receives and never answers.
class SilentUdpServer {
public:
    SilentUdpServer();
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // Datagrams waiting (read without blocking).
    std::size_t received();

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

// A closed TCP/UDP port on 127.0.0.1 (bound once, then released).
std::uint16_t unused_port();

// A throwaway CA and server certificates, made with the openssl tool.
struct TestCertificates {
    TempDir dir;
    std::string ca_pem;       // the CA's certificate
    std::string server_cert;  // path: for "localhost" and 127.0.0.1, signed by the CA
    std::string server_key;   // path
    std::string other_cert;   // path: for "other.test" only, signed by the CA
    std::string other_key;    // path
    static const TestCertificates& get();
};

// Sets an environment variable for its lifetime, then restores the earlier state.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// The source folder of these tests.
std::string test_dir();

}  // namespace lumbro::test
