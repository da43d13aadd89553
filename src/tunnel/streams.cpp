#include "tunnel/streams.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/text.hpp"

// GCC 12 pairs the class-specific operator delete of Asio's coroutine frames with the
// aligned_alloc inside their operator new once it inlines a coroutine's start, and warns about a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumbro::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using proto::StreamMessage;
namespace flags = proto::stream_flags;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A point where a task waits for the reader to change the stream: the reader cancels the wait.
// Everything runs on one strand, so a condition checked before waiting cannot change unseen.
class Signal {
public:
    explicit Signal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() {
        timer_.expires_at(asio::steady_timer::time_point::max());
        co_await timer_.async_wait(use_tuple);
    }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace

struct Stream {
    explicit Stream(std::uint32_t i, const asio::any_io_executor& ex) : id(i), body_arrived(ex), credit_arrived(ex) {}
    std::uint32_t id;
    // Stopped: a RESET from the relay, the session's end, or the stream's own end.
    bool stopped = false;

    // The request body from the relay, not yet written to the local side; at most the credit
    // granted.
    std::deque<std::string> body;
    bool request_ended = false;
    // What the relay may still send.
    std::uint64_t request_credit = proto::STREAM_WINDOW;
    Signal body_arrived;

    // What the client may still send of the answer.
    std::uint64_t answer_credit = proto::STREAM_WINDOW;
    Signal credit_arrived;

    // Drops the local connection at once.
    std::function<void()> drop_local;

    void stop() {
        if (stopped) return;
        stopped = true;
        if (drop_local) drop_local();
        body_arrived.notify();
        credit_arrived.notify();
    }
};

namespace {

// Fields that belong to one connection, never passed on.
bool is_hop_by_hop(std::string_view lower) {
    for (std::string_view name : {"connection", "keep-alive", "proxy-connection", "te", "trailer",
                                  "transfer-encoding", "upgrade"})
        if (lower == name) return true;
    return false;
}

// The names a Connection field lists, in lower case.
std::vector<std::string> connection_options(const http::HeaderList& headers) {
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) {
        if (!ascii_iequals(name, "connection")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (!item.empty()) names.push_back(ascii_lowercase(item));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return names;
}

// The local request for an OPEN: the relay's fields minus those the local connection sets
// itself. Content-Length stays with a body; Upgrade and Connection stay for an upgrade.
http::StreamRequest local_request(const StreamMessage::Open& open, std::uint8_t open_flags) {
    const bool upgrade = open_flags & flags::UPGRADE;
    const bool has_body = !(open_flags & flags::END);
    http::StreamRequest request;
    request.method = open.method;
    request.target = open.target;
    request.has_body = has_body && !upgrade;
    for (const auto& [name, value] : open.headers) {
        auto lower = ascii_lowercase(name);
        if (lower == "host" || lower == "transfer-encoding") continue;
        if (lower == "connection" && !upgrade) continue;
        if (lower == "content-length" && !request.has_body) continue;
        request.headers.emplace_back(name, value);
    }
    return request;
}

// The answer's fields as HEAD carries them: in order, repeated ones kept, without the fields of
// the local connection (except Upgrade and Connection for a switch of protocols).
proto::HeaderList answer_fields(const http::AnswerHead& head) {
    const bool switching = head.status == 101;
    auto named = connection_options(head.headers);
    proto::HeaderList out;
    for (const auto& [name, value] : head.headers) {
        auto lower = ascii_lowercase(name);
        if (switching && (lower == "upgrade" || lower == "connection")) {
            out.emplace_back(name, value);
            continue;
        }
        if (is_hop_by_hop(lower) || std::find(named.begin(), named.end(), lower) != named.end()) continue;
        out.emplace_back(name, value);
    }
    return out;
}

OutMessage binary(const StreamMessage& message) {
    // Only messages the decoder would take are built here, so encoding cannot fail.
    auto bytes = proto::encode_stream_message(message);
    OutMessage out{OutMessage::Kind::binary, {}};
    if (bytes) {
        out.header = bytes->substr(0, proto::STREAM_HEADER_SIZE);
        out.payload = bytes->substr(proto::STREAM_HEADER_SIZE);
    }
    return out;
}

OutMessage data_message(std::uint32_t id, std::string chunk, bool end) {
    OutMessage out{OutMessage::Kind::binary, std::move(chunk)};
    out.header = proto::encode_data_header(id, end ? flags::END : 0);
    return out;
}

// Sends one message to the relay; false once the session is over.
asio::awaitable<bool> send(StreamTable& table, OutMessage message) {
    if (!table.outbound()) co_return false;
    // A handle of its own: the session may drop its handle while this send waits for room.
    Outbound outbound = *table.outbound();
    co_return co_await outbound.send(std::move(message));
}

asio::awaitable<void> send_reset(StreamTable& table, Stream& stream, std::string reason) {
    if (reason.size() > proto::MAX_RESET_REASON) {
        std::size_t size = proto::MAX_RESET_REASON;
        while (size > 0 && (static_cast<unsigned char>(reason[size]) & 0xC0) == 0x80) --size;
        reason.resize(size);
    }
    auto reset = binary(StreamMessage{stream.id, 0, StreamMessage::Reset{std::move(reason)}});
    co_await send(table, std::move(reset));
}

// Hands the relay's bytes to the local side as they arrive, and grants the relay credit for
// them as they are written. `write` writes one chunk, `end` ends the direction.
template <class Write, class End>
asio::awaitable<void> pump_request(std::shared_ptr<StreamTable> table, std::shared_ptr<Stream> stream, Write write,
                                   End end) {
    std::uint64_t written = 0;
    for (;;) {
        while (stream->body.empty() && !stream->request_ended && !stream->stopped) co_await stream->body_arrived.wait();
        if (stream->stopped) co_return;
        if (stream->body.empty()) {
            co_await end();
            co_return;
        }
        std::string chunk = std::move(stream->body.front());
        stream->body.pop_front();
        if (!co_await write(chunk) || stream->stopped) co_return;
        // Credit goes back once half the window has been handed on.
        written += chunk.size();
        if (written >= proto::STREAM_WINDOW / 2) {
            auto grant = static_cast<std::uint32_t>(written);
            written = 0;
            stream->request_credit += grant;
            auto credit = binary(StreamMessage{stream->id, 0, StreamMessage::Credit{grant}});
            if (!co_await send(*table, std::move(credit))) co_return;
        }
    }
}

// Waits for answer credit; false when the stream stopped meanwhile.
asio::awaitable<bool> await_credit(Stream& stream) {
    while (stream.answer_credit == 0 && !stream.stopped) co_await stream.credit_arrived.wait();
    co_return !stream.stopped;
}

std::size_t next_piece(const Stream& stream) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(stream.answer_credit, proto::MAX_STREAM_DATA));
}

// An upgraded connection: raw bytes both ways as DATA, END as a half-close.
asio::awaitable<void> run_upgraded(std::shared_ptr<StreamTable> table, std::shared_ptr<Stream> stream,
                                   std::shared_ptr<tcp::socket> socket, std::string leftover) {
    stream->drop_local = [socket] {
        boost::system::error_code ignored;
        socket->close(ignored);
    };
    auto to_local = [socket](const std::string& chunk) -> asio::awaitable<bool> {
        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(chunk), use_tuple);
        co_return !ec;
    };
    auto end_local = [socket]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
    };
    // The relay-to-local direction runs beside this one; the stream closes when both are done.
    auto local_done = std::make_shared<bool>(false);
    auto finished = std::make_shared<Signal>(table->strand());
    asio::co_spawn(table->strand(), pump_request(table, stream, to_local, end_local),
                   [local_done, finished](std::exception_ptr) {
                       *local_done = true;
                       finished->notify();
                   });

    // Bytes the local server sent right behind its 101 go first.
    std::string piece = std::move(leftover);
    for (;;) {
        while (!piece.empty()) {
            if (!co_await await_credit(*stream)) break;
            std::size_t n = std::min(piece.size(), next_piece(*stream));
            stream->answer_credit -= n;
            auto data = data_message(stream->id, piece.substr(0, n), false);
            if (!co_await send(*table, std::move(data))) stream->stop();
            piece.erase(0, n);
        }
        if (stream->stopped) break;
        if (!co_await await_credit(*stream)) break;
        piece.resize(next_piece(*stream));
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(piece), use_tuple);
        piece.resize(n);
        if (stream->stopped) break;
        if (ec == asio::error::eof) {
            auto end = data_message(stream->id, {}, true);
            co_await send(*table, std::move(end));
            break;
        }
        if (ec) {
            std::string reason = "local connection failed: " + ec.message();
            co_await send_reset(*table, *stream, std::move(reason));
            stream->stop();
            break;
        }
    }
    // Closed once both directions have ended, or at once when stopped.
    while (!*local_done && !stream->stopped) co_await finished->wait();
    table->forget(stream->id);
    stream->stop();
}

// One stream: the local request, then its answer.
asio::awaitable<void> run_stream(std::shared_ptr<StreamTable> table, std::shared_ptr<Stream> stream,
                                 StreamMessage::Open open, std::uint8_t open_flags) {
    const bool upgrade = open_flags & flags::UPGRADE;
    const auto request = local_request(open, open_flags);
    const bool has_body = request.has_body;
    auto opened = co_await table->client().open(table->local_host(), table->local_port(), request);
    if (stream->stopped) co_return;
    if (!opened) {
        std::string reason = "local request failed: " + opened.error().message;
        co_await send_reset(*table, *stream, std::move(reason));
        table->forget(stream->id);
        stream->stop();
        co_return;
    }
    auto exchange = std::make_shared<http::StreamExchange>(std::move(*opened));
    stream->drop_local = [exchange] { exchange->abort(); };

    if (has_body) {
        auto to_local = [exchange](const std::string& chunk) -> asio::awaitable<bool> {
            auto written = co_await exchange->write_body(chunk);
            co_return written.has_value();
        };
        auto end_local = [exchange]() -> asio::awaitable<void> { (void)co_await exchange->end_body(); };
        asio::co_spawn(table->strand(), pump_request(table, stream, to_local, end_local), asio::detached);
    }

    auto head = co_await exchange->read_head();
    if (stream->stopped) co_return;
    if (!head && !has_body && exchange->may_retry()) {
        // The server closed the kept-alive connection as the request went out: the request, which
        // has no body to send again, goes once more on a fresh connection.
        auto reopened = co_await table->client().open(table->local_host(), table->local_port(), request, false);
        if (stream->stopped) co_return;
        if (reopened) {
            exchange = std::make_shared<http::StreamExchange>(std::move(*reopened));
            stream->drop_local = [exchange] { exchange->abort(); };
            head = co_await exchange->read_head();
            if (stream->stopped) co_return;
        } else {
            head = std::unexpected(std::move(reopened.error()));
        }
    }
    if (!head) {
        std::string reason = "local request failed: " + head.error().message;
        co_await send_reset(*table, *stream, std::move(reason));
        table->forget(stream->id);
        stream->stop();
        co_return;
    }
    const bool switching = upgrade && head->status == 101;
    const bool no_body = head->no_body && !switching;
    // From version 2 the body that came with the head goes in the same message: a small answer
    // is one message.
    std::string first;
    if (table->version() >= 2 && !no_body && !switching) {
        if (auto taken = exchange->take_buffered_body(first, next_piece(*stream)); !taken) {
            std::string reason = "local request failed: " + taken.error().message;
            co_await send_reset(*table, *stream, std::move(reason));
            table->forget(stream->id);
            stream->stop();
            co_return;
        }
        stream->answer_credit -= first.size();
    }
    const bool ended = no_body || (!switching && exchange->answer_complete());
    auto head_message = binary(StreamMessage{stream->id, ended ? flags::END : std::uint8_t(0),
                                             StreamMessage::Head{head->status, answer_fields(*head), first}});
    if (!co_await send(*table, std::move(head_message))) {
        stream->stop();
        co_return;
    }
    if (switching) {
        std::string leftover;
        auto socket = std::make_shared<tcp::socket>(exchange->take_upgraded(leftover));
        co_await run_upgraded(table, stream, std::move(socket), std::move(leftover));
        co_return;
    }

    // The body, one piece at a time and never more than the relay's credit.
    std::string piece;
    while (!exchange->answer_complete()) {
        if (!co_await await_credit(*stream)) co_return;
        std::size_t room = next_piece(*stream);
        auto read = co_await exchange->read_body(piece, room);
        if (stream->stopped) co_return;
        if (!read) {
            // After HEAD the relay can only drop the visitor's connection.
            std::string reason = read.error().message;
            co_await send_reset(*table, *stream, std::move(reason));
            table->forget(stream->id);
            stream->stop();
            co_return;
        }
        stream->answer_credit -= piece.size();
        bool end = exchange->answer_complete();
        auto data = data_message(stream->id, std::move(piece), end);
        if (!co_await send(*table, std::move(data))) {
            stream->stop();
            co_return;
        }
        piece = std::string();
    }
    // The answer is complete; a request body still coming is no longer wanted, but the local
    // connection stays usable when the request ended too.
    table->forget(stream->id);
    if (!stream->request_ended || !stream->body.empty()) stream->stop();
}

}  // namespace

StreamTable::StreamTable(asio::any_io_executor strand, int version, std::string local_host, std::uint16_t local_port,
                         http::StreamClient client, Outbound outbound)
    : strand_(std::move(strand)),
      version_(version),
      local_host_(std::move(local_host)),
      local_port_(local_port),
      client_(std::move(client)),
      outbound_(std::move(outbound)) {}

Result<> StreamTable::on_message(const StreamMessage& message) {
    auto it = streams_.find(message.stream);
    Stream* stream = it == streams_.end() ? nullptr : it->second.get();
    if (const auto* open = std::get_if<StreamMessage::Open>(&message.kind)) {
        if (stream) return fail("OPEN for stream {}, which is open", message.stream);
        auto fresh = std::make_shared<Stream>(message.stream, strand_);
        fresh->request_ended = message.flags & flags::END;
        streams_.emplace(message.stream, fresh);
        asio::co_spawn(strand_, run_stream(shared_from_this(), fresh, *open, message.flags), asio::detached);
        return {};
    }
    if (std::holds_alternative<StreamMessage::Head>(message.kind))
        return fail("HEAD for stream {} from the relay", message.stream);
    // Messages for streams that are closed or unknown may have crossed a RESET.
    if (!stream) return {};
    if (const auto* data = std::get_if<StreamMessage::Data>(&message.kind)) {
        if (data->bytes.size() > stream->request_credit)
            return fail("DATA of {} bytes on stream {} exceeds its credit of {}", data->bytes.size(), message.stream,
                        stream->request_credit);
        stream->request_credit -= data->bytes.size();
        // Bytes after the end of the request are dropped (the credit counts them all the same).
        if (stream->request_ended) return {};
        if (!data->bytes.empty()) stream->body.emplace_back(data->bytes);
        if (message.flags & flags::END) stream->request_ended = true;
        stream->body_arrived.notify();
    } else if (const auto* credit = std::get_if<StreamMessage::Credit>(&message.kind)) {
        stream->answer_credit += credit->bytes;
        stream->credit_arrived.notify();
    } else if (std::holds_alternative<StreamMessage::Reset>(message.kind)) {
        auto keep = it->second;
        streams_.erase(it);
        keep->stop();
    }
    return {};
}

void StreamTable::forget(std::uint32_t id) { streams_.erase(id); }

void StreamTable::close_all() {
    outbound_.reset();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) stream->stop();
}

}  // namespace lumbro::tunnel
