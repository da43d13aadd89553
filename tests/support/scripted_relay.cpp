/*
 * Runs a WebSocket server whose behavior a test steers and whose traffic it reads back. The accept
 * loop starts a serve coroutine for an accepted socket; serve records the upgrade request, asks
 * the planner what to do, then rejects it or accepts it and runs a reading and a writing
 * coroutine. Callers reach those coroutines through shared state: commands go in through a
 * channel, and received messages come out through a deque guarded by a mutex and a condition
 * variable. The planner has to be in place before the accept loop starts, and the loop has to go
 * before the shared state does.
 */
#include "support/scripted_relay.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"
#include "support/loopback_server.hpp"

namespace lumbro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Errors come back as the first tuple element instead of being thrown, so the coroutines below can
// end quietly with co_return when a peer goes away.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// With a repeated header the first value wins; the later ones can still be found in headers.
std::optional<std::string> Upgrade::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

namespace {

// One step for write_side. The payload matters for text, binary and ping; the other kinds leave it
// empty.
struct Command {
    enum class Kind { text, binary, ping, close, drop, reset } kind;
    std::string payload;
};

}  // namespace

struct RelayConnection::State {
    // Up to 1024 commands can wait here. Callers use try_send, which does not wait for space, so a
    // test must not queue more than that ahead of write_side.
    explicit State(asio::any_io_executor ex) : commands(ex, 1024) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Command)> commands;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Received> received;
    // Kept apart from received, so wait_ended still answers after next() has taken the closing
    // entry out. It is not set back to false.
    bool ended = false;

    void record(Received::Kind kind, std::string payload) {
        {
            std::lock_guard lock(mutex);
            received.push_back(Received{kind, std::move(payload), Clock::now()});
            if (kind == Received::Kind::close || kind == Received::Kind::ended) ended = true;
        }
        // next() and wait_ended() wait on this variable with different conditions, so all waiters
        // are woken. The lock is already released, so they need not wait for it again.
        changed.notify_all();
    }
};

// Shared by the coroutines; the io_context lives apart, in the LoopbackServer.
struct ScriptedRelay::State {
    // Read without the mutex, which works because the constructor stores it before the accept loop
    // starts and nothing changes it afterwards.
    Planner planner;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Upgrade> upgrades;
    // Accepted connections only, so indexes can differ from those in upgrades: if upgrade 0 is
    // rejected and upgrade 1 accepted, connection 0 is the one from upgrade 1.
    std::vector<std::shared_ptr<RelayConnection::State>> connections;
};

namespace {

using Ws = websocket::stream<beast::tcp_stream>;

// Records messages until a read fails, and that failure becomes the connection's last entry from
// here: a close if the closing handshake took place, otherwise an end.
asio::awaitable<void> read_side(std::shared_ptr<Ws> ws, std::shared_ptr<RelayConnection::State> conn) {
    beast::flat_buffer buffer;
    for (;;) {
        // async_read appends to the buffer; without the clear a second message would be recorded
        // with the first one in front of it.
        buffer.clear();
        auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
        if (ec) {
            // A Close frame with code 1000 and reason "bye" is recorded as "1000 bye". A
            // connection that broke off has no such reason, so the error text stands in for it.
            if (ec == websocket::error::closed)
                conn->record(Received::Kind::close,
                             std::to_string(ws->reason().code) + " " + std::string(ws->reason().reason.data(), ws->reason().reason.size()));
            else
                conn->record(Received::Kind::ended, ec.message());
            // Wakes write_side if it is waiting for a command: its receive fails and it returns,
            // letting go of the stream.
            conn->commands.close();
            co_return;
        }
        conn->record(ws->got_text() ? Received::Kind::text : Received::Kind::binary,
                     beast::buffers_to_string(buffer.data()));
    }
}

// Carries out commands one after another, which keeps their order and respects the stream's limit
// of one message write at a time. Returning leaves any later commands unsent.
asio::awaitable<void> write_side(std::shared_ptr<Ws> ws, std::shared_ptr<RelayConnection::State> conn) {
    for (;;) {
        auto [ec, cmd] = co_await conn->commands.async_receive(use_tuple);
        if (ec) co_return;
        switch (cmd.kind) {
            case Command::Kind::text:
            case Command::Kind::binary: {
                // Sets the type of the message about to be written, so it has to come before
                // async_write.
                ws->text(cmd.kind == Command::Kind::text);
                // The buffer only points at the payload; cmd lives in the coroutine frame and so
                // stays valid until the write completes.
                auto [wec, n] = co_await ws->async_write(asio::buffer(cmd.payload), use_tuple);
                if (wec) co_return;
                break;
            }
            case Command::Kind::ping: {
                // A ping payload has to fit into the 125 bytes of a control frame, and passed as a
                // C string it ends at its first null byte.
                auto [wec] = co_await ws->async_ping(websocket::ping_data(cmd.payload.c_str()), use_tuple);
                if (wec) co_return;
                break;
            }
            case Command::Kind::close: {
                co_await ws->async_close(websocket::close_code::normal, use_tuple);
                co_return;
            }
            case Command::Kind::drop:
                // No Close frame is sent, so a read pending in read_side fails with an ordinary
                // error and is recorded as ended, not as close.
                beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both);
                beast::get_lowest_layer(*ws).close();
                co_return;
            case Command::Kind::reset: {
                boost::system::error_code ignored;
                // Linger with a time of zero makes the close below send a reset and discard unsent
                // data instead of ending the stream in the normal way.
                beast::get_lowest_layer(*ws).socket().set_option(tcp::socket::linger(true, 0), ignored);
                beast::get_lowest_layer(*ws).close();
                co_return;
            }
        }
    }
}

// Takes one socket from its HTTP request to its end. The request is read by hand first, so that it
// can be recorded and, if the plan says so, answered with plain HTTP.
asio::awaitable<void> serve(std::shared_ptr<ScriptedRelay::State> state, tcp::socket socket) {
    auto ws = std::make_shared<Ws>(beast::tcp_stream(std::move(socket)));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    auto [ec, n] = co_await beast::http::async_read(ws->next_layer(), buffer, req, use_tuple);
    if (ec) co_return;

    Upgrade upgrade;
    upgrade.target = std::string(req.target());
    upgrade.at = Clock::now();
    for (const auto& field : req)
        upgrade.headers.emplace_back(ascii_lowercase(field.name_string()), std::string(field.value()));
    std::size_t index;
    {
        // Index and entry are settled under one lock, so two upgrades arriving together cannot get
        // the same index.
        std::lock_guard lock(state->mutex);
        index = state->upgrades.size();
        state->upgrades.push_back(upgrade);
    }
    state->changed.notify_all();
    // Called without the lock, so a planner may itself call upgrades(). Waiters have been notified
    // already, so wait_for_upgrades can return before the planner has run.
    ConnectionPlan plan = state->planner ? state->planner(index, upgrade) : ConnectionPlan{};

    if (plan.reject_status) {
        std::string reason = std::string(beast::http::obsolete_reason(beast::http::int_to_status(*plan.reject_status)));
        // Status 503 with the body "busy" gives the line "HTTP/1.1 503 Service Unavailable" and a
        // Content-Length of 4.
        std::string out = "HTTP/1.1 " + std::to_string(*plan.reject_status) + " " + reason +
                          "\r\nContent-Length: " + std::to_string(plan.reject_body.size()) +
                          "\r\nConnection: close\r\n\r\n" + plan.reject_body;
        co_await asio::async_write(ws->next_layer(), asio::buffer(out), use_tuple);
        state->changed.notify_all();
        co_return;
    }

    // Replaces Beast's default limit of 16 MiB. A larger message fails the read and is recorded as
    // ended.
    ws->read_message_max(std::uint64_t(64) << 20);
    // Handed the request already read above; without it the stream would wait for a second one.
    auto [aec] = co_await ws->async_accept(req, use_tuple);
    if (aec) co_return;
    auto conn = std::make_shared<RelayConnection::State>(ws->get_executor());
    // Beast calls this while a read is in progress, so a silent connection records no pings or
    // pongs. It captures conn and not ws, as a stream holding a callback that owns the stream
    // would not be freed.
    ws->control_callback([conn](websocket::frame_type kind, std::string_view payload) {
        if (kind == websocket::frame_type::ping) conn->record(Received::Kind::ping, std::string(payload));
        if (kind == websocket::frame_type::pong) conn->record(Received::Kind::pong, std::string(payload));
    });
    // Queued before the connection is published below, so the greeting precedes anything a test
    // sends. Greetings "a" and "b" with a close give a, b, Close; if both flags are set, the close
    // is carried out and the drop is not reached.
    for (auto& text : plan.greeting) conn->commands.try_send(boost::system::error_code{}, Command{Command::Kind::text, text});
    if (plan.close_after_greeting) conn->commands.try_send(boost::system::error_code{}, Command{Command::Kind::close, ""});
    if (plan.drop_after_greeting) conn->commands.try_send(boost::system::error_code{}, Command{Command::Kind::drop, ""});
    {
        std::lock_guard lock(state->mutex);
        state->connections.push_back(conn);
    }
    state->changed.notify_all();

    if (!plan.silent) asio::co_spawn(ws->get_executor(), read_side(ws, conn), asio::detached);
    co_await write_side(ws, conn);
    // With no read_side nothing closes the command channel, so write_side has ended through a
    // command or a failed write. This frame still owns ws.
    if (plan.silent) {
        // Holds the connection open, reading nothing, until the relay goes away.
        asio::steady_timer forever(ws->get_executor(), Clock::time_point::max());
        co_await forever.async_wait(use_tuple);
    }
}

// The acceptor is held by reference and has to outlive this coroutine. An accept error ends the
// loop; connections already started run on by themselves.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ScriptedRelay::State> state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

// Only queues the text and returns before it is written. Once read_side has closed the channel,
// the command is dropped.
void RelayConnection::send_text(std::string text) {
    state_->commands.try_send(boost::system::error_code{}, Command{Command::Kind::text, std::move(text)});
}
void RelayConnection::send_binary(std::string data) {
    state_->commands.try_send(boost::system::error_code{}, Command{Command::Kind::binary, std::move(data)});
}
void RelayConnection::send_ping(std::string payload) {
    state_->commands.try_send(boost::system::error_code{}, Command{Command::Kind::ping, std::move(payload)});
}
void RelayConnection::close() {
    state_->commands.try_send(boost::system::error_code{}, Command{Command::Kind::close, ""});
}
void RelayConnection::drop() {
    state_->commands.try_send(boost::system::error_code{}, Command{Command::Kind::drop, ""});
}
// Queued like the others, so the reset comes after the messages sent before it.
void RelayConnection::reset() {
    state_->commands.try_send(boost::system::error_code{}, Command{Command::Kind::reset, ""});
}

// What arrived before the end can still be read after it. With everything taken, a further call
// waits out its whole timeout.
std::optional<Received> RelayConnection::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return !state_->received.empty(); }))
        return std::nullopt;
    Received r = std::move(state_->received.front());
    state_->received.pop_front();
    return r;
}

std::optional<std::string> RelayConnection::next_text(std::chrono::milliseconds timeout) {
    // One deadline covers the whole search: with 20 s and pings after 5, 10 and 15 s, the last
    // wait gets 5 s. Entries skipped on the way, binary messages included, are gone for next().
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto r = next(left);
        if (!r) return std::nullopt;
        if (r->kind == Received::Kind::text) return r->payload;
        if (r->kind == Received::Kind::close || r->kind == Received::Kind::ended) return std::nullopt;
    }
}

// Takes nothing out: the closing entry stays for next().
bool RelayConnection::wait_ended(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->ended; });
}

ScriptedRelay::ScriptedRelay(Planner planner)
    : loop_(std::make_unique<LoopbackServer>()), state_(std::make_shared<State>()), port_(loop_->port()) {
    state_->planner = std::move(planner);
    loop_->start(accept_loop(loop_->acceptor(), state_));
}

ScriptedRelay::~ScriptedRelay() {
    loop_->stop();
    {
        // Each connection's command channel belongs to the io_context and must go before it;
        // the coroutines still holding one release it when the io_context destroys them.
        std::lock_guard lock(state_->mutex);
        state_->connections.clear();
    }
    // Members are destroyed in reverse order, which would release state_ before loop_; the
    // explicit reset lets the io_context go first.
    loop_.reset();
}

std::string ScriptedRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

// A copy made under the lock, which later upgrades do not change.
std::vector<Upgrade> ScriptedRelay::upgrades() {
    std::lock_guard lock(state_->mutex);
    return state_->upgrades;
}

bool ScriptedRelay::wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->upgrades.size() >= n; });
}

// Handles for the same index share one queue, so an entry taken through one is not seen through
// another.
std::optional<RelayConnection> ScriptedRelay::connection(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->connections.size() > index; }))
        return std::nullopt;
    return RelayConnection(state_->connections[index]);
}

}  // namespace lumbro::test
