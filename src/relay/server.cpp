// The relay's listener and its HTTP side: one coroutine per connection reads requests, opens
// tunnels on /api/tunnel and passes every other request down the tunnel it names.
#include <atomic>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "relay/pages.hpp"
#include "relay/serving.hpp"

namespace lumbro::relay {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

// Builds a complete answer that needs no further preparation: callers may still add headers or
// change keep-alive, but a changed body would need prepare_payload() again.
PublicResponse text_response(http::status status, std::string body, unsigned version) {
    PublicResponse res{status, version};
    res.set(http::field::server, "lumbro-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    body.push_back('\n');
    res.body() = std::move(body);
    // Works out Content-Length from the body, so it has to follow the newline and the assignment:
    // "bad request" is 11 characters and goes out as 12 bytes.
    res.prepare_payload();
    return res;
}

PublicResponse retry_later(std::string body, unsigned version) {
    auto res = text_response(http::status::service_unavailable, std::move(body), version);
    res.set(http::field::retry_after, RETRY_AFTER_SECONDS);
    return res;
}

// Tells errors apart by category: the HTTP parser's errors share one, so socket errors and
// timeouts give false. The two exceptions are a peer that closed between requests and one that
// closed in the middle of a message, where nobody is left to read a 400.
bool malformed_request(beast::error_code ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void access_log(const PublicRequest& req, const ClientInfo& client, unsigned status,
                std::chrono::steady_clock::time_point started, std::size_t bytes) {
    // Checked first so that a disabled level costs no formatting on the request path.
    if (!log::enabled(LOG_TARGET, log::Level::info)) return;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // The target is the visitor's text and is escaped before it enters the line. The duration
    // keeps microsecond precision: 1534 microseconds are written as "1.534ms".
    log::write_batched(
        log::Level::info, LOG_TARGET,
        fmt::format("{} {} {}", std::string_view(req.method_string()), escape_for_log(req.target()), status),
        {{"duration", fmt::format("{:.3f}ms", static_cast<double>(micros.count()) / 1000.0)},
         {"bytes", std::to_string(bytes)},
         {"client", client.address}});
}

namespace {

constexpr std::string_view TUNNEL_PATH = "/api/tunnel";

// Declared ahead because answer() calls it. The route is taken by mutable reference since its path
// is moved into the request frame, while its name is still needed afterwards.
asio::awaitable<std::optional<PublicResponse>> exchange(Shared& shared, Tunnel& tunnel, Route& route,
                                                        const PublicRequest& request, const ClientInfo& client,
                                                        asio::awaitable<void> hang_up);

// The answer to one public request other than a tunnel upgrade; nullopt when the visitor hung
// up (`hang_up` completed) before the tunnel answered.
asio::awaitable<std::optional<PublicResponse>> answer(Shared& shared, const PublicRequest& request,
                                                      const ClientInfo& client, asio::awaitable<void> hang_up) {
    auto route = route_request(shared.routing, request[http::field::host], request.target());
    switch (route.kind) {
        case Route::Kind::bad:
            co_return text_response(http::status::bad_request, "bad request target", request.version());
        case Route::Kind::redirect: {
            // A 308 makes the visitor repeat the same method and body at the new location, which a
            // 301 would not guarantee.
            auto res = text_response(http::status::permanent_redirect, fmt::format("see {}", route.location),
                                     request.version());
            res.set(http::field::location, route.location);
            co_return res;
        }
        case Route::Kind::relay:
            co_return relay_page(RelayView{shared.routing, shared.registry, shared.metrics, shared.accepting.load()},
                                 request, route.path);
        case Route::Kind::tunnel:
            break;
    }
    // Holding a shared_ptr keeps the tunnel alive for the whole exchange, even if the registry
    // releases it while the request is waiting.
    std::shared_ptr<Tunnel> tunnel;
    // The name comes from the visitor, so the registry is asked about it only when it is well
    // formed. A malformed name falls through to the 404 below, which then leaves the name out of
    // its text.
    if (valid_tunnel_name(route.name)) tunnel = shared.registry.find(route.name);
    // Asked only after the lookup failed: a tunnel that is present is used at once, one expected
    // back gives a 503 with Retry-After, and any other name gives a 404.
    if (!tunnel && valid_tunnel_name(route.name) && shared.registry.reconnecting(route.name))
        co_return retry_later(fmt::format("the tunnel `{}` is reconnecting; try again in a moment", route.name),
                              request.version());
    if (!tunnel)
        co_return text_response(http::status::not_found,
                                valid_tunnel_name(route.name)
                                    ? fmt::format("no tunnel named `{}`", route.name)
                                    : std::string("no such tunnel"),
                                request.version());

    if (auto name = non_utf8_header(request))
        co_return text_response(http::status::bad_request, fmt::format("header {} is not UTF-8 text", *name),
                                request.version());
    // Tested before the request goes down the tunnel, so no new answer is fetched while too many
    // bytes wait for visitors. The comparison is strict: with a limit of 100, a total of exactly
    // 100 still passes. A relaxed load is enough because no other data depends on this counter.
    if (shared.held_answer_bytes.load(std::memory_order_relaxed) > shared.settings.max_held_answers)
        co_return retry_later("the relay is busy sending answers to slow readers", request.version());

    // An awaitable starts running only when it is awaited, so on the early returns above the
    // hang-up watcher is destroyed without having read from the connection.
    auto res = co_await exchange(shared, *tunnel, route, request, client, std::move(hang_up));
    // Counts what exchange() produced, its own 502, 503 and 504 answers included. Refusals made
    // above and visitors who hung up are not added to the tunnel's figures.
    if (res) tunnel->stats.record(res->result_int(), request.body().size(), res->body().size());
    co_return res;
}

// Sends a public request down its tunnel and turns what comes back into the answer; nullopt
// when the visitor hung up first.
asio::awaitable<std::optional<PublicResponse>> exchange(Shared& shared, Tunnel& tunnel, Route& route,
                                                        const PublicRequest& request, const ClientInfo& client,
                                                        asio::awaitable<void> hang_up) {
    // Relaxed order suffices because the id only has to be unique. The same number goes into the
    // frame as text and to async_exchange as an integer, so the two must stay equal.
    auto id = shared.next_request_id.fetch_add(1, std::memory_order_relaxed);
    // A copy, because the caller's ClientInfo serves the whole connection and the next request on
    // it may name another tunnel with another prefix.
    ClientInfo forwarded = client;
    forwarded.prefix = tunnel_prefix(shared.routing, route.name);
    auto frame = encode_request(std::to_string(id), request, std::move(route.path), forwarded);
    // The visitor's hang-up cancels the exchange, which frees its slot in the tunnel at once.
    auto outcome = co_await (tunnel.async_exchange(id, std::move(frame), use_awaitable) || std::move(hang_up));
    // The alternatives follow the order of the operands: index 0 is the tunnel's reply, index 1
    // the hang-up. Whichever finishes first cancels the other, so no read is left pending on the
    // visitor's connection when the answer is written.
    if (outcome.index() == 1) co_return std::nullopt;
    Reply reply = std::get<0>(std::move(outcome));
    switch (reply.kind) {
        case Reply::Kind::response: {
            PublicResponse res{http::status::ok, request.version()};
            // An answer to HEAD carries no body even when its headers state a length, so the
            // method has to be passed along. A reply that cannot be turned into a response becomes
            // a 502 with the reason as its text.
            if (auto r = fill_response(reply.response, res, request.method() == http::verb::head); !r)
                co_return text_response(http::status::bad_gateway, r.error().message, request.version());
            mount_response(shared.routing, route.name, res);
            co_return res;
        }
        case Reply::Kind::error:
            co_return text_response(http::status::bad_gateway, std::move(reply.message), request.version());
        case Reply::Kind::timeout:
            co_return text_response(http::status::gateway_timeout, "the tunnel did not answer in time",
                                    request.version());
        case Reply::Kind::overloaded:
            co_return text_response(http::status::service_unavailable, "too many requests in flight for this tunnel",
                                    request.version());
        // Both kinds leave the switch and share the 502 at the end.
        case Reply::Kind::gone:
        case Reply::Kind::abandoned:
            break;
    }
    co_return text_response(http::status::bad_gateway, "the tunnel closed before it answered", request.version());
}

// Reads requests from one connection until it closes, answering each in turn.
template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<Shared> shared, Stream stream, ClientInfo client) {
    // The reference stays valid because this coroutine holds its own shared_ptr to the Shared
    // object.
    const auto& settings = shared->settings;
    // Lives outside the loop because a read may take in more than one request. What lies beyond
    // the current one, including bytes gathered by watch_for_hang_up(), stays here for the next
    // parser.
    beast::flat_buffer buffer;
    // Ends the connection with a refusal. Keep-alive is turned off because the unread rest of the
    // request would otherwise be parsed as the next one. The coroutine uses the lambda's captures
    // by reference, so it must be awaited while this frame is alive, as every call below does.
    auto fail_with = [&](http::status status, std::string body) -> asio::awaitable<void> {
        shared->metrics.request_refused(static_cast<unsigned>(status));
        auto res = text_response(status, std::move(body));
        res.keep_alive(false);
        beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
        co_await http::async_write(stream, res, as_tuple(use_awaitable));
        co_await close_gently(stream);
    };
    for (;;) {
        // A Beast parser handles a single message, so each turn of the loop needs a fresh one.
        http::request_parser<http::string_body> parser;
        // The parser takes a 32-bit limit. Without the clamp a setting of 5 GiB would wrap round
        // to 1 GiB; with it the limit becomes UINT32_MAX.
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_header, UINT32_MAX)));
        parser.body_limit(settings.max_body);
        // Slow or idle clients get this long for a whole request head.
        beast::get_lowest_layer(stream).expires_after(settings.head_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
        // The two limit errors belong to the HTTP category as well, so malformed_request() would
        // accept them. They must be tested first to give 431 and 413 instead of 400.
        if (ec == http::error::header_limit)
            co_return co_await fail_with(http::status::request_header_fields_too_large,
                                         "request header fields too large");
        // Can already happen while reading the head, when the Content-Length announces more than
        // body_limit allows.
        if (ec == http::error::body_limit)
            co_return co_await fail_with(http::status::payload_too_large, "request body too large");
        if (ec && malformed_request(ec)) co_return co_await fail_with(http::status::bad_request, "bad request");
        // What remains is a closed connection, a timeout or a socket error, and these end the
        // connection without an answer.
        if (ec) break;
        // Taken after the head has arrived, so the idle time between two requests on a kept
        // connection does not count, while the time to receive the body does.
        auto started = std::chrono::steady_clock::now();

        // A view into the parser's message, valid only until the parser is released. The
        // comparison below drops the query, so "/api/tunnel?x=1" matches too; without a '?' find()
        // gives npos and the whole target is compared.
        std::string_view target = parser.get().target();
        // In host mode a tunnel's host passes every path to its app, this one included.
        if (target.substr(0, target.find('?')) == TUNNEL_PATH &&
            !tunnel_host(shared->routing, parser.get()[http::field::host])) {
            if (websocket::is_upgrade(parser.get())) {
                // The stream and the client move into the tunnel's coroutine, so nothing here may
                // touch them afterwards and the function has to return.
                co_await open_tunnel(shared, std::move(stream), parser.release(), std::move(client));
                co_return;
            }
            shared->metrics.upgrade_refused(Refusal::not_websocket);
            co_return co_await fail_with(http::status::bad_request, "expected a WebSocket upgrade");
        }

        // The body's framing must be one the relay reads, or the rest of the connection would be
        // read as something else.
        if (auto refusal = transfer_coding_refusal(parser.get()))
            co_return co_await fail_with(*refusal, *refusal == http::status::not_implemented
                                                       ? "transfer coding not implemented"
                                                       : "bad transfer coding");

        // A tunnel whose client speaks streams takes the request as a stream.
        if (auto streamed = stream_route(*shared, parser.get())) {
            auto after = co_await stream_exchange(*shared, stream, buffer, parser, std::move(streamed->first),
                                                  std::move(streamed->second), client, started);
            // The stream can carry another request, so the loop goes on with the same buffer and a
            // new parser. Close lets the visitor finish reading first, while drop leaves the loop
            // and closes the socket at once.
            if (after == AfterStream::keep) continue;
            if (after == AfterStream::close) {
                co_await close_gently(stream);
                co_return;
            }
            break;
        }

        // A client that sent this header may hold back its body until it sees the 100. Asking
        // here, after the refusals above, spares it from sending a body that would be turned down.
        // The write's result is not needed, since a broken connection shows up in the body read
        // below.
        if (parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            co_await http::async_write(stream, go_on, as_tuple(use_awaitable));
        }
        if (!parser.is_done()) {
            // One deadline for the entire body; it is not extended as pieces arrive.
            beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
            auto [body_ec, m] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
            if (body_ec == http::error::body_limit)
                co_return co_await fail_with(http::status::payload_too_large, "request body too large");
            if (body_ec && malformed_request(body_ec))
                co_return co_await fail_with(http::status::bad_request, "bad request body");
            if (body_ec) break;
        }

        PublicRequest request = parser.release();
        // The wait for the tunnel must not run under the stream's deadline: a timeout would end
        // the watcher's pending read with an error, and the watcher takes any read error for a
        // hang-up.
        beast::get_lowest_layer(stream).expires_never();
        // Each path below calls request_finished() once to match this, with VISITOR_LEFT when no
        // answer was produced.
        shared->metrics.request_started();
        // The watcher reads the same stream into the same buffer as the parser, which works
        // because the two never read at the same time: the parser is done, and the watcher has
        // ended before the loop reads again.
        auto answered = co_await answer(*shared, request, client,
                                        watch_for_hang_up(stream, buffer, settings.max_header));
        if (!answered) {
            shared->metrics.request_finished(VISITOR_LEFT, std::chrono::steady_clock::now() - started,
                                             request.body().size(), 0);
            access_log(request, client, VISITOR_LEFT, started, 0);
            break;
        }
        PublicResponse& response = *answered;
        // Recorded before the write, so the duration covers the body and the tunnel's answer but
        // not the delivery to a slow visitor.
        shared->metrics.request_finished(response.result_int(), std::chrono::steady_clock::now() - started,
                                         request.body().size(), response.body().size());
        bool keep_alive = request.keep_alive();
        // The visitor's request decides whether the connection stays open, and the answer has to
        // announce the same choice that is acted on after the write.
        response.keep_alive(keep_alive);
        access_log(request, client, response.result_int(), started, response.body().size());
        // Gives the bytes back when this iteration ends, whether by the next request, a failed
        // write or the return after close_gently(). answer() compares the running total with
        // max_held_answers.
        HeldAnswer held(shared->held_answer_bytes, response.body().size());

        beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
        auto [write_ec, w] = co_await http::async_write(stream, response, as_tuple(use_awaitable));
        if (write_ec) break;
        if (!keep_alive) {
            co_await close_gently(stream);
            co_return;
        }
    }
    // Reached through the breaks above, where the visitor is gone or no answer is still on its
    // way, so the socket can close without draining its input.
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket) {
    beast::error_code ec;
    // Fails when the peer has already disconnected, and then there is nobody to serve. The address
    // has to be read here, before the socket moves into the stream.
    auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    // Sends small writes at once instead of letting the system collect them. A failure costs only
    // latency, so the error is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    // Starts with the scheme the public sees, which can be https even on a plain socket when
    // something in front of the relay handles TLS.
    ClientInfo client{peer.address().to_string(), shared->public_scheme, {}};
    beast::tcp_stream stream(std::move(socket));
    if (!shared->tls) {
        co_await serve_http(shared, std::move(stream), std::move(client));
        co_return;
    }
    client.proto = "https";
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *shared->tls);
    // Gives the handshake a deadline of its own, so a silent peer cannot hold the connection;
    // serve_http() sets a new one for the first request head.
    beast::get_lowest_layer(tls).expires_after(shared->settings.head_timeout);
    auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (hs_ec) co_return;
    co_await serve_http(shared, std::move(tls), std::move(client));
}

// Must be owned by a shared_ptr before start() or stop(), because both take shared_from_this() to
// keep the object alive for their pending work. The acceptor has its own strand, on which the
// accept loop runs and stop() closes it, so the two never touch it at once.
class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(asio::io_context& ioc, std::shared_ptr<Shared> shared)
        : ioc_(ioc), shared_(std::move(shared)), acceptor_(asio::make_strand(ioc)) {}

    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is reported.
    Result<> open(const tcp::endpoint& endpoint) {
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        // Has to come before bind() to take effect; it lets a restarted relay bind while old
        // connections on the port are still winding down.
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return std::unexpected(os_error(ec.value()).context(
                fmt::format("listening on {}", format_endpoint(endpoint))));
        // With a listen port of 0 the system picks the port, and this is how the relay learns
        // which one it got.
        local_ = acceptor_.local_endpoint(ec);
        return {};
    }

    static std::string format_endpoint(const tcp::endpoint& e) {
        if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
        return fmt::format("{}:{}", e.address().to_string(), e.port());
    }

    tcp::endpoint local_endpoint() const override { return local_; }
    const std::string& public_base() const override { return shared_->routing.base; }
    std::string public_url(std::string_view name) const override { return shared_->routing.public_url(name); }
    std::size_t tunnel_count() const override { return shared_->registry.size(); }

    // The port has been listening since open(), so connections made before this call wait in the
    // system's queue until the loop accepts them.
    void start() override {
        shared_->accepting = true;
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }

    void stop() override {
        shared_->accepting = false;
        // The close goes through the strand because stop() may run on another thread while the
        // accept loop is using the acceptor. It makes the pending accept fail, which ends the
        // loop.
        asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            self->acceptor_.close(ignored);
        });
        for (auto& tunnel : shared_->registry.all()) {
            // Out of the table at once: the table holds the tunnel and the tunnel's end handler
            // holds the table, so a tunnel whose close never runs (its io_context is stopped
            // first) would otherwise keep both alive for good.
            shared_->registry.release(tunnel->name(), tunnel.get());
            tunnel->close(websocket::close_code::going_away, "relay shutting down");
        }
    }

    std::size_t live_tunnels() const { return shared_->live_tunnels.load(); }

    // Builds the whole new set on the side and swaps it in only when it is complete, so a failed
    // read leaves the current tokens and tunnels as they were.
    Result<std::size_t> reload_tokens() override {
        const auto& s = shared_->settings;
        if (s.tokens_file.empty()) return fail("no --tokens-file to read again");
        Settings fresh;
        // Relies on the tokens that do not come from the file standing first. With fixed_tokens at
        // 2 and five tokens in the settings, the first two are kept and the other three must come
        // from the file again. The settings themselves stay unchanged, so the next reload starts
        // from the same two.
        fresh.tokens.assign(s.tokens.begin(), s.tokens.begin() + static_cast<std::ptrdiff_t>(s.fixed_tokens));
        if (auto r = add_tokens_file(fresh, s.tokens_file); !r) return std::unexpected(r.error());
        // Tests the combined list: an empty file is accepted as long as there are fixed tokens.
        if (fresh.tokens.empty()) return fail("{} holds no token; keeping the tokens loaded before", s.tokens_file);
        auto accepted = std::make_shared<const TokenSet>(fresh.tokens);
        // Stored before the tunnels are closed, so that a client coming straight back meets the
        // new set. Whoever still holds the old pointer can finish with the old set.
        shared_->tokens.store(accepted);
        for (auto& tunnel : shared_->registry.remove_not_owned_by(*accepted)) {
            LOG_INFO(LOG_TARGET, "tunnel {}: its token was removed, closing it", tunnel->name());
            tunnel->close(websocket::close_code::policy_error, "token revoked");
        }
        return accepted->size();
    }

private:
    // Takes the pointer by value, so the server lives at least until the loop has ended.
    static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        for (;;) {
            // Gives every connection its own strand: the handlers of one connection do not run in
            // parallel, while different connections can use different workers.
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(self->ioc_),
                                                                       as_tuple(use_awaitable));
            // The second test covers a close that happens during the pause below: the next accept
            // then fails with a different error, and without the test the loop would go on
            // retrying for good.
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) break;
            if (ec) {
                // Out of descriptors or memory: wait a little instead of spinning.
                LOG_WARN(LOG_TARGET, "accept failed: {}", ec.message());
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                co_await pause.async_wait(as_tuple(use_awaitable));
                continue;
            }
            // Fetched in a statement of its own because the order in which call arguments are
            // evaluated is not fixed, and the socket is moved from in the same call.
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_connection(self->shared_, std::move(socket)), asio::detached);
        }
    }

    asio::io_context& ioc_;
    std::shared_ptr<Shared> shared_;
    tcp::acceptor acceptor_;
    tcp::endpoint local_;
};

// Takes literal addresses and looks up no names. "localhost" is the one exception and means IPv4
// loopback, not "::1".
Result<asio::ip::address> listen_address(const std::string& host) {
    if (host == "localhost") return asio::ip::make_address("127.0.0.1");
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("--listen: \"{}\" is not an IP address", host);
    return address;
}

}  // namespace

// Opens the port before it works out the routing, because a derived public URL needs the real
// port. Routing and scheme are filled in without a lock, so this must be finished before start()
// lets connections read them.
Result<std::shared_ptr<Server>> Server::create(asio::io_context& ioc, Settings settings) {
    auto address = listen_address(settings.listen_host);
    if (!address) return std::unexpected(address.error());
    auto shared = std::make_shared<Shared>(std::move(settings));
    auto& s = shared->settings;
    if (!s.tls_cert.empty()) {
        shared->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        // The generic server method negotiates the version, and these options leave TLS 1.2 as the
        // oldest one accepted.
        shared->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        beast::error_code ec;
        shared->tls->use_certificate_chain_file(s.tls_cert, ec);
        if (ec) return fail("loading the certificate {}: {}", s.tls_cert, ec.message());
        // Loaded after the certificate, so OpenSSL can compare the two and a key that does not
        // belong to it fails here, at startup.
        shared->tls->use_private_key_file(s.tls_key, ssl::context::pem, ec);
        if (ec) return fail("loading the key {}: {}", s.tls_key, ec.message());
    }
    auto server = std::make_shared<ServerImpl>(ioc, shared);
    if (auto r = server->open(tcp::endpoint(*address, s.listen_port)); !r) return std::unexpected(r.error());

    std::string scheme = shared->tls ? "https" : "http";
    std::string derived;
    if (s.public_url.empty()) {
        auto local = server->local_endpoint();
        std::string host = local.address().to_string();
        if (local.address().is_unspecified()) host = local.address().is_v6() ? "::1" : "127.0.0.1";
        if (local.address().is_v6()) host = "[" + host + "]";
        derived = fmt::format("{}://{}:{}", scheme, host, local.port());
    }
    shared->routing = routing_of(s.public_url, std::move(derived));
    // A configured public URL decides the scheme even if the relay itself listens without TLS, as
    // it does behind a proxy that handles TLS.
    if (!s.public_url.empty()) scheme = shared->routing.scheme;
    shared->public_scheme = scheme;
    return std::shared_ptr<Server>(std::move(server));
}

namespace {

// Every public request arms a read or write deadline of some seconds. The reactor reprograms
// its kernel timer whenever a new deadline is the earliest of all, which without this would be
// most of them; a timer that always stands within the next second keeps them from being first.
// It also writes the access log's held lines, so none waits longer than its period.
asio::awaitable<void> pace_timers() {
    asio::steady_timer pace(co_await asio::this_coro::executor);
    for (;;) {
        pace.expires_after(std::chrono::milliseconds(500));
        auto [ec] = co_await pace.async_wait(as_tuple(use_awaitable));
        // Runs before the error check, so the held lines are written even when the wait was cut
        // short.
        log::flush();
        if (ec) co_return;
    }
}

}  // namespace

// Returns 1 when the server could not be created and 0 after a stop by signal. The settings move
// into the coroutine, which owns them until it hands them to Server::create().
int run(Settings settings) {
    log::init_from_env();
    const int status = runtime::run(runtime::worker_count(), [settings = std::move(settings)]() mutable -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // The cast is not checked at run time: it relies on the runtime running this coroutine on
        // an io_context.
        auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
        // Installed before the first line, so a stop right after start is caught.
        asio::signal_set signals(ex, SIGINT, SIGTERM);
#ifdef SIGHUP
        signals.add(SIGHUP);  // re-reads the tokens file
#endif
        // Both flags are read now because the settings are moved into Server::create() below.
        bool derived = settings.public_url.empty();
        bool tls = !settings.tls_cert.empty();
        auto server = Server::create(ioc, std::move(settings));
        if (!server) {
            console::err(fmt::format("Error: {}\n", server.error().report()));
            co_return 1;
        }
        auto local = (*server)->local_endpoint();
        // Shows how the socket itself is served, so the scheme comes from the certificate setting
        // and may differ from that of the public URLs on the next line.
        console::out(fmt::format("Listening on {}://{}\n", tls ? "https" : "http",
                                 ServerImpl::format_endpoint(local)));
        console::out(fmt::format("Public URLs: {}\n", (*server)->public_url("NAME")));
        if (derived && local.address().is_unspecified())
            console::out("Listening on every address: set --public-url to the address the public uses\n");
        (void)console::flush();
        (*server)->start();
        asio::co_spawn(ex, pace_timers(), asio::detached);

        for (;;) {
            // Each wait delivers one signal, so the loop has to wait again after a SIGHUP. Any
            // other signal, or a failed wait, leads to the stop.
            auto [ec, signal] = co_await signals.async_wait(as_tuple(use_awaitable));
#ifdef SIGHUP
            if (!ec && signal == SIGHUP) {
                if (auto n = (*server)->reload_tokens())
                    LOG_INFO(LOG_TARGET, "tokens reloaded: {} tokens loaded", *n);
                else
                    LOG_WARN(LOG_TARGET, "tokens not reloaded: {}", n.error().report());
                continue;
            }
#endif
            LOG_INFO(LOG_TARGET, "signal {} received, stopping", signal);
            break;
        }
        (*server)->stop();
        // Give the tunnels a moment to send their close frames.
        auto* impl = static_cast<ServerImpl*>(server->get());
        asio::steady_timer wait(ex);
        // Waits at most 100 times 20 ms, about 2 seconds, and ends as soon as no tunnel is live,
        // so a client that does not answer the close cannot hold up the exit.
        for (int i = 0; i < 100 && impl->live_tunnels() > 0; ++i) {
            wait.expires_after(std::chrono::milliseconds(20));
            co_await wait.async_wait(as_tuple(use_awaitable));
        }
        log::flush();
        (void)console::flush();
        co_return 0;
    });
    // Access lines of requests that ended during the stop.
    log::flush();
    return status;
}

}  // namespace lumbro::relay
