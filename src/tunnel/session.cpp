#include "tunnel/session.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/connect.hpp"
#include "net/websocket.hpp"
#include "proto/frame.hpp"
#include "proto/stream_message.hpp"
#include "proto/streams_negotiation.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/outbound.hpp"
#include "tunnel/streams.hpp"
#include "url/websocket_url.hpp"

// GCC 12 pairs the class-specific operator delete of Asio's coroutine frames with the
// aligned_alloc inside their operator new once it inlines a coroutine's start, and warns about a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumbro::tunnel {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view TARGET = "lumbro::tunnel";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Params {
    std::string server_url;
    std::string token;
    std::optional<std::string> name;
    std::string local_host;
    std::uint16_t local_port = 0;
    http::Client client;
    std::shared_ptr<AnswerBudget> budget;
    http::StreamClient stream_client;
};

// What the session, its keepalive task and the stream's control-frame observer share; all of
// them run on the session's strand.
struct Shared {
    explicit Shared(const asio::any_io_executor& strand) : keepalive(strand) {}
    Clock::time_point last_received = Clock::now();
    // The session's own sending handle; gone once the session stops serving.
    std::optional<Outbound> outbound;
    asio::steady_timer keepalive;
    bool serving = true;
    // Why the keepalive task ended the connection.
    bool silent = false;
    bool writer_gone = false;
};

std::string describe(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// The keepalive grid: a `ping` frame and a control ping every period, counted from the start
// of the session, and the end of a connection that has said nothing for the silence limit. It
// wakes only for those two deadlines, never per message.
asio::awaitable<void> keepalive_task(std::shared_ptr<Shared> shared, std::shared_ptr<net::WebSocket> ws) {
    const auto period = keepalive_period();
    const auto limit = period * SILENCE_PERIODS;
    auto next_tick = Clock::now() + period;
    while (shared->serving) {
        shared->keepalive.expires_at(std::min(next_tick, shared->last_received + limit));
        co_await shared->keepalive.async_wait(use_tuple);
        if (!shared->serving) break;
        auto now = Clock::now();
        if (now - shared->last_received >= limit) {
            shared->silent = true;
            ws->abort();
            break;
        }
        if (now < next_tick) continue;
        // Ticks that fell behind come one after another.
        next_tick += period;
        // A handle of its own: the session may drop its handle while this send waits for room.
        Outbound outbound = *shared->outbound;
        OutMessage ping{OutMessage::Kind::text, proto::encode_frame(proto::Frame{proto::Frame::Ping{}})};
        if (!co_await outbound.send(std::move(ping))) {
            shared->writer_gone = true;
            ws->abort();
            break;
        }
        // A control ping as well: the relay's answer shows the connection is alive even when
        // it says nothing else.
        OutMessage control{OutMessage::Kind::ping, {}};
        co_await outbound.send(std::move(control));
    }
}

struct Serving {
    std::optional<std::string> last_tunnel_id;
    bool was_ready = false;
    // The session's streams, once the relay offered them and the session accepted.
    std::shared_ptr<StreamTable> streams;
    // The relay broke the streams' rules: the session ends with a close frame of our own.
    bool fault = false;
};

// A relay that offers streams gets the acceptance, once. Requests to a local server behind a
// proxy stay on the base path: the streamed path talks to the local server directly.
asio::awaitable<void> accept_streams(std::string_view ready_text, const Params& p, Shared& shared, Serving& serving) {
    const int offered = proto::offered_streams_version(ready_text);
    if (serving.streams || offered < 1) co_return;
    if (http::proxy_applies(p.local_host)) co_return;
    // The highest version both speak.
    const int version = std::min(offered, proto::STREAMS_VERSION);
    auto strand = co_await asio::this_coro::executor;
    serving.streams =
        std::make_shared<StreamTable>(strand, version, p.local_host, p.local_port, p.stream_client, *shared.outbound);
    OutMessage acceptance{OutMessage::Kind::text, proto::encode_streams_acceptance(version)};
    co_await shared.outbound->send(std::move(acceptance));
}

// Ends the session on a stream message that breaks the rules: a close frame with code 1002 and
// the reason goes out behind what is queued.
asio::awaitable<Result<>> protocol_fault(Error error, Shared& shared, Serving& serving) {
    serving.fault = true;
    OutMessage close{OutMessage::Kind::close, error.message};
    close.close_code = 1002;
    co_await shared.outbound->send(std::move(close));
    co_return std::unexpected(std::move(error).context("stream protocol fault"));
}

// Acts on one frame from the relay.
asio::awaitable<void> on_frame(proto::Frame frame, const Params& p, Shared& shared, Serving& serving,
                               const asio::any_io_executor& work) {
    if (auto* ready = std::get_if<proto::Frame::Ready>(&frame.kind)) {
        console::out(fmt::format("Forwarding {}  ->  http://{}:{}\n", ready->public_url, p.local_host,
                                 p.local_port));
        (void)console::flush();
        serving.last_tunnel_id = std::move(ready->tunnel_id);
        serving.was_ready = true;
    } else if (auto* request = std::get_if<proto::Frame::Request>(&frame.kind)) {
        ForwardJob job{p.local_host,
                       p.local_port,
                       std::move(request->req_id),
                       std::move(request->method),
                       std::move(request->path),
                       std::move(request->headers),
                       std::move(request->body_b64),
                       p.client,
                       *shared.outbound,
                       p.budget};
        asio::co_spawn(work, forward_request(std::move(job)), asio::detached);
    } else if (std::holds_alternative<proto::Frame::Ping>(frame.kind)) {
        OutMessage pong{OutMessage::Kind::text, proto::encode_frame(proto::Frame{proto::Frame::Pong{}})};
        co_await shared.outbound->send(std::move(pong));
    }
    // `response`, `error` and `pong` frames from the relay mean nothing to the client.
}

// The service loop: one message at a time, in the order they arrive; the keepalive task ends
// it by closing the connection. Success is a clean end.
asio::awaitable<Result<>> serve_loop(net::WebSocket& ws, Shared& shared, const Params& p, Serving& serving,
                                     asio::any_io_executor work) {
    std::string payload;
    for (;;) {
        auto read = co_await ws.read(payload);
        shared.last_received = Clock::now();
        if (shared.silent)
            co_return fail("relay silent for {}", describe(keepalive_period() * SILENCE_PERIODS));
        if (shared.writer_gone) co_return Result<>{};
        if (!read) co_return std::unexpected(std::move(read.error()));
        switch (*read) {
            case net::MessageKind::Closed:
            case net::MessageKind::Ended:
                co_return Result<>{};
            case net::MessageKind::Binary: {
                // Binary messages mean nothing on the base protocol.
                if (!serving.streams) break;
                auto message = proto::decode_stream_message(payload, serving.streams->version());
                if (!message) co_return co_await protocol_fault(std::move(message.error()), shared, serving);
                if (auto acted = serving.streams->on_message(*message); !acted)
                    co_return co_await protocol_fault(std::move(acted.error()), shared, serving);
                break;
            }
            case net::MessageKind::Text: {
                auto frame = proto::decode_frame(payload, proto::Utf8Checked::by_websocket);
                if (!frame) co_return std::unexpected(std::move(frame.error()).context("decoding frame"));
                bool ready = std::holds_alternative<proto::Frame::Ready>(frame->kind);
                co_await on_frame(std::move(*frame), p, shared, serving, work);
                if (ready) co_await accept_streams(payload, p, shared, serving);
                break;
            }
        }
        // A huge message must not pin its buffer for the session's life.
        if (payload.capacity() > (1u << 20)) std::string().swap(payload);
    }
}

asio::awaitable<SessionEnd> serve(std::shared_ptr<net::WebSocket> ws, const Params& p,
                                  asio::any_io_executor work) {
    auto strand = co_await asio::this_coro::executor;
    auto [outbound, queue] = make_outbound_queue(work);
    auto shared = std::make_shared<Shared>(strand);
    shared->outbound = std::move(outbound);

    // Control frames arrive inside reads; the stream answers pings itself.
    ws->on_control([weak = std::weak_ptr<Shared>(shared)](net::ControlKind, std::string_view) {
        if (auto s = weak.lock()) s->last_received = Clock::now();
    });

    auto writer_done = std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(strand, 1);
    asio::co_spawn(strand, writer_task(std::move(queue), ws), [writer_done](std::exception_ptr) {
        writer_done->try_send(boost::system::error_code{});
    });
    asio::co_spawn(strand, keepalive_task(shared, ws), asio::detached);

    Serving serving;
    Result<> ended = co_await serve_loop(*ws, *shared, p, serving, work);
    shared->serving = false;
    shared->keepalive.cancel();
    // Streams end with the session: their local connections are dropped.
    if (serving.streams) serving.streams->close_all();

    // The end never waits for local requests still under way (they may never answer): the
    // writer sends what is queued, then closes the queue, and later answers are dropped.
    if (shared->silent)
        shared->outbound->close();  // a dead connection: nothing queued can go
    else
        shared->outbound->finish();
    shared->outbound.reset();
    if (!ended && !serving.fault) {
        // The writer is left to finish on its own.
        co_return SessionEnd{std::unexpected(std::move(ended.error())), serving.was_ready};
    }
    // Clean end (or our own close frame after a fault): wait for the writer, for as long as a
    // live connection may take.
    asio::steady_timer drain(strand, keepalive_period() * SILENCE_PERIODS);
    drain.async_wait([ws](boost::system::error_code ec) {
        if (!ec) ws->abort();
    });
    co_await writer_done->async_receive(use_tuple);
    drain.cancel();
    if (!ended) co_return SessionEnd{std::unexpected(std::move(ended.error())), serving.was_ready};
    co_return SessionEnd{std::move(serving.last_tunnel_id), serving.was_ready};
}

// A session that failed before it served.
SessionEnd failed(Error error) { return SessionEnd{std::unexpected(std::move(error)), false}; }

asio::awaitable<SessionEnd> session_on_strand(Params p, asio::any_io_executor work) {
    auto ws_url = url::tunnel_websocket_url(p.server_url, p.name);
    if (!ws_url) co_return failed(std::move(ws_url.error()));
    auto request = net::make_upgrade_request(*ws_url);
    if (!request) co_return failed(std::move(request.error()));
    if (!net::is_valid_header_value(p.token))
        co_return failed(Error("the token contains a control character and cannot be sent; run `lumbro login` again"));
    request->add_header("authorization", "Bearer " + p.token);

    LOG_INFO(TARGET, "connecting {}", *ws_url);
    if (request->host().empty()) co_return failed(Error("ws url has no host"));
    std::uint16_t port = request->port().value_or(request->scheme() == "wss" ? 443 : 80);
    std::string host = request->host();

    auto socket = co_await net::connect_tcp(std::move(host), port);
    if (!socket) co_return failed(std::move(socket.error()));
    auto opened = co_await net::open_websocket(std::move(*request), std::move(*socket));
    if (!opened) {
        const auto& failure = opened.error();
        if (failure.rejected() && failure.response)
            co_return failed(Error(rejection_message(failure.response->status, failure.response->body)));
        co_return failed(failure.error().context("websocket connect"));
    }
    auto ws = std::make_shared<net::WebSocket>(std::move(opened->first));
    co_return co_await serve(std::move(ws), p, work);
}

}  // namespace

std::chrono::milliseconds keepalive_period() {
    const char* value = std::getenv(KEEPALIVE_VARIABLE);
    if (!value || !*value) return KEEPALIVE_PERIOD;
    long long ms = 0;
    for (const char* c = value; *c; ++c) {
        if (!ascii_isdigit(*c) || ms > 1'000'000'000) return KEEPALIVE_PERIOD;
        ms = ms * 10 + (*c - '0');
    }
    return ms > 0 ? std::chrono::milliseconds(ms) : KEEPALIVE_PERIOD;
}

std::string rejection_message(unsigned status, std::string_view body) {
    std::string text = is_valid_utf8(body) ? std::string(trim(body)) : std::string();
    std::string_view hint;
    if (status == 401) hint = "  (hint: run `lumbro login` with a valid lmb_ token)";
    if (status == 400) hint = "  (hint: --name must be 2-32 chars, lowercase a-z, 0-9, hyphens; or omit it)";
    return fmt::format("server rejected handshake: HTTP {}\n  {}{}", net::status_text(status), text, hint);
}

asio::awaitable<SessionEnd> run_session(std::string server_url, std::string token,
                                        std::optional<std::string> name, std::string local_host,
                                        std::uint16_t local_port, http::Client client,
                                        std::shared_ptr<AnswerBudget> budget, http::StreamClient stream_client) {
    auto work = co_await asio::this_coro::executor;
    Params p{std::move(server_url), std::move(token), std::move(name), std::move(local_host), local_port,
             std::move(client), std::move(budget), std::move(stream_client)};
    // The reader and the writer share one WebSocket: both run on this strand.
    auto strand = asio::make_strand(work);
    co_return co_await asio::co_spawn(strand, session_on_strand(std::move(p), work), asio::use_awaitable);
}

}  // namespace lumbro::tunnel
