// The relay's listener and its HTTP side: one coroutine per connection reads requests, opens
// tunnels on /api/tunnel and passes every other request down the tunnel it names.
#include <atomic>
#include <charconv>
#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "proto/streams_negotiation.hpp"
#include "relay/forwarding.hpp"
#include "relay/metrics.hpp"
#include "relay/pages.hpp"
#include "relay/registry.hpp"
#include "relay/relay.hpp"
#include "relay/routing.hpp"
#include "relay/tunnel.hpp"

namespace lumbro::relay {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view TUNNEL_PATH = "/api/tunnel";
constexpr std::string_view NAME_RULE = "name must be 2 to 32 characters of a-z, 0-9 and \"-\"";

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

PublicResponse text_response(http::status status, std::string body, unsigned version = 11) {
    PublicResponse res{status, version};
    res.set(http::field::server, "lumbro-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    body.push_back('\n');
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

// The status logged for a request whose visitor left before its answer came.
constexpr unsigned VISITOR_LEFT = 499;

// Seconds a visitor is told to wait when the relay cannot take its request now.
constexpr std::string_view RETRY_AFTER_SECONDS = "5";

PublicResponse retry_later(std::string body, unsigned version) {
    auto res = text_response(http::status::service_unavailable, std::move(body), version);
    res.set(http::field::retry_after, RETRY_AFTER_SECONDS);
    return res;
}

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
                                                       as_tuple(use_awaitable));
        buffer.commit(n);
        if (ec) co_return;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(as_tuple(use_awaitable));
}

// Whether a failed read of a request is the request's fault (answered with 400).
bool malformed_request(beast::error_code ec) {
    return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One public request, one line: method, path, status, duration, bytes. Lines are written in
// batches: pace_timers() writes what is held at least every half second, and the relay writes
// the rest before it ends.
void access_log(const PublicRequest& req, const ClientInfo& client, unsigned status,
                std::chrono::steady_clock::time_point started, std::size_t bytes) {
    if (!log::enabled(LOG_TARGET, log::Level::info)) return;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    log::write_batched(
        log::Level::info, LOG_TARGET,
        fmt::format("{} {} {}", std::string_view(req.method_string()), escape_for_log(req.target()), status),
        {{"duration", fmt::format("{:.3f}ms", static_cast<double>(micros.count()) / 1000.0)},
         {"bytes", std::to_string(bytes)},
         {"client", client.address}});
}

// Closes a connection after its last answer, letting the peer read it first: a socket closed
// with unread input would reset the connection and destroy the answer in flight.
template <class Stream>
asio::awaitable<void> close_gently(Stream& stream) {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(std::chrono::seconds(2));
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        co_await stream.async_shutdown(as_tuple(use_awaitable));
    } else {
        beast::error_code ec;
        lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
        char sink[4096];
        std::size_t drained = 0;
        while (!ec && drained < (1u << 20)) {
            auto [read_ec, n] = co_await lowest.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
            ec = read_ec;
            drained += n;
        }
    }
    beast::error_code ignored;
    lowest.socket().close(ignored);
}

// The `name` query parameter, form-decoded; nullopt when absent, "" when undecodable.
std::optional<std::string> name_parameter(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) != "name") continue;
        std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '+') {
                value.push_back(' ');
            } else if (c == '%' && i + 2 < raw.size()) {
                auto hex = [](char h) -> int {
                    if (h >= '0' && h <= '9') return h - '0';
                    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
                    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
                    return -1;
                };
                int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
                if (hi < 0 || lo < 0) return std::string();
                value.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else if (c == '%') {
                return std::string();
            } else {
                value.push_back(c);
            }
        }
        return value;
    }
    return std::nullopt;
}

// "Bearer TOKEN" (the scheme in any case) -> TOKEN.
std::optional<std::string_view> bearer_token(std::string_view value) {
    constexpr std::string_view scheme = "bearer ";
    if (value.size() <= scheme.size() || !ascii_iequals(value.substr(0, scheme.size()), scheme))
        return std::nullopt;
    return trim(value.substr(scheme.size()));
}

// Opens a tunnel on an upgrade request to /api/tunnel, or refuses it with an HTTP answer.
template <class Stream>
asio::awaitable<void> open_tunnel(std::shared_ptr<Shared> shared, Stream stream, PublicRequest request,
                                  ClientInfo client) {
    auto refuse = [&](http::status status, std::string body) -> asio::awaitable<void> {
        auto res = text_response(status, std::move(body), request.version());
        res.keep_alive(false);
        LOG_INFO(LOG_TARGET, "tunnel refused: {} {}", static_cast<unsigned>(status), std::string_view(res.body()));
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
        co_await http::async_write(stream, res, as_tuple(use_awaitable));
        co_await close_gently(stream);
    };

    auto token = bearer_token(request[http::field::authorization]);
    auto owner = token ? shared->tokens.load()->check(*token) : std::nullopt;
    if (!owner) {
        shared->metrics.upgrade_refused(Refusal::invalid_token);
        co_return co_await refuse(http::status::unauthorized, "invalid token");
    }

    auto wanted = name_parameter(request.target());
    if (wanted && !valid_tunnel_name(*wanted)) {
        shared->metrics.upgrade_refused(Refusal::invalid_name);
        co_return co_await refuse(http::status::bad_request, fmt::format("invalid name: {}", NAME_RULE));
    }
    if (wanted && reserved_tunnel_name(*wanted)) {
        shared->metrics.upgrade_refused(Refusal::reserved_name);
        co_return co_await refuse(http::status::conflict, fmt::format("name `{}` is reserved", *wanted));
    }

    struct Live {
        std::shared_ptr<Shared> shared;
        explicit Live(std::shared_ptr<Shared> s) : shared(std::move(s)) { ++shared->live_tunnels; }
        ~Live() { --shared->live_tunnels; }
    };
    auto live = std::make_shared<Live>(shared);
    auto on_end = [shared, live](Tunnel& t) {
        shared->registry.release(t.name(), &t);
        LOG_INFO(LOG_TARGET, "tunnel {} closed", t.name());
    };
    auto tunnel = std::make_shared<TunnelConnection<Stream>>(std::move(stream), std::string(), shared->settings,
                                                             std::move(on_end));
    Registry::ClaimResult claim{Registry::Claim::conflict, nullptr};
    if (wanted) {
        tunnel->set_name(*wanted);
        claim = shared->registry.claim(*wanted, *owner, tunnel);
        if (claim.result == Registry::Claim::conflict) {
            shared->metrics.upgrade_refused(Refusal::name_taken);
            auto res = text_response(http::status::conflict, fmt::format("name `{}` is taken", *wanted),
                                     request.version());
            res.keep_alive(false);
            LOG_INFO(LOG_TARGET, "tunnel refused: name {} is taken", *wanted);
            co_return co_await tunnel->reject(std::move(res));
        }
    } else {
        // A random name; another tunnel may hold it, so try a few.
        for (int attempt = 0; attempt < 16 && claim.result == Registry::Claim::conflict; ++attempt) {
            auto name = random_tunnel_name();
            if (shared->registry.find(name)) continue;
            tunnel->set_name(name);
            claim = shared->registry.claim(name, *owner, tunnel);
        }
        if (claim.result == Registry::Claim::conflict) {
            shared->metrics.upgrade_refused(Refusal::no_free_name);
            co_return co_await tunnel->reject(
                text_response(http::status::service_unavailable, "no free name", request.version()));
        }
    }
    if (claim.replaced) claim.replaced->close(websocket::close_code::policy_error, "replaced by a new connection");
    // A reload between the token check and the claim has not seen this tunnel.
    if (!shared->tokens.load()->contains(*owner)) {
        shared->registry.release(tunnel->name(), tunnel.get());
        co_return co_await tunnel->reject(text_response(http::status::unauthorized, "invalid token", request.version()));
    }

    const auto& name = tunnel->name();
    proto::Frame::Ready ready_frame{name, shared->routing.public_url(name)};
    auto ready = shared->settings.streams ? proto::encode_ready_offering_streams(ready_frame)
                                          : proto::encode_frame(proto::Frame{std::move(ready_frame)});
    auto ec = co_await tunnel->accept(request, std::move(ready));
    if (ec) {
        LOG_INFO(LOG_TARGET, "tunnel {} failed its upgrade: {}", name, ec.message());
        tunnel->abandon();
        co_return;
    }
    LOG_INFO(LOG_TARGET, "tunnel {} open from {}", name, client.address);
    tunnel->start();
}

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
    std::shared_ptr<Tunnel> tunnel;
    if (valid_tunnel_name(route.name)) tunnel = shared.registry.find(route.name);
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
    if (shared.held_answer_bytes.load(std::memory_order_relaxed) > shared.settings.max_held_answers)
        co_return retry_later("the relay is busy sending answers to slow readers", request.version());

    auto res = co_await exchange(shared, *tunnel, route, request, client, std::move(hang_up));
    if (res) tunnel->stats.record(res->result_int(), request.body().size(), res->body().size());
    co_return res;
}

// Sends a public request down its tunnel and turns what comes back into the answer; nullopt
// when the visitor hung up first.
asio::awaitable<std::optional<PublicResponse>> exchange(Shared& shared, Tunnel& tunnel, Route& route,
                                                        const PublicRequest& request, const ClientInfo& client,
                                                        asio::awaitable<void> hang_up) {
    auto id = shared.next_request_id.fetch_add(1, std::memory_order_relaxed);
    ClientInfo forwarded = client;
    forwarded.prefix = tunnel_prefix(shared.routing, route.name);
    auto frame = encode_request(std::to_string(id), request, std::move(route.path), forwarded);
    // The visitor's hang-up cancels the exchange, which frees its slot in the tunnel at once.
    auto outcome = co_await (tunnel.async_exchange(id, std::move(frame), use_awaitable) || std::move(hang_up));
    if (outcome.index() == 1) co_return std::nullopt;
    Reply reply = std::get<0>(std::move(outcome));
    switch (reply.kind) {
        case Reply::Kind::response: {
            PublicResponse res{http::status::ok, request.version()};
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
        case Reply::Kind::gone:
        case Reply::Kind::abandoned:
            break;
    }
    co_return text_response(http::status::bad_gateway, "the tunnel closed before it answered", request.version());
}

// What a streamed request leaves of its connection.
enum class AfterStream { keep, close, drop };

// Waits until cancelled.
asio::awaitable<void> until_cancelled() {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(use_awaitable);
}

// Whether a request asks for a protocol upgrade (Upgrade, and Connection naming it).
bool upgrade_request(const PublicRequest& request) {
    if (request[http::field::upgrade].empty()) return false;
    for (const auto& field : request)
        if (field.name() == http::field::connection && http::token_list(field.value()).exists("upgrade")) return true;
    return false;
}

// The tunnel that takes a public request as a stream: the one it routes to, when its client
// accepted streams; nullopt sends the request the base way (which also answers every refusal).
std::optional<std::pair<std::shared_ptr<Tunnel>, Route>> stream_route(Shared& shared, const PublicRequest& request) {
    auto route = route_request(shared.routing, request[http::field::host], request.target());
    if (route.kind != Route::Kind::tunnel || !valid_tunnel_name(route.name)) return std::nullopt;
    auto tunnel = shared.registry.find(route.name);
    if (!tunnel || !tunnel->streams_accepted()) return std::nullopt;
    if (shared.held_answer_bytes.load(std::memory_order_relaxed) > shared.settings.max_held_answers) return std::nullopt;
    return std::pair{std::move(tunnel), std::move(route)};
}

// Carries one public request, whose head the parser holds, over a stream of the tunnel: the
// body goes out as it arrives from the visitor, and the answer is written to the visitor as the
// client's HEAD and DATA come in. An upgrade becomes a two-way pipe after a 101.
template <class Stream>
asio::awaitable<AfterStream> stream_exchange(Shared& shared, Stream& stream, beast::flat_buffer& buffer,
                                             http::request_parser<http::string_body>& parser,
                                             std::shared_ptr<Tunnel> tunnel, Route route, const ClientInfo& client,
                                             std::chrono::steady_clock::time_point started) {
    using Kind = StreamEvent::Kind;
    const auto& settings = shared.settings;
    auto& lowest = beast::get_lowest_layer(stream);
    auto& request = parser.get();
    const unsigned version = request.version();
    const bool upgrade = parser.is_done() && upgrade_request(request);
    const auto executor = co_await asio::this_coro::executor;
    shared.metrics.request_started();

    // The request's line in the log, metrics and the dashboard, once it ends.
    std::size_t in = 0, out = 0;
    auto record = [&](unsigned status) {
        shared.metrics.request_finished(status, std::chrono::steady_clock::now() - started, in, out);
        access_log(request, client, status, started, out);
        if (status != VISITOR_LEFT) tunnel->stats.record(status, in, out);
    };
    // An answer of the relay's own, before any of the client's went out.
    auto refuse = [&](PublicResponse res) -> asio::awaitable<AfterStream> {
        bool keep = parser.is_done() && request.keep_alive();
        res.keep_alive(keep);
        record(res.result_int());
        lowest.expires_after(settings.body_timeout);
        auto [ec, n] = co_await http::async_write(stream, res, as_tuple(use_awaitable));
        if (ec) co_return AfterStream::drop;
        co_return keep ? AfterStream::keep : AfterStream::close;
    };

    ClientInfo forwarded = client;
    forwarded.prefix = tunnel_prefix(shared.routing, route.name);
    // The path as a frame would carry it: bytes that are not UTF-8 percent-encoded, so the app
    // sees the same target whichever way the request travels.
    proto::StreamMessage::Open open{std::string(request.method_string()), percent_encode_invalid_utf8(route.path),
                                    stream_request_headers(request, forwarded, upgrade)};
    std::uint8_t flags = upgrade ? proto::stream_flags::UPGRADE : parser.is_done() ? proto::stream_flags::END : 0;
    auto inbox = std::make_shared<StreamInbox>(executor);
    auto opening = co_await tunnel->async_open_stream(std::move(open), flags, inbox, use_awaitable);
    switch (opening.result) {
        case StreamOpening::Result::opened:
            break;
        case StreamOpening::Result::gone:
            co_return co_await refuse(
                text_response(http::status::bad_gateway, "the tunnel closed before it answered", version));
        case StreamOpening::Result::overloaded:
            co_return co_await refuse(text_response(http::status::service_unavailable,
                                                    "too many requests in flight for this tunnel", version));
        case StreamOpening::Result::refused:
            co_return co_await refuse(text_response(http::status::bad_request, "bad request", version));
    }
    const auto id = opening.id;

    // Shared by the two sides below, which run on this connection's executor.
    bool upload_done = (flags & proto::stream_flags::END) != 0 || upgrade;
    bool head_seen = false;
    bool switched = false;  // a 101 went out: the connection is the upgraded protocol's now
    auto last_activity = std::chrono::steady_clock::now();
    asio::steady_timer head_written(executor, std::chrono::steady_clock::time_point::max());

    // The visitor's side of the connection: the request body as DATA within the client's credit,
    // then a watch for the visitor hanging up until the answer's head went out; after a 101, the
    // upgraded connection's bytes. Problems go to the inbox, for the answer's side to act on.
    auto upload = [&]() -> asio::awaitable<void> {
        if (!upload_done) {
            if (request[http::field::expect] == "100-continue") {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                lowest.expires_after(settings.body_timeout);
                co_await http::async_write(stream, go_on, as_tuple(use_awaitable));
            }
            // Beast reads only into the buffer's free room (512 bytes once the head is
            // consumed): room for a whole chunk keeps a large body from arriving in crumbs.
            if (buffer.capacity() < proto::MAX_STREAM_DATA) buffer.reserve(proto::MAX_STREAM_DATA);
            while (!parser.is_done()) {
                lowest.expires_after(settings.body_timeout);
                auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, as_tuple(use_awaitable));
                if (ec) {
                    inbox->push(StreamEvent::of(ec == http::error::body_limit ? Kind::too_large
                                                : malformed_request(ec)      ? Kind::bad_body
                                                                              : Kind::visitor_gone));
                    co_return co_await until_cancelled();
                }
                auto& body = parser.get().body();
                if (body.empty() && !parser.is_done()) continue;
                std::string chunk;
                chunk.swap(body);
                in += chunk.size();
                last_activity = std::chrono::steady_clock::now();
                if (!co_await tunnel->async_send_data(id, std::move(chunk), parser.is_done(), use_awaitable))
                    co_return co_await until_cancelled();  // the stream ended; the inbox says why
            }
            upload_done = true;
        }
        lowest.expires_never();
        if (!head_seen) {
            auto watched = co_await (watch_for_hang_up(stream, buffer, settings.max_header) ||
                                     head_written.async_wait(as_tuple(use_awaitable)));
            // A hang-up seen as the head went out is left to the writes that follow (a HEAD
            // request's visitor may leave as soon as it has the head).
            if (watched.index() == 0 && !head_seen) {
                inbox->push(StreamEvent::of(Kind::visitor_gone));
                co_return co_await until_cancelled();
            }
        }
        if (!switched) co_return co_await until_cancelled();
        // The upgraded connection, visitor to client: what the visitor sent early first.
        for (;;) {
            if (buffer.size() == 0) {
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(proto::MAX_STREAM_DATA),
                                                               as_tuple(use_awaitable));
                buffer.commit(n);
                if (ec && n == 0) {
                    bool ended = ec == asio::error::eof || ec == ssl::error::stream_truncated;
                    if (ended && co_await tunnel->async_send_data(id, std::string(), true, use_awaitable))
                        inbox->push(StreamEvent::of(Kind::visitor_ended));
                    else
                        inbox->push(StreamEvent::of(Kind::visitor_gone));
                    co_return co_await until_cancelled();
                }
            }
            auto chunk = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            in += chunk.size();
            if (!co_await tunnel->async_send_data(id, std::move(chunk), false, use_awaitable))
                co_return co_await until_cancelled();
        }
    };

    // What the answer's side ends with: an answer of the relay's own to write (status and
    // text), or what becomes of the connection after the client's answer.
    struct Ending {
        unsigned status = 0;
        std::string text;
        AfterStream after = AfterStream::drop;
        unsigned logged = 0;  // the status for the log when the answer went out
    };
    // Why the stream failed, for an event that is no HEAD or DATA; the stream is reset where
    // the relay is the one to end it.
    auto failure = [&](StreamEvent& event) -> Ending {
        switch (event.kind) {
            case Kind::reset:
                return {502, std::move(event.reason)};
            case Kind::gone:
                return {502, "the tunnel closed before it answered"};
            case Kind::too_large:
                tunnel->reset_stream(id, "request body too large");
                return {413, "request body too large"};
            case Kind::bad_body:
                tunnel->reset_stream(id, "visitor disconnected");
                return {400, "bad request body"};
            case Kind::visitor_gone:
                tunnel->reset_stream(id, "visitor disconnected");
                return {VISITOR_LEFT, {}};
            default:
                tunnel->reset_stream(id, "unexpected message before HEAD");
                return {502, "the tunnel answered out of order"};
        }
    };

    auto answer = [&]() -> asio::awaitable<Ending> {
        // The head, within the answer time-out since the last sign of life.
        StreamEvent head;
        for (;;) {
            auto event = co_await inbox->next(last_activity + settings.request_timeout);
            if (!event) {
                if (last_activity + settings.request_timeout > std::chrono::steady_clock::now()) continue;
                tunnel->reset_stream(id, "stream idle");
                co_return Ending{504, "the tunnel did not answer in time"};
            }
            if (event->kind == Kind::head) {
                head = std::move(*event);
                break;
            }
            co_return failure(*event);
        }
        head_seen = true;
        last_activity = std::chrono::steady_clock::now();
        bool upgraded = upgrade && head.status == 101;
        if (head.status < 200 && !upgraded) {
            tunnel->reset_stream(id, fmt::format("status {} cannot answer this request", head.status));
            co_return Ending{502, fmt::format("the tunnel answered with status {}", head.status)};
        }

        // The head as the visitor gets it: the client's fields in order, repeated ones kept,
        // mounted under the tunnel's public URL.
        http::response<http::empty_body> res{static_cast<http::status>(head.status), version};
        std::optional<std::uint64_t> length;
        bool bad_length = false;
        const auto prefix = tunnel_prefix(shared.routing, route.name);
        for (auto& [name, value] : head.headers) {
            auto lower = ascii_lowercase(name);
            if (lower == "content-length") {
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                if (ec != std::errc() || end != value.data() + value.size() || (length && *length != n))
                    bad_length = true;
                length = n;
                continue;
            }
            if (upgraded && (lower == "upgrade" || lower == "connection")) {
                res.insert(name, value);
                continue;
            }
            if (hop_by_hop(lower)) continue;
            if (lower == "location")
                value = mount_location(shared.routing, route.name, value);
            else if (lower == "set-cookie" && !prefix.empty())
                value = mount_set_cookie(prefix, value);
            res.insert(name, value);
        }
        if (bad_length) {
            tunnel->reset_stream(id, "bad Content-Length");
            co_return Ending{502, "the tunnel answered with a bad Content-Length"};
        }
        const bool head_request = request.method() == http::verb::head;
        const bool bodiless = head_request || head.status == 204 || head.status == 304 || upgraded;
        enum class Framing { none, length, chunked, close } framing = Framing::none;
        if (!bodiless) {
            if (!length && head.end) length = 0;
            framing = length ? Framing::length : version >= 11 ? Framing::chunked : Framing::close;
        }
        if (length && (head_request || !bodiless)) res.content_length(*length);
        if (framing == Framing::chunked) res.chunked(true);
        // The request's body must have been read whole for the connection to carry another.
        bool keep = !upgraded && framing != Framing::close && request.keep_alive() && upload_done;
        if (!upgraded) res.keep_alive(keep);

        http::response_serializer<http::empty_body> serializer(res);
        lowest.expires_after(settings.body_timeout);
        auto [head_ec, w] = co_await http::async_write_header(stream, serializer, as_tuple(use_awaitable));
        if (head_ec) {
            tunnel->reset_stream(id, "visitor disconnected");
            co_return Ending{0, {}, AfterStream::drop, VISITOR_LEFT};
        }
        switched = upgraded;
        // An upgraded connection may rest for as long as its peers like; a deadline would also
        // cut the visitor's side, which reads at the same time.
        if (upgraded) lowest.expires_never();
        head_written.cancel();
        const unsigned status = head.status;

        // The body (or the upgraded connection's bytes, client to visitor) as DATA comes; credit
        // goes back once half the window reached the visitor.
        std::uint32_t ungranted = 0;
        std::uint64_t written = 0;
        // An upgrade refused by the app leaves an ordinary answer: the relay's half ends here.
        if (upgrade && !upgraded) co_await tunnel->async_send_data(id, std::string(), true, use_awaitable);
        // A body the visitor takes none of (HEAD, 204, 304) is read to its END and dropped.
        bool client_ended = head.end;
        bool visitor_ended = false;
        while (!(client_ended && (!upgraded || visitor_ended))) {
            auto deadline = upgraded ? std::chrono::steady_clock::time_point::max()
                                     : last_activity + settings.request_timeout;
            auto event = co_await inbox->next(deadline);
            if (!event) {
                if (last_activity + settings.request_timeout > std::chrono::steady_clock::now()) continue;
                tunnel->reset_stream(id, "stream idle");
                co_return Ending{0, {}, AfterStream::drop, status};
            }
            if (event->kind == Kind::visitor_ended) {
                visitor_ended = true;
                continue;
            }
            if (event->kind != Kind::data || client_ended) {
                auto failed = failure(*event);
                co_return Ending{0, {}, AfterStream::drop, failed.status == VISITOR_LEFT ? VISITOR_LEFT : status};
            }
            last_activity = std::chrono::steady_clock::now();
            auto& bytes = event->bytes;
            if (framing == Framing::length && written + bytes.size() > *length) {
                tunnel->reset_stream(id, "more body than its Content-Length");
                co_return Ending{0, {}, AfterStream::drop, status};
            }
            beast::error_code ec;
            if (!upgraded) lowest.expires_after(settings.body_timeout);
            if (!bytes.empty() && framing == Framing::chunked)
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(stream, http::make_chunk(asio::buffer(bytes)), as_tuple(use_awaitable));
            else if (!bytes.empty() && (framing != Framing::none || upgraded))
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(stream, asio::buffer(bytes), as_tuple(use_awaitable));
            if (!ec && event->end && framing == Framing::chunked)
                std::tie(ec, std::ignore) =
                    co_await asio::async_write(stream, http::make_chunk_last(), as_tuple(use_awaitable));
            if (ec) {
                // The write failing is the visitor's hang-up.
                tunnel->reset_stream(id, "visitor disconnected");
                co_return Ending{0, {}, AfterStream::drop, VISITOR_LEFT};
            }
            if (framing == Framing::none && !upgraded) bytes.clear();
            written += bytes.size();
            out += bytes.size();
            ungranted += static_cast<std::uint32_t>(bytes.size());
            if (ungranted >= proto::STREAM_WINDOW / 2) tunnel->grant_credit(id, std::exchange(ungranted, 0));
            if (event->end) {
                client_ended = true;
                if (upgraded) {
                    // The client's direction of the upgraded connection ended.
                    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                        beast::error_code ignored;
                        lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    }
                }
            }
        }
        if (framing == Framing::length && written != *length) co_return Ending{0, {}, AfterStream::drop, status};
        // An answer that came before the request's body was read whole ends the stream here.
        if (!upload_done) tunnel->reset_stream(id, "answered before the request body ended");
        co_return Ending{0, {}, upgraded ? AfterStream::drop : keep ? AfterStream::keep : AfterStream::close, status};
    };

    auto outcome = co_await (answer() || upload());
    auto ending = std::get<0>(std::move(outcome));
    if (ending.status == 0) {
        record(ending.logged);
        co_return ending.after;
    }
    if (ending.status == VISITOR_LEFT) {
        record(VISITOR_LEFT);
        co_return AfterStream::drop;
    }
    // No head went out yet: the relay answers itself. A body not read whole ends the connection.
    auto res = text_response(static_cast<http::status>(ending.status), std::move(ending.text), version);
    co_return co_await refuse(std::move(res));
}

// Reads requests from one connection until it closes, answering each in turn.
template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<Shared> shared, Stream stream, ClientInfo client) {
    const auto& settings = shared->settings;
    beast::flat_buffer buffer;
    auto fail_with = [&](http::status status, std::string body) -> asio::awaitable<void> {
        shared->metrics.request_refused(static_cast<unsigned>(status));
        auto res = text_response(status, std::move(body));
        res.keep_alive(false);
        beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
        co_await http::async_write(stream, res, as_tuple(use_awaitable));
        co_await close_gently(stream);
    };
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(settings.max_header, UINT32_MAX)));
        parser.body_limit(settings.max_body);
        // Slow or idle clients get this long for a whole request head.
        beast::get_lowest_layer(stream).expires_after(settings.head_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
        if (ec == http::error::header_limit)
            co_return co_await fail_with(http::status::request_header_fields_too_large,
                                         "request header fields too large");
        if (ec == http::error::body_limit)
            co_return co_await fail_with(http::status::payload_too_large, "request body too large");
        if (ec && malformed_request(ec)) co_return co_await fail_with(http::status::bad_request, "bad request");
        if (ec) break;
        auto started = std::chrono::steady_clock::now();

        std::string_view target = parser.get().target();
        // In host mode a tunnel's host passes every path to its app, this one included.
        if (target.substr(0, target.find('?')) == TUNNEL_PATH &&
            !tunnel_host(shared->routing, parser.get()[http::field::host])) {
            if (websocket::is_upgrade(parser.get())) {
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
            if (after == AfterStream::keep) continue;
            if (after == AfterStream::close) {
                co_await close_gently(stream);
                co_return;
            }
            break;
        }

        if (parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
            http::response<http::empty_body> go_on{http::status::continue_, 11};
            co_await http::async_write(stream, go_on, as_tuple(use_awaitable));
        }
        if (!parser.is_done()) {
            beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
            auto [body_ec, m] = co_await http::async_read(stream, buffer, parser, as_tuple(use_awaitable));
            if (body_ec == http::error::body_limit)
                co_return co_await fail_with(http::status::payload_too_large, "request body too large");
            if (body_ec && malformed_request(body_ec))
                co_return co_await fail_with(http::status::bad_request, "bad request body");
            if (body_ec) break;
        }

        PublicRequest request = parser.release();
        beast::get_lowest_layer(stream).expires_never();
        shared->metrics.request_started();
        auto answered = co_await answer(*shared, request, client,
                                        watch_for_hang_up(stream, buffer, settings.max_header));
        if (!answered) {
            shared->metrics.request_finished(VISITOR_LEFT, std::chrono::steady_clock::now() - started,
                                             request.body().size(), 0);
            access_log(request, client, VISITOR_LEFT, started, 0);
            break;
        }
        PublicResponse& response = *answered;
        shared->metrics.request_finished(response.result_int(), std::chrono::steady_clock::now() - started,
                                         request.body().size(), response.body().size());
        bool keep_alive = request.keep_alive();
        response.keep_alive(keep_alive);
        access_log(request, client, response.result_int(), started, response.body().size());
        HeldAnswer held(shared->held_answer_bytes, response.body().size());

        beast::get_lowest_layer(stream).expires_after(settings.body_timeout);
        auto [write_ec, w] = co_await http::async_write(stream, response, as_tuple(use_awaitable));
        if (write_ec) break;
        if (!keep_alive) {
            co_await close_gently(stream);
            co_return;
        }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
}

asio::awaitable<void> serve_connection(std::shared_ptr<Shared> shared, tcp::socket socket) {
    beast::error_code ec;
    auto peer = socket.remote_endpoint(ec);
    if (ec) co_return;
    socket.set_option(tcp::no_delay(true), ec);
    ClientInfo client{peer.address().to_string(), shared->public_scheme, {}};
    beast::tcp_stream stream(std::move(socket));
    if (!shared->tls) {
        co_await serve_http(shared, std::move(stream), std::move(client));
        co_return;
    }
    client.proto = "https";
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *shared->tls);
    beast::get_lowest_layer(tls).expires_after(shared->settings.head_timeout);
    auto [hs_ec] = co_await tls.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
    if (hs_ec) co_return;
    co_await serve_http(shared, std::move(tls), std::move(client));
}

class ServerImpl final : public Server, public std::enable_shared_from_this<ServerImpl> {
public:
    ServerImpl(asio::io_context& ioc, std::shared_ptr<Shared> shared)
        : ioc_(ioc), shared_(std::move(shared)), acceptor_(asio::make_strand(ioc)) {}

    Result<> open(const tcp::endpoint& endpoint) {
        beast::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            return std::unexpected(os_error(ec.value()).context(
                fmt::format("listening on {}", format_endpoint(endpoint))));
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

    void start() override {
        shared_->accepting = true;
        asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
    }

    void stop() override {
        shared_->accepting = false;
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

    Result<std::size_t> reload_tokens() override {
        const auto& s = shared_->settings;
        if (s.tokens_file.empty()) return fail("no --tokens-file to read again");
        Settings fresh;
        fresh.tokens.assign(s.tokens.begin(), s.tokens.begin() + static_cast<std::ptrdiff_t>(s.fixed_tokens));
        if (auto r = add_tokens_file(fresh, s.tokens_file); !r) return std::unexpected(r.error());
        if (fresh.tokens.empty()) return fail("{} holds no token; keeping the tokens loaded before", s.tokens_file);
        auto accepted = std::make_shared<const TokenSet>(fresh.tokens);
        shared_->tokens.store(accepted);
        for (auto& tunnel : shared_->registry.remove_not_owned_by(*accepted)) {
            LOG_INFO(LOG_TARGET, "tunnel {}: its token was removed, closing it", tunnel->name());
            tunnel->close(websocket::close_code::policy_error, "token revoked");
        }
        return accepted->size();
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::make_strand(self->ioc_),
                                                                       as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) break;
            if (ec) {
                // Out of descriptors or memory: wait a little instead of spinning.
                LOG_WARN(LOG_TARGET, "accept failed: {}", ec.message());
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
                co_await pause.async_wait(as_tuple(use_awaitable));
                continue;
            }
            auto ex = socket.get_executor();
            asio::co_spawn(ex, serve_connection(self->shared_, std::move(socket)), asio::detached);
        }
    }

    asio::io_context& ioc_;
    std::shared_ptr<Shared> shared_;
    tcp::acceptor acceptor_;
    tcp::endpoint local_;
};

Result<asio::ip::address> listen_address(const std::string& host) {
    if (host == "localhost") return asio::ip::make_address("127.0.0.1");
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("--listen: \"{}\" is not an IP address", host);
    return address;
}

}  // namespace

Result<std::shared_ptr<Server>> Server::create(asio::io_context& ioc, Settings settings) {
    auto address = listen_address(settings.listen_host);
    if (!address) return std::unexpected(address.error());
    auto shared = std::make_shared<Shared>(std::move(settings));
    auto& s = shared->settings;
    if (!s.tls_cert.empty()) {
        shared->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        shared->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                 ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        beast::error_code ec;
        shared->tls->use_certificate_chain_file(s.tls_cert, ec);
        if (ec) return fail("loading the certificate {}: {}", s.tls_cert, ec.message());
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
        log::flush();
        if (ec) co_return;
    }
}

}  // namespace

int run(Settings settings) {
    log::init_from_env();
    const int status = runtime::run(runtime::worker_count(), [settings = std::move(settings)]() mutable -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto& ioc = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
        // Installed before the first line, so a stop right after start is caught.
        asio::signal_set signals(ex, SIGINT, SIGTERM);
#ifdef SIGHUP
        signals.add(SIGHUP);  // re-reads the tokens file
#endif
        bool derived = settings.public_url.empty();
        bool tls = !settings.tls_cert.empty();
        auto server = Server::create(ioc, std::move(settings));
        if (!server) {
            console::err(fmt::format("Error: {}\n", server.error().report()));
            co_return 1;
        }
        auto local = (*server)->local_endpoint();
        console::out(fmt::format("Listening on {}://{}\n", tls ? "https" : "http",
                                 ServerImpl::format_endpoint(local)));
        console::out(fmt::format("Public URLs: {}\n", (*server)->public_url("NAME")));
        if (derived && local.address().is_unspecified())
            console::out("Listening on every address: set --public-url to the address the public uses\n");
        (void)console::flush();
        (*server)->start();
        asio::co_spawn(ex, pace_timers(), asio::detached);

        for (;;) {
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
