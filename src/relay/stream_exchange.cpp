// A public request carried over a stream of its tunnel, both ways at once.
#include <array>
#include <charconv>
#include <span>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>

#include "base/text.hpp"
#include "relay/serving.hpp"

namespace lumbro::relay {

using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Waits until cancelled, and then returns: every stream's upload side ends here once its
// answer is complete, and an exception per request costs more than the rest of its way.
asio::awaitable<void> until_cancelled() {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(as_tuple(use_awaitable));
}

// Whether a request asks for a protocol upgrade (Upgrade, and Connection naming it).
bool upgrade_request(const PublicRequest& request) {
    if (request[http::field::upgrade].empty()) return false;
    for (const auto& field : request)
        if (field.name() == http::field::connection && http::token_list(field.value()).exists("upgrade")) return true;
    return false;
}

// The bytes of an answer's head, to go out in one write with the first piece of its body.
std::string header_text(http::response<http::empty_body>& res) {
    http::response_serializer<http::empty_body> serializer(res);
    serializer.split(true);
    std::string text;
    beast::error_code ec;
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) { text = beast::buffers_to_string(buffers); });
    return text;
}

}  // namespace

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
        if (!switched) {
            // Usually the answer is complete by now and this side cancelled: awaiting anything
            // then would throw.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() == asio::cancellation_type::none) co_await until_cancelled();
            co_return;
        }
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
            // A body that ended with the head is whole: its length is known.
            if (!length && head.end) length = head.bytes.size();
            framing = length ? Framing::length : version >= 11 ? Framing::chunked : Framing::close;
        }
        if (length && (head_request || !bodiless)) res.content_length(*length);
        if (framing == Framing::chunked) res.chunked(true);
        // The request's body must have been read whole for the connection to carry another.
        bool keep = !upgraded && framing != Framing::close && request.keep_alive() && upload_done;
        if (!upgraded) res.keep_alive(keep);

        // Body bytes that came with the head go out in the same write as the head.
        std::optional<StreamEvent> carried;
        if (!head.bytes.empty()) carried = StreamEvent{Kind::data, head.end, 0, {}, std::move(head.bytes), {}};
        const std::string head_text = header_text(res);
        bool head_out = false;
        const unsigned status = head.status;
        lowest.expires_after(settings.body_timeout);
        auto went_out = [&] {
            head_out = true;
            switched = upgraded;
            // An upgraded connection may rest for as long as its peers like; a deadline would
            // also cut the visitor's side, which reads at the same time.
            if (upgraded) lowest.expires_never();
            head_written.cancel();
        };
        if (!carried) {
            auto [head_ec, w] = co_await asio::async_write(stream, asio::buffer(head_text), as_tuple(use_awaitable));
            if (head_ec) {
                tunnel->reset_stream(id, "visitor disconnected");
                co_return Ending{0, {}, AfterStream::drop, VISITOR_LEFT};
            }
            went_out();
        }

        // The body (or the upgraded connection's bytes, client to visitor) as DATA comes; credit
        // goes back once half the window reached the visitor.
        std::uint32_t ungranted = 0;
        std::uint64_t written = 0;
        // An upgrade refused by the app leaves an ordinary answer: the relay's half ends here.
        if (upgrade && !upgraded) co_await tunnel->async_send_data(id, std::string(), true, use_awaitable);
        // A body the visitor takes none of (HEAD, 204, 304) is read to its END and dropped.
        bool client_ended = head.end && !carried;
        bool visitor_ended = false;
        while (carried || !(client_ended && (!upgraded || visitor_ended))) {
            std::optional<StreamEvent> event;
            if (carried) {
                event = std::move(carried);
                carried.reset();
            } else {
                auto deadline = upgraded ? std::chrono::steady_clock::time_point::max()
                                         : last_activity + settings.request_timeout;
                event = co_await inbox->next(deadline);
            }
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
            if (framing == Framing::none && !upgraded) bytes.clear();
            // The piece as the framing wants it, behind the head when that has not gone out.
            std::string size_line;
            std::array<asio::const_buffer, 5> pieces;
            std::size_t count = 0;
            if (!head_out) pieces[count++] = asio::buffer(head_text);
            if (!bytes.empty() && framing == Framing::chunked) {
                size_line = fmt::format("{:x}\r\n", bytes.size());
                pieces[count++] = asio::buffer(size_line);
                pieces[count++] = asio::buffer(bytes);
                pieces[count++] = asio::buffer("\r\n", 2);
            } else if (!bytes.empty()) {
                pieces[count++] = asio::buffer(bytes);
            }
            if (event->end && framing == Framing::chunked) pieces[count++] = asio::buffer("0\r\n\r\n", 5);
            if (count > 0) {
                if (!upgraded) lowest.expires_after(settings.body_timeout);
                auto [ec, n] = co_await asio::async_write(stream, std::span(pieces.data(), count), as_tuple(use_awaitable));
                if (ec) {
                    // The write failing is the visitor's hang-up.
                    tunnel->reset_stream(id, "visitor disconnected");
                    co_return Ending{0, {}, AfterStream::drop, VISITOR_LEFT};
                }
            }
            if (!head_out) went_out();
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

template asio::awaitable<AfterStream> stream_exchange(Shared&, PlainStream&, beast::flat_buffer&,
                                                      http::request_parser<http::string_body>&,
                                                      std::shared_ptr<Tunnel>, Route, const ClientInfo&,
                                                      std::chrono::steady_clock::time_point);
template asio::awaitable<AfterStream> stream_exchange(Shared&, TlsStream&, beast::flat_buffer&,
                                                      http::request_parser<http::string_body>&,
                                                      std::shared_ptr<Tunnel>, Route, const ClientInfo&,
                                                      std::chrono::steady_clock::time_point);

}  // namespace lumbro::relay
