// TCP connections: one address, or every address of a host name in turn.

#include "net/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace lumbro::net {

namespace {
// Opens TCP connections with coroutines that hand failures back as values. connect_tcp resolves
// the host, then gives the addresses one by one to connect_address and returns the first socket
// that connects, leaving later addresses untried. The as_tuple token makes async_connect deliver
// its error code as a result instead of throwing, so the loop can go on to the next address.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<Result<tcp::socket>> connect_address(tcp::endpoint address) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(address, use_tuple);
    if (ec) co_return std::unexpected(os_error(ec.value()));
    co_return std::move(socket);
}

asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port) {
    return connect_tcp(std::move(host), port, doh_profile(), classic_profile());
}

asio::awaitable<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                 ResolverProfile doh, ResolverProfile classic) {
    auto addresses = co_await resolve_host(std::move(host), port, std::move(doh), std::move(classic));
    if (!addresses) co_return std::unexpected(std::move(addresses.error()).context("tcp connect"));

    // Stands as the error when the resolver succeeds with an empty list; otherwise each failed
    // address overwrites it.
    Error last("no addresses");
    for (const auto& address : *addresses) {
        auto socket = co_await connect_address(address);
        if (!socket) {
            last = Error(fmt::format("connect {}: {}", format_endpoint(address),
                                     socket.error().message));
            continue;
        }
        // With an error code argument set_option does not throw, so a socket that refuses the
        // option is still returned.
        boost::system::error_code ignored;
        socket->set_option(tcp::no_delay(true), ignored);  // frames leave at once
        co_return std::move(*socket);
    }
    co_return std::unexpected(std::move(last).context("tcp connect"));
}

}  // namespace lumbro::net
