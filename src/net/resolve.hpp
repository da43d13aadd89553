#pragma once
// Name resolution against public resolvers: DNS over HTTPS first, classic DNS second.
// The system resolver is never asked.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace lumbro::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Socket addresses in the order the resolver delivered them; never empty on success.
using AddressList = std::vector<tcp::endpoint>;

// The published name of the public DNS-over-HTTPS resolver (its certificate's name).
inline constexpr std::string_view DOH_SERVER_NAME = "cloudflare-dns.com";

enum class Transport { Udp, Tcp, Https };

// One name server entry: address and port, transport, and for HTTPS the certificate's name.
struct NameServer {
    tcp::endpoint address;
    Transport transport = Transport::Udp;
    std::string tls_name;
};

// A resolver profile as data; production code uses doh_profile() and classic_profile(),
// tests pass their own (loopback servers, a test CA).
struct ResolverProfile {
    std::vector<NameServer> servers;
    std::chrono::milliseconds timeout{std::chrono::seconds(5)};  // per server and query
    int attempts = 2;     // sends of a query that failed with a time-out or connection error
    int concurrency = 2;  // name servers asked at the same time (DNS over HTTPS)
    // The hosts file read on every call; a missing or unreadable file is skipped.
    std::string hosts_file;
    // PEM certificates trusted in addition to the compiled-in roots (tests only).
    std::string extra_roots_pem;
};

// Cloudflare's four addresses on port 443 over HTTPS, TLS name DOH_SERVER_NAME.
ResolverProfile doh_profile();
// Cloudflare's then Google's four addresses on port 53, each as a UDP and a TCP entry.
ResolverProfile classic_profile();
// The system's hosts file (/etc/hosts; %SystemRoot%\System32\drivers\etc\hosts on Windows).
std::string system_hosts_file();

// Address literals (IPv4 dotted decimal, IPv6, IPv6 in brackets) return at once.
// Errors: "doh lookup {host}" caused by the resolver's description, or
// "doh lookup {host}: no addresses" without a cause.
asio::awaitable<Result<AddressList>> resolve_doh(std::string host, std::uint16_t port);
asio::awaitable<Result<AddressList>> resolve_doh(std::string host, std::uint16_t port,
                                                 ResolverProfile profile);

// As resolve_doh over UDP (TCP when truncated), with "classic dns lookup {host}" messages.
asio::awaitable<Result<AddressList>> resolve_classic(std::string host, std::uint16_t port);
asio::awaitable<Result<AddressList>> resolve_classic(std::string host, std::uint16_t port,
                                                     ResolverProfile profile);

// DNS over HTTPS, then classic DNS; the first error is dropped, the classic result returned.
asio::awaitable<Result<AddressList>> resolve_host(std::string host, std::uint16_t port);
asio::awaitable<Result<AddressList>> resolve_host(std::string host, std::uint16_t port,
                                                  ResolverProfile doh, ResolverProfile classic);

// "a.b.c.d:port" or "[v6]:port".
std::string format_endpoint(const tcp::endpoint& endpoint);

}  // namespace lumbro::net
