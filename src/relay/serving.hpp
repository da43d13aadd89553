#pragma once
// Private to src/relay: what the relay's HTTP side shares between its files. server.cpp reads
// requests and answers them the base way; open_tunnel.cpp opens tunnels; stream_exchange.cpp
// carries requests as streams. The three are apart because, instantiated for plain and TLS
// connections alike, they made one object with more sections than the Windows object format
// can name.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "relay/forwarding.hpp"
#include "relay/metrics.hpp"
#include "relay/registry.hpp"
#include "relay/relay.hpp"
#include "relay/routing.hpp"
#include "relay/tunnel.hpp"

namespace lumbro::relay {

namespace beast = boost::beast;
namespace ssl = asio::ssl;

// The two kinds of public connection.
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What every connection of one relay shares.
struct Shared {
    Settings settings;
    // Replaced whole when the tokens file is read again.
    std::atomic<std::shared_ptr<const TokenSet>> tokens;
    Registry registry;
    Routing routing;
    Metrics metrics;
    std::atomic<bool> accepting{false};
    std::string public_scheme;  // "http" or "https", as the public sees the relay
    std::unique_ptr<ssl::context> tls;
    std::atomic<std::uint64_t> next_request_id{1};
    std::atomic<std::size_t> live_tunnels{0};
    // Bytes of answers being written to visitors right now (bounded by max_held_answers).
    std::atomic<std::size_t> held_answer_bytes{0};

    explicit Shared(Settings s)
        : settings(std::move(s)), tokens(std::make_shared<const TokenSet>(settings.tokens)) {}
};

// A plain-text answer of the relay's own.
PublicResponse text_response(http::status status, std::string body, unsigned version = 11);

// The status logged for a request whose visitor left before its answer came.
constexpr unsigned VISITOR_LEFT = 499;

// Seconds a visitor is told to wait when the relay cannot take its request now.
constexpr std::string_view RETRY_AFTER_SECONDS = "5";

// 503 with a Retry-After.
PublicResponse retry_later(std::string body, unsigned version);

// Counts an answer's body among the bytes held for visitors while it is being written.
class HeldAnswer {
public:
    HeldAnswer(std::atomic<std::size_t>& total, std::size_t bytes) : total_(total), bytes_(bytes) {
        total_.fetch_add(bytes_, std::memory_order_relaxed);
    }
    ~HeldAnswer() { total_.fetch_sub(bytes_, std::memory_order_relaxed); }
    HeldAnswer(const HeldAnswer&) = delete;
    HeldAnswer& operator=(const HeldAnswer&) = delete;

private:
    std::atomic<std::size_t>& total_;
    std::size_t bytes_;
};

// Completes when the visitor hangs up while it waits for its answer. Bytes it sends meanwhile
// (a pipelined request) are kept in the buffer for the parser; once they reach `limit` the
// connection is no longer read, and this waits until cancelled.
template <class Stream>
asio::awaitable<void> watch_for_hang_up(Stream& stream, beast::flat_buffer& buffer, std::size_t limit) {
    while (buffer.size() < limit) {
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(std::min<std::size_t>(limit, 16u << 10)),
                                                       asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (ec) co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Whether a failed read of a request is the request's fault (answered with 400).
bool malformed_request(beast::error_code ec);

// One public request, one line: method, path, status, duration, bytes. Lines are written in
// batches: pace_timers() writes what is held at least every half second, and the relay writes
// the rest before it ends.
void access_log(const PublicRequest& req, const ClientInfo& client, unsigned status,
                std::chrono::steady_clock::time_point started, std::size_t bytes);

// Closes a connection after its last answer, letting the peer read it first: a socket closed
// with unread input would reset the connection and destroy the answer in flight.
template <class Stream>
asio::awaitable<void> close_gently(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(std::chrono::seconds(2));
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    } else {
        beast::error_code ec;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
        char sink[4096];
        std::size_t drained = 0;
        while (!ec && drained < (1u << 20)) {
            auto [read_ec, n] =
                co_await lowest.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
            ec = read_ec;
            drained += n;
        }
    }
    beast::error_code ignored;
    lowest.socket().close(ignored);
}

// Opens a tunnel on an upgrade request to /api/tunnel, or refuses it with an HTTP answer.
template <class Stream>
asio::awaitable<void> open_tunnel(std::shared_ptr<Shared> shared, Stream stream, PublicRequest request,
                                  ClientInfo client);
extern template asio::awaitable<void> open_tunnel(std::shared_ptr<Shared>, PlainStream, PublicRequest, ClientInfo);
extern template asio::awaitable<void> open_tunnel(std::shared_ptr<Shared>, TlsStream, PublicRequest, ClientInfo);

// What a streamed request leaves of its connection.
enum class AfterStream { keep, close, drop };

// The tunnel that takes a public request as a stream: the one it routes to, when its client
// accepted streams; nullopt sends the request the base way (which also answers every refusal).
std::optional<std::pair<std::shared_ptr<Tunnel>, Route>> stream_route(Shared& shared, const PublicRequest& request);

// Carries one public request, whose head the parser holds, over a stream of the tunnel: the
// body goes out as it arrives from the visitor, and the answer is written to the visitor as the
// client's HEAD and DATA come in. An upgrade becomes a two-way pipe after a 101.
template <class Stream>
asio::awaitable<AfterStream> stream_exchange(Shared& shared, Stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser,
                                             std::shared_ptr<Tunnel> tunnel, Route route, const ClientInfo& client,
                                             std::chrono::steady_clock::time_point started);
extern template asio::awaitable<AfterStream> stream_exchange(Shared&, PlainStream&, beast::flat_buffer&,
                                                             http::request_parser<http::string_body>&,
                                                             std::shared_ptr<Tunnel>, Route, const ClientInfo&,
                                                             std::chrono::steady_clock::time_point);
extern template asio::awaitable<AfterStream> stream_exchange(Shared&, TlsStream&, beast::flat_buffer&,
                                                             http::request_parser<http::string_body>&,
                                                             std::shared_ptr<Tunnel>, Route, const ClientInfo&,
                                                             std::chrono::steady_clock::time_point);

}  // namespace lumbro::relay
