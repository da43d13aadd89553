#include "tunnel/session.hpp"

#include <cstdlib>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "tunnel/forward.hpp"
#include "tunnel/outbound.hpp"
#include "url/websocket_url.hpp"

namespace lumbro::tunnel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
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
};

// One read of the stream: a message, or how the stream ended.
struct ReadEvent {
    Result<net::MessageKind> kind;
    std::string payload;
};
using Events = asio::experimental::channel<void(boost::system::error_code, ReadEvent)>;

// What the session, its reader and the stream's control-frame observer share; all of them run
// on the session's strand.
struct Shared {
    Clock::time_point last_received = Clock::now();
    // The session's own sending handle; gone once the session stops serving.
    std::optional<Outbound> outbound;
};

std::string describe(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

asio::awaitable<void> send_pong(Outbound outbound, std::string payload) {
    OutMessage pong{OutMessage::Kind::pong, std::move(payload)};
    co_await outbound.send(std::move(pong));
}

// Reads one message at a time and hands it over; the next read starts only once the session
// has taken the previous message. It ends with the stream, or at the first message the session
// no longer takes (its end closes `events`).
asio::awaitable<void> read_loop(std::shared_ptr<net::WebSocket> ws, std::shared_ptr<Events> events,
                                std::shared_ptr<Shared> shared) {
    for (;;) {
        ReadEvent event;
        event.kind = co_await ws->read(event.payload);
        shared->last_received = Clock::now();
        bool last = !event.kind || *event.kind == net::MessageKind::Closed ||
                    *event.kind == net::MessageKind::Ended;
        auto [ec] = co_await events->async_send(boost::system::error_code{}, std::move(event), use_tuple);
        if (ec || last) co_return;
    }
}

struct Serving {
    std::optional<std::string> last_tunnel_id;
    bool silent = false;
};

// Acts on one frame from the relay.
asio::awaitable<void> on_frame(proto::Frame frame, const Params& p, Shared& shared, Serving& serving,
                               const asio::any_io_executor& work) {
    if (auto* ready = std::get_if<proto::Frame::Ready>(&frame.kind)) {
        console::out(fmt::format("Forwarding {}  ->  http://{}:{}\n", ready->public_url, p.local_host,
                                 p.local_port));
        (void)console::flush();
        serving.last_tunnel_id = std::move(ready->tunnel_id);
    } else if (auto* request = std::get_if<proto::Frame::Request>(&frame.kind)) {
        ForwardJob job{p.local_host,
                       p.local_port,
                       std::move(request->req_id),
                       std::move(request->method),
                       std::move(request->path),
                       std::move(request->headers),
                       std::move(request->body_b64),
                       p.client,
                       *shared.outbound};
        asio::co_spawn(work, forward_request(std::move(job)), asio::detached);
    } else if (std::holds_alternative<proto::Frame::Ping>(frame.kind)) {
        OutMessage pong{OutMessage::Kind::text, proto::encode_frame(proto::Frame{proto::Frame::Pong{}})};
        co_await shared.outbound->send(std::move(pong));
    }
    // `response`, `error` and `pong` frames from the relay mean nothing to the client.
}

// The service loop: one event at a time, whichever comes first of a message, a keepalive tick
// and the silence limit. Success is a clean end.
asio::awaitable<Result<>> serve_loop(Events& events, std::shared_ptr<Shared> shared, const Params& p,
                                     Serving& serving, asio::any_io_executor work) {
    auto ex = co_await asio::this_coro::executor;
    const auto period = keepalive_period();
    const auto limit = period * SILENCE_PERIODS;
    asio::steady_timer tick(ex);
    asio::steady_timer silence(ex);
    // The first tick is due at once and taken here; the rest keep a fixed grid from it, so
    // ticks that fell behind come one after another.
    auto next_tick = Clock::now() + period;
    tick.expires_at(next_tick);

    for (;;) {
        silence.expires_at(shared->last_received + limit);
        auto event = co_await (events.async_receive(use_tuple) || tick.async_wait(use_tuple) ||
                               silence.async_wait(use_tuple));
        if (event.index() == 1) {
            next_tick += period;
            tick.expires_at(next_tick);
            OutMessage ping{OutMessage::Kind::text, proto::encode_frame(proto::Frame{proto::Frame::Ping{}})};
            if (!co_await shared->outbound->send(std::move(ping))) co_return Result<>{};  // the writer is gone
            // A control ping as well: the relay's answer shows the connection is alive even
            // when it says nothing else.
            OutMessage control{OutMessage::Kind::ping, {}};
            co_await shared->outbound->send(std::move(control));
            continue;
        }
        if (event.index() == 2) {
            if (Clock::now() - shared->last_received < limit) continue;
            serving.silent = true;
            co_return fail("relay silent for {}", describe(limit));
        }

        auto& [ec, read] = std::get<0>(event);
        if (ec) co_return fail("reading from the relay stopped");
        if (!read.kind) co_return std::unexpected(std::move(read.kind.error()));
        switch (*read.kind) {
            case net::MessageKind::Closed:
            case net::MessageKind::Ended:
                co_return Result<>{};
            case net::MessageKind::Binary:
                break;
            case net::MessageKind::Text: {
                auto frame = proto::decode_frame(read.payload);
                if (!frame) co_return std::unexpected(std::move(frame.error()).context("decoding frame"));
                co_await on_frame(std::move(*frame), p, *shared, serving, work);
                break;
            }
        }
    }
}

asio::awaitable<Result<std::optional<std::string>>> serve(std::shared_ptr<net::WebSocket> ws,
                                                          const Params& p,
                                                          asio::any_io_executor work) {
    auto strand = co_await asio::this_coro::executor;
    auto [outbound, queue] = make_outbound_queue(work);
    auto shared = std::make_shared<Shared>();
    shared->outbound = std::move(outbound);

    // Control frames arrive inside reads. A ping is answered through the queue like any other
    // message (the stream answers it on its own as well).
    ws->on_control([weak = std::weak_ptr<Shared>(shared), work](net::ControlKind kind,
                                                                std::string_view payload) {
        auto s = weak.lock();
        if (!s) return;
        s->last_received = Clock::now();
        if (kind == net::ControlKind::Ping && s->outbound)
            asio::co_spawn(work, send_pong(*s->outbound, std::string(payload)), asio::detached);
    });

    auto writer_done = std::make_shared<asio::experimental::channel<void(boost::system::error_code)>>(strand, 1);
    asio::co_spawn(strand, writer_task(std::move(queue), ws), [writer_done](std::exception_ptr) {
        writer_done->try_send(boost::system::error_code{});
    });

    // A read in progress cannot be taken back, so the reader is not waited for: it ends with
    // the stream or at the next message. Beast's idle timeout, a little longer than the
    // session's own silence limit, makes sure a dead connection does end.
    const auto limit = keepalive_period() * SILENCE_PERIODS;
    ws->set_idle_timeout(std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(2), true);
    auto events = std::make_shared<Events>(strand, 0);
    asio::co_spawn(strand, read_loop(ws, events, shared), asio::detached);

    Serving serving;
    Result<> ended = co_await serve_loop(*events, shared, p, serving, work);
    events->close();

    if (!ended) {
        // The writer is left to finish on its own, except on a dead connection.
        if (serving.silent) shared->outbound->close();
        shared->outbound.reset();
        co_return std::unexpected(std::move(ended.error()));
    }
    // Clean end: the writer drains what the session's forwarding tasks still answer.
    shared->outbound.reset();
    co_await writer_done->async_receive(use_tuple);
    co_return std::move(serving.last_tunnel_id);
}

asio::awaitable<Result<std::optional<std::string>>> session_on_strand(Params p, asio::any_io_executor work) {
    auto ws_url = url::tunnel_websocket_url(p.server_url, p.name);
    if (!ws_url) co_return std::unexpected(std::move(ws_url.error()));
    auto request = net::make_upgrade_request(*ws_url);
    if (!request) co_return std::unexpected(std::move(request.error()));
    if (!net::is_valid_header_value(p.token))
        co_return fail("the token contains a control character and cannot be sent; run `lumbro login` again");
    request->add_header("authorization", "Bearer " + p.token);

    LOG_INFO(TARGET, "connecting {}", *ws_url);
    if (request->host().empty()) co_return fail("ws url has no host");
    std::uint16_t port = request->port().value_or(request->scheme() == "wss" ? 443 : 80);
    std::string host = request->host();

    auto socket = co_await net::connect_tcp(std::move(host), port);
    if (!socket) co_return std::unexpected(std::move(socket.error()));
    auto opened = co_await net::open_websocket(std::move(*request), std::move(*socket));
    if (!opened) {
        const auto& failure = opened.error();
        if (failure.rejected() && failure.response)
            co_return fail(rejection_message(failure.response->status, failure.response->body));
        co_return std::unexpected(failure.error().context("websocket connect"));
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

asio::awaitable<Result<std::optional<std::string>>> run_session(
    std::string server_url, std::string token, std::optional<std::string> name, std::string local_host,
    std::uint16_t local_port, http::Client client) {
    auto work = co_await asio::this_coro::executor;
    Params p{std::move(server_url), std::move(token), std::move(name), std::move(local_host), local_port,
             std::move(client)};
    // The reader and the writer share one WebSocket: both run on this strand.
    auto strand = asio::make_strand(work);
    co_return co_await asio::co_spawn(strand, session_on_strand(std::move(p), work), asio::use_awaitable);
}

}  // namespace lumbro::tunnel
