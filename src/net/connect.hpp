#pragma once
// TCP connections to the relay: one address, or a host name through resolve_host.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "net/resolve.hpp"

namespace lumbro::net {

// One TCP connection on the calling coroutine's executor; the error is os_error_text(code).
asio::awaitable<Result<tcp::socket>> connect_address(tcp::endpoint address);

// Resolves the host, connects to the first address that accepts and sets no-delay.
// Errors: "tcp connect" caused by the resolver error, by "connect {addr}: {os error}" of the
// last address tried, or by "no addresses".
asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port);
// The same with explicit resolver profiles (tests).
asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                 ResolverProfile doh, ResolverProfile classic);

}  // namespace lumbro::net
