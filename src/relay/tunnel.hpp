#pragma once
// Private to src/relay: one open tunnel. Its WebSocket, outbound queue and table of waiting
// requests belong to the tunnel's strand; public requests reach it through async_exchange.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/log.hpp"
#include "proto/frame.hpp"
#include "proto/stream_message.hpp"
#include "relay/metrics.hpp"
#include "relay/relay.hpp"

namespace lumbro::relay {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// What became of one public request sent down a tunnel.
struct Reply {
    // abandoned: the exchange was cancelled (its visitor left); its slot is free and a late
    // answer is dropped.
    enum class Kind { response, error, timeout, gone, overloaded, abandoned };
    Kind kind = Kind::gone;
    proto::Frame::Response response;  // Kind::response
    std::string message;              // Kind::error: the tunnel's message
};

// What the visitor's side of a stream learns: a message of the client, or why the stream
// ended without one.
struct StreamEvent {
    enum class Kind {
        head,          // status, headers, the first bytes of the body (end: no more follows)
        data,          // bytes (end: the last chunk)
        reset,         // the client reset the stream: reason
        gone,          // the tunnel closed
        // Raised by the visitor's side itself, for its own coroutines.
        visitor_gone,  // the visitor hung up
        visitor_ended, // the visitor ended its direction of an upgraded connection
        too_large,     // the request body passed the limit
        bad_body,      // the request body was malformed
    };
    Kind kind = Kind::gone;
    bool end = false;
    std::uint16_t status = 0;
    proto::HeaderList headers;
    std::string bytes;
    std::string reason;

    static StreamEvent of(Kind kind, std::string reason = {}) {
        StreamEvent event;
        event.kind = kind;
        event.reason = std::move(reason);
        return event;
    }
};

// The events of one stream, held on the visitor connection's executor until its coroutine
// takes them. Only that executor touches it.
class StreamInbox {
public:
    explicit StreamInbox(asio::any_io_executor executor)
        : executor_(std::move(executor)), wake_(executor_, std::chrono::steady_clock::time_point::max()) {}
    const asio::any_io_executor& executor() const { return executor_; }
    void push(StreamEvent event) {
        events_.push_back(std::move(event));
        wake_.cancel();
    }
    // The next event; nullopt when none came by `deadline`.
    asio::awaitable<std::optional<StreamEvent>> next(std::chrono::steady_clock::time_point deadline) {
        while (events_.empty()) {
            wake_.expires_at(deadline);
            auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec && events_.empty()) co_return std::nullopt;
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted);
        }
        auto event = std::move(events_.front());
        events_.pop_front();
        co_return event;
    }

private:
    asio::any_io_executor executor_;
    std::deque<StreamEvent> events_;
    asio::steady_timer wake_;
};

// How opening a stream went.
struct StreamOpening {
    enum class Result { opened, gone, overloaded, refused };
    Result result = Result::gone;
    std::uint32_t id = 0;
    std::string message;  // refused: why the OPEN could not be encoded
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
public:
    // A waiting request: where to resume it and how.
    struct ReplyHandler {
        asio::any_io_executor executor;
        std::move_only_function<void(Reply)> resume;
        // The waiting side's cancellation slot; cleared on its executor before resuming.
        asio::cancellation_slot cancellation;
    };
    // Called once on the strand when the tunnel closes.
    using EndHandler = std::function<void(Tunnel&)>;

    Tunnel(asio::any_io_executor strand, std::string name, const Settings& settings, EndHandler on_end);
    virtual ~Tunnel() = default;
    Tunnel(const Tunnel&) = delete;
    Tunnel& operator=(const Tunnel&) = delete;

    const std::string& name() const { return name_; }
    // Only before the tunnel is registered.
    void set_name(std::string name) { name_ = std::move(name); }

    // Sends a `request` frame (its text, with req_id `id`) down the tunnel and completes with the
    // answer, or with why there is none, on the caller's executor. Cancelling it (per-operation
    // cancellation) frees the request's slot at once and completes with `abandoned`.
    template <class Token>
    auto async_exchange(std::uint64_t id, std::string frame, Token&& token) {
        return asio::async_initiate<Token, void(Reply)>(
            [self = shared_from_this()](auto handler, std::uint64_t id, std::string frame) {
                asio::any_io_executor executor = asio::get_associated_executor(handler, self->strand_);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Tunnel>(self), id](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto tunnel = weak.lock())
                            asio::dispatch(tunnel->strand_, [tunnel, id] { tunnel->abandon_exchange(id); });
                    });
                }
                ReplyHandler waiting{std::move(executor), std::move(handler), slot};
                asio::dispatch(self->strand_, [self, id, frame = std::move(frame),
                                               waiting = std::move(waiting)]() mutable {
                    self->begin_exchange(id, std::move(frame), std::move(waiting));
                });
            },
            token, id, std::move(frame));
    }

    // Whether the client accepted the streams extension: requests read from now on go as streams.
    bool streams_accepted() const { return streams_accepted_.load(std::memory_order_acquire); }

    // Opens a stream for a public request: sends OPEN and routes the client's messages for it
    // to `inbox`. Completes on the caller's executor.
    template <class Token>
    auto async_open_stream(proto::StreamMessage::Open open, std::uint8_t flags, std::shared_ptr<StreamInbox> inbox,
                           Token&& token) {
        return asio::async_initiate<Token, void(StreamOpening)>(
            [self = shared_from_this()](auto handler, proto::StreamMessage::Open open, std::uint8_t flags,
                                        std::shared_ptr<StreamInbox> inbox) {
                Waiter<StreamOpening> waiting{asio::get_associated_executor(handler, self->strand_),
                                              std::move(handler), {}};
                asio::dispatch(self->strand_, [self, open = std::move(open), flags, inbox = std::move(inbox),
                                               waiting = std::move(waiting)]() mutable {
                    self->open_stream(std::move(open), flags, std::move(inbox), std::move(waiting));
                });
            },
            token, std::move(open), flags, std::move(inbox));
    }

    // Sends request bytes on a stream (`end`: the last of them) within the client's credit;
    // completes once all are queued, with false when the stream or the tunnel ended first.
    // Cancelling it completes it with false at once.
    template <class Token>
    auto async_send_data(std::uint32_t id, std::string bytes, bool end, Token&& token) {
        return asio::async_initiate<Token, void(bool)>(
            [self = shared_from_this()](auto handler, std::uint32_t id, std::string bytes, bool end) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Tunnel>(self), id](asio::cancellation_type type) {
                        if (type == asio::cancellation_type::none) return;
                        if (auto tunnel = weak.lock())
                            asio::dispatch(tunnel->strand_, [tunnel, id] { tunnel->abandon_send(id); });
                    });
                }
                Waiter<bool> waiting{asio::get_associated_executor(handler, self->strand_), std::move(handler), slot};
                asio::dispatch(self->strand_, [self, id, bytes = std::move(bytes), end,
                                               waiting = std::move(waiting)]() mutable {
                    self->send_data(id, std::move(bytes), end, std::move(waiting));
                });
            },
            token, id, std::move(bytes), end);
    }

    // The visitor took `bytes` of the answer: the client may send that much more (any thread).
    void grant_credit(std::uint32_t id, std::uint32_t bytes);
    // Ends a stream from the relay's side with a RESET (any thread).
    void reset_stream(std::uint32_t id, std::string reason);

    // Ends the tunnel with a WebSocket close of this code and reason (from any thread).
    void close(websocket::close_code code, std::string reason);

    // Its public traffic, for the dashboard (from any thread).
    TunnelStats stats;

protected:
    // Someone waiting for an operation of the tunnel, resumed on its own executor.
    template <class T>
    struct Waiter {
        asio::any_io_executor executor;
        std::move_only_function<void(T)> resume;
        asio::cancellation_slot cancellation;
        void operator()(T value) {
            asio::post(executor, [resume = std::move(resume), slot = cancellation, value = std::move(value)]() mutable {
                if (slot.is_connected()) slot.clear();
                resume(std::move(value));
            });
        }
    };
    // One message for the writer.
    struct Outbound {
        std::string bytes;
        bool binary = false;
    };
    // One open stream, as the tunnel's strand sees it.
    struct OpenStream {
        std::shared_ptr<StreamInbox> inbox;
        // DATA bytes the relay may still send, and the client.
        std::uint64_t send_credit = proto::STREAM_WINDOW;
        std::uint64_t receive_credit = proto::STREAM_WINDOW;
        bool sent_end = false;
        bool received_end = false;
        // Request bytes waiting for credit: the rest of one chunk of the visitor's body.
        struct Sending {
            std::string bytes;
            std::size_t offset = 0;
            bool end = false;
            Waiter<bool> waiter;
        };
        std::optional<Sending> sending;
    };

    // Everything below runs on the strand.
    void begin_exchange(std::uint64_t id, std::string frame, ReplyHandler handler);
    // Forgets a waiting request whose visitor has left: it completes with `abandoned`.
    void abandon_exchange(std::uint64_t id);
    // Queues one text message for the writer.
    void send(std::string text);
    // Queues one binary (stream) message for the writer.
    void send_binary(std::string bytes);
    // Acts on one frame from the client, a text message the WebSocket found to be UTF-8; false
    // when the text is no frame (the tunnel then ends).
    bool on_message(std::string_view text);
    // Acts on one stream message from the client; a protocol fault closes the tunnel.
    void on_binary(std::string_view bytes);
    // Closes the tunnel for a message that breaks the streams protocol (code 1002).
    void protocol_fault(std::string reason);
    void open_stream(proto::StreamMessage::Open open, std::uint8_t flags, std::shared_ptr<StreamInbox> inbox,
                     Waiter<StreamOpening> waiter);
    void send_data(std::uint32_t id, std::string bytes, bool end, Waiter<bool> waiter);
    // Sends what credit allows of the stream's waiting bytes.
    void pump_sending(std::uint32_t id, OpenStream& stream);
    void abandon_send(std::uint32_t id);
    // Forgets a stream once both halves ended.
    void forget_if_done(std::map<std::uint32_t, OpenStream>::iterator it);
    void deliver(const OpenStream& stream, StreamEvent event);
    // Marks the tunnel closed: waiting requests get `gone`, the writer and the timer stop.
    void finish();
    void complete(ReplyHandler handler, Reply reply);
    asio::awaitable<void> expiry_task();

    asio::any_io_executor strand_;
    std::string name_;
    const Settings& settings_;
    EndHandler on_end_;

    std::deque<Outbound> outbound_;
    asio::steady_timer wake_;  // the writer waits on it while the queue is empty
    bool writer_waiting_ = false;
    // A control ping for the writer to send before the next message.
    bool ping_due_ = false;
    asio::steady_timer expiry_;
    // When the client last said anything, a control frame included; the idle watchdog counts
    // from it.
    std::chrono::steady_clock::time_point last_received_ = std::chrono::steady_clock::now();
    asio::steady_timer idle_;
    struct Pending {
        std::chrono::steady_clock::time_point deadline;
        ReplyHandler handler;
    };
    // Keyed by req_id; ids grow, so the first entry is always the next to expire.
    std::map<std::uint64_t, Pending> pending_;
    bool closed_ = false;
    std::optional<websocket::close_reason> close_request_;

    // Whether `ready` offered streams; whether the client accepted (read by public requests'
    // threads, set on the strand).
    bool streams_offered_ = false;
    std::atomic<bool> streams_accepted_{false};
    // The version accepted (the strand's alone).
    int streams_version_ = 0;
    std::map<std::uint32_t, OpenStream> streams_;
    std::uint32_t next_stream_ = 1;
};

// A tunnel over a WebSocket on Stream (plain TCP or TLS).
template <class Stream>
class TunnelConnection final : public Tunnel {
public:
    TunnelConnection(Stream stream, std::string name, const Settings& settings, EndHandler on_end)
        : Tunnel(stream.get_executor(), std::move(name), settings, std::move(on_end)),
          ws_(std::move(stream)) {
        beast::get_lowest_layer(ws_).expires_never();
        // Idle tunnels are watched by watchdog_task: Beast's own idle timeout would re-arm a
        // timer on every message.
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(10);
        timeout.idle_timeout = websocket::stream_base::none();
        ws_.set_option(timeout);
        ws_.control_callback([this](websocket::frame_type, std::string_view) {
            last_received_ = std::chrono::steady_clock::now();
        });
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(beast::http::field::server, "lumbro-relay"); }));
        ws_.read_message_max(settings.max_message);
        // Whole messages up to 1 MiB go out as one frame; larger ones in 1 MiB frames, well
        // below the client's frame limit.
        ws_.auto_fragment(true);
        ws_.write_buffer_bytes(1u << 20);
        ws_.text(true);
    }

    // Completes the upgrade; the `ready` frame is the first message sent.
    template <class Request>
    asio::awaitable<beast::error_code> accept(const Request& request, std::string ready_frame) {
        auto [ec] = co_await ws_.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (!ec) send(std::move(ready_frame));
        co_return ec;
    }

    // Starts the reader, the writer and the request timer on the strand.
    void start() {
        auto self = std::static_pointer_cast<TunnelConnection>(shared_from_this());
        asio::co_spawn(strand_, self->reader_task(), asio::detached);
        asio::co_spawn(strand_, self->writer_task(), asio::detached);
        asio::co_spawn(strand_, self->expiry_task(), asio::detached);
        asio::co_spawn(strand_, self->watchdog_task(), asio::detached);
    }

    // Refuses the upgrade with an HTTP answer and closes the connection.
    template <class Response>
    asio::awaitable<void> reject(Response response) {
        finish();
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
        co_await beast::http::async_write(ws_.next_layer(), response, asio::as_tuple(asio::use_awaitable));
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // Ends a tunnel whose upgrade failed.
    void abandon() {
        finish();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    asio::awaitable<void> reader_task() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (ec) {
                log_read_failure(ec);
                break;
            }
            last_received_ = std::chrono::steady_clock::now();
            if (!closed_) {
                auto data = buffer.cdata();
                std::string_view bytes(static_cast<const char*>(data.data()), data.size());
                if (!ws_.got_text())
                    on_binary(bytes);
                else if (!on_message(bytes))
                    close(websocket::close_code::policy_error, "malformed frame");
            }
            buffer.consume(buffer.size());
            // A huge message must not pin its buffer for the tunnel's life.
            if (buffer.capacity() > (4u << 20)) buffer = beast::flat_buffer();
        }
        finish();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    asio::awaitable<void> writer_task() {
        auto self = shared_from_this();
        while (!closed_) {
            if (ping_due_) {
                ping_due_ = false;
                auto [ec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
                if (ec) {
                    finish();
                    break;
                }
                continue;
            }
            if (outbound_.empty()) {
                writer_waiting_ = true;
                wake_.expires_at(std::chrono::steady_clock::time_point::max());
                co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
                writer_waiting_ = false;
                continue;
            }
            Outbound message = std::move(outbound_.front());
            outbound_.pop_front();
            ws_.binary(message.binary);
            auto [ec, n] =
                co_await ws_.async_write(asio::buffer(message.bytes), asio::as_tuple(asio::use_awaitable));
            if (ec) {
                finish();
                break;
            }
        }
        outbound_.clear();
        if (close_request_ && ws_.is_open()) {
            // The reader goes on reading and sees the client's answer to the close.
            co_await ws_.async_close(*close_request_, asio::as_tuple(asio::use_awaitable));
        } else {
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }
    }

    // A tunnel failed for breaking the rules of its messages: the stream has already sent the
    // matching close code, and the operator learns why.
    void log_read_failure(beast::error_code ec) {
        if (closed_) return;
        if (ec == websocket::error::message_too_big)
            LOG_WARN(LOG_TARGET, "tunnel {} closed with code {}: a message larger than {} bytes", name_,
                     static_cast<unsigned>(websocket::close_code::too_big), settings_.max_message);
        else if (ec == websocket::error::bad_frame_payload)
            LOG_WARN(LOG_TARGET, "tunnel {} closed with code {}: a text message that is not valid UTF-8", name_,
                     static_cast<unsigned>(websocket::close_code::bad_payload));
    }

    // A tunnel that says nothing for half the idle time gets a ping; one silent for the whole
    // idle time is dead and closed. Wakes about twice per idle time, whatever the traffic.
    asio::awaitable<void> watchdog_task() {
        auto self = shared_from_this();
        const auto half = settings_.idle_timeout / 2;
        while (!closed_) {
            auto quiet_since = last_received_;
            idle_.expires_at(quiet_since + half);
            co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (closed_) break;
            if (last_received_ != quiet_since) continue;
            ping_due_ = true;
            if (writer_waiting_) wake_.cancel();
            idle_.expires_at(quiet_since + settings_.idle_timeout);
            co_await idle_.async_wait(asio::as_tuple(asio::use_awaitable));
            if (closed_) break;
            if (last_received_ != quiet_since) continue;
            LOG_INFO(LOG_TARGET, "tunnel {} silent for too long, closing it", name_);
            finish();
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        }
    }

    websocket::stream<Stream> ws_;
};

}  // namespace lumbro::relay
