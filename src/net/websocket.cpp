// Opening the WebSocket: TLS, our own upgrade exchange, then Beast's stream for the frames.

#include "net/websocket.hpp"

#include <array>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "net/handshake.hpp"
#include "net/limited_stream.hpp"
#include "net/roots.hpp"

// Masking is ours (src/net/beast), not Beast's byte-wise one: the include path must say so.
#ifndef LUMBRO_WORDWISE_WEBSOCKET_MASK
#error "Beast's own mask.ipp was included: src/net/beast must come before Boost's headers"
#endif

namespace lumbro::net {

namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

namespace {

// With this token the error code comes back as the first tuple element, where plain use_awaitable
// would throw it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Marks errors that come from a size limit. The category alone is the signal, so the message
// ignores the value; stream_error_text adds the actual sizes from the scanner.
class LimitCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "lumbro.websocket.limits"; }
    std::string message(int) const override { return "Message too long"; }
};

using PlainStream = LimitedStream<beast::tcp_stream>;
using TlsStream = LimitedStream<beast::ssl_stream<beast::tcp_stream>>;
using PlainWebSocket = websocket::stream<PlainStream>;
using TlsWebSocket = websocket::stream<TlsStream>;

HandshakeError io_error(std::string detail) {
    return {HandshakeError::Kind::Io, "IO error: " + detail, {}};
}
HandshakeError protocol_error(std::string detail) {
    return {HandshakeError::Kind::Protocol, "WebSocket protocol error: " + detail, {}};
}

// The text of a socket or TLS error.
std::string io_text(const beast::error_code& ec) {
    // Beast reports an expired stream deadline with an error of its own, so it is tested before
    // the operating system's errors.
    if (ec == beast::error::timeout) return "connection timed out";
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

// A host usable as a TLS server name: labels of letters, digits, '-' and '_' (no '-' at
// either end), at most 63 bytes each and 253 in all, a final dot allowed, the last label
// not all digits.
bool is_valid_dns_name(std::string_view name) {
    // One final dot is dropped before the length checks, so "." alone becomes empty and is
    // refused.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (true) {
        auto dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        // An empty label also catches "a..b" and a leading dot.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!ascii_isalnum(c) && c != '-' && c != '_') return false;
        last = label;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    for (char c : last)
        if (!ascii_isdigit(c)) return true;
    return false;
}

// A TLS client configuration made for one connection: TLS 1.2 and 1.3, the compiled-in
// roots (and the test roots given), peer verification on.
std::shared_ptr<ssl::context> make_tls_context(const std::string& extra_roots_pem) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    // No tickets and no session cache: the context serves one connection, so there is no later one
    // that could resume its session.
    SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    boost::system::error_code ignored;
    auto roots = compiled_roots_pem();
    context->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ignored);
    if (!extra_roots_pem.empty())
        context->add_certificate_authority(asio::buffer(extra_roots_pem), ignored);
    // Without verify_peer, a client handshake would succeed with a certificate that no root
    // vouches for.
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// Why the TLS handshake failed, with the certificate's verification error when there is one.
std::string tls_failure_text(const beast::error_code& ec, SSL* ssl) {
    // A peer that hangs up during the handshake gets a fixed text, whether the end came as a plain
    // end of stream or as a truncated TLS stream.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls handshake eof";
    std::string text = io_text(ec);
    // The error code only says that the handshake failed; the reason a certificate was refused is
    // kept in the SSL object. X509_V_OK means there is nothing to add.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        text += fmt::format(": invalid peer certificate: {}", X509_verify_cert_error_string(verify));
    return text;
}

struct UpgradeExchange {
    HandshakeResponse response;
    std::string leftover;  // bytes that came behind the head in the same read
};

// Writes the request and reads the answer's head; checks it in order.
template <class Stream>
asio::awaitable<std::expected<UpgradeExchange, HandshakeError>> exchange_upgrade(
    Stream& stream, const UpgradeRequest& request) {
    // The buffer only refers to this string, so it must be a local that lives until the write has
    // completed.
    std::string wire = request.wire();
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(wire), use_tuple);
    if (wec) co_return std::unexpected(io_error(io_text(wec)));

    // The head may arrive in pieces, so each read is appended and the whole text parsed again. A
    // head of 5000 bytes needs at least two reads of up to 4096: the first parse gives Partial, a
    // later one Complete.
    std::string received;
    char chunk[4096];
    while (true) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
        if (ec) {
            // An end of stream before the head is complete counts as a protocol error; other read
            // failures stay IO errors.
            if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
                co_return std::unexpected(protocol_error("Handshake not finished"));
            co_return std::unexpected(io_error(io_text(ec)));
        }
        received.append(chunk, n);
        HeadParse head = parse_response_head(received, MAX_RESPONSE_HEADERS);
        switch (head.state) {
            // This `continue` goes on with the read loop, while the `break` of Complete leaves
            // only the switch and falls to the code below.
            case HeadParse::State::Partial: continue;
            case HeadParse::State::Invalid:
                co_return std::unexpected(protocol_error("httparse error: " + head.reason));
            case HeadParse::State::TooManyHeaders:
                co_return std::unexpected(HandshakeError{
                    HandshakeError::Kind::Capacity, "Space limit exceeded: Too many headers", {}});
            case HeadParse::State::Complete: break;
        }
        // A read can go past the head into the server's first frames. With 200 bytes received and
        // a head of 150, the last 50 are kept here and handed to the WebSocket layer, or they
        // would be lost.
        std::string leftover = received.substr(head.length);
        if (auto failure = verify_response(head.response, request.key(), leftover))
            co_return std::unexpected(std::move(*failure));
        co_return UpgradeExchange{std::move(head.response), std::move(leftover)};
    }
}

// Beast's stream over the upgraded connection, made open by its own handshake against the
// hand-over layer (see limited_stream.hpp).
template <class WebSocketStream, class Next>
asio::awaitable<std::expected<WebSocketStream, HandshakeError>> hand_over(Next next,
                                                                          std::string leftover) {
    // Beast's stream passes its constructor arguments on to the layer it wraps, which is how the
    // leftover bytes and both limits reach LimitedStream.
    WebSocketStream ws(std::move(next), std::move(leftover), std::uint64_t(MAX_FRAME_SIZE),
                       std::uint64_t(MAX_MESSAGE_SIZE));
    // For Beast, 0 means no limit, so it does not refuse a message before the layer beneath can.
    ws.read_message_max(0);  // the layer beneath enforces the limits with their sizes
    // Each message goes out as a single frame instead of being split at the size of the write
    // buffer.
    ws.auto_fragment(false);
    ws.write_buffer_bytes(WRITE_BUFFER_SIZE);
    websocket::response_type ignored;
    // The real upgrade is already done by exchange_upgrade. This one only brings Beast's state
    // machine to open, so the response, the host and the target have no bearing on the server.
    auto [ec] = co_await ws.async_handshake(ignored, "relay", "/", use_tuple);
    if (ec) co_return std::unexpected(protocol_error(ec.message()));
    // Comes only after Beast's handshake has succeeded, as the layer answers that handshake itself
    // until then.
    ws.next_layer().handed_over();
    co_return std::move(ws);
}

}  // namespace

// Categories are compared by address, so there must be exactly one object; the function-local
// static gives it, and its initialization is thread-safe.
const boost::system::error_category& limit_category() {
    static const LimitCategory category;
    return category;
}

// Builds the 101 answer that Beast expects to its own request. Beast checks the accept value
// against the key it has just made up, so the key must be read from `beast_request`; the one in
// UpgradeRequest would not match.
std::string synthetic_accept_response(std::string_view beast_request) {
    std::string key;
    std::string_view rest = beast_request;
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        // On a last line without CRLF the rest becomes empty, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "Sec-WebSocket-Key"))
            key = std::string(trim(line.substr(colon + 1)));
    }
    return fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        accept_key(key));
}

// Holds either the plain or the TLS stream; each WebSocket method picks the one in use and runs
// the same template on it. `tls` is null for a plain connection. Members are destroyed in reverse
// order, so it must stay declared before `ws`.
struct WebSocket::Impl {
    std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
    std::variant<PlainWebSocket, TlsWebSocket> ws;
};

namespace {

std::string stream_error_text(const beast::error_code& ec, const FrameScanner& scanner) {
    // The limit category has one fixed message, so the sizes come from the scanner, which still
    // holds them after the failed read.
    if (ec.category() == limit_category())
        return fmt::format("Space limit exceeded: Message too long: {} > {}", scanner.size(),
                           scanner.limit());
    // The comparison is by category, so other codes that share it get this prefix too, not only
    // the two named here.
    if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
        ec.category() == websocket::make_error_code(websocket::error::bad_opcode).category())
        return "WebSocket protocol error: " + ec.message();
    return "IO error: " + io_text(ec);
}

template <class Ws>
asio::awaitable<Result<MessageKind>> read_on(Ws& ws, std::string& payload) {
    // The dynamic buffer appends, so without this the new message would follow the previous one.
    payload.clear();
    auto buffer = asio::dynamic_buffer(payload);
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (!ec) co_return ws.got_text() ? MessageKind::Text : MessageKind::Binary;
    // A close by frame and a connection that just ends are results, not errors, and they stay
    // distinct: Closed for the first, Ended for the second.
    if (ec == websocket::error::closed) co_return MessageKind::Closed;
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return MessageKind::Ended;
    co_return fail(stream_error_text(ec, ws.next_layer().scanner()));
}

// Expects an operation whose awaitable yields a tuple of just an error code. `op` is taken by
// value so that it lives in this coroutine's frame: a coroutine lambda reads its captures from the
// lambda object, which must last until the operation is done.
template <class Ws, class Op>
asio::awaitable<Result<>> write_on(Ws& ws, Op op) {
    auto [ec] = co_await op(ws);
    if (ec) co_return fail(stream_error_text(ec, ws.next_layer().scanner()));
    co_return Result<>{};
}

}  // namespace

// The constructor, moves and destructor are defined here because Impl is complete only in this
// file. A moved-from WebSocket has a null impl_, and the other methods dereference it without a
// check.
WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

// The caller's string is filled in place, so it must stay alive and untouched until the read
// completes.
asio::awaitable<Result<MessageKind>> WebSocket::read(std::string& payload) {
    if (auto* plain = std::get_if<PlainWebSocket>(&impl_->ws)) co_return co_await read_on(*plain, payload);
    co_return co_await read_on(std::get<TlsWebSocket>(impl_->ws), payload);
}

// Only a view is kept, so the caller must keep the bytes alive until the awaitable completes.
asio::awaitable<Result<>> WebSocket::write_text(std::string_view text) {
    auto op = [text](auto& ws) {
        // The text or binary mode sticks to the stream, so each write sets its own before it
        // starts.
        ws.text(true);
        return ws.async_write(asio::buffer(text.data(), text.size()), use_tuple);
    };
    // async_write also yields a byte count; this wrapper drops it to give write_on the shape it
    // expects.
    auto adapt = [op](auto& ws) -> asio::awaitable<std::tuple<beast::error_code>> {
        auto [ec, n] = co_await op(ws);
        co_return std::tuple<beast::error_code>(ec);
    };
    if (auto* plain = std::get_if<PlainWebSocket>(&impl_->ws)) co_return co_await write_on(*plain, adapt);
    co_return co_await write_on(std::get<TlsWebSocket>(impl_->ws), adapt);
}

// Sends head and body as one binary message without joining them in memory first. Both views must
// stay valid until the write completes.
asio::awaitable<Result<>> WebSocket::write_binary(std::string_view head, std::string_view body) {
    auto adapt = [head, body](auto& ws) -> asio::awaitable<std::tuple<beast::error_code>> {
        ws.binary(true);
        std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                                 asio::buffer(body.data(), body.size())};
        auto [ec, n] = co_await ws.async_write(pieces, use_tuple);
        co_return std::tuple<beast::error_code>(ec);
    };
    if (auto* plain = std::get_if<PlainWebSocket>(&impl_->ws)) co_return co_await write_on(*plain, adapt);
    co_return co_await write_on(std::get<TlsWebSocket>(impl_->ws), adapt);
}

asio::awaitable<Result<>> WebSocket::ping(std::string payload) {
    auto op = [&payload](auto& ws) {
        // A control frame carries at most 125 bytes of payload, and ping_data has room for no
        // more, so a longer payload is cut first.
        return ws.async_ping(websocket::ping_data(payload.substr(0, 125).c_str()), use_tuple);
    };
    if (auto* plain = std::get_if<PlainWebSocket>(&impl_->ws)) co_return co_await write_on(*plain, op);
    co_return co_await write_on(std::get<TlsWebSocket>(impl_->ws), op);
}

asio::awaitable<Result<>> WebSocket::close() {
    auto op = [](auto& ws) {
        // The normal close code is 1000, sent without a reason.
        return ws.async_close(websocket::close_code::normal, use_tuple);
    };
    if (auto* plain = std::get_if<PlainWebSocket>(&impl_->ws)) co_return co_await write_on(*plain, op);
    co_return co_await write_on(std::get<TlsWebSocket>(impl_->ws), op);
}

// Closes with the caller's code and a reason cut to fit. If a two-byte character sits at bytes 122
// and 123 of a longer reason, byte 123 is a continuation byte, so the cut moves back from 123 to
// 122 and drops the whole character. A reason of up to 123 bytes is sent as it is.
asio::awaitable<Result<>> WebSocket::close(std::uint16_t code, std::string_view reason) {
    // A close frame's payload is 125 bytes: the code and 123 bytes of reason. The cut never
    // splits a UTF-8 sequence.
    std::size_t size = std::min<std::size_t>(reason.size(), 123);
    while (size > 0 && size < reason.size() && (static_cast<unsigned char>(reason[size]) & 0xC0) == 0x80) --size;
    websocket::close_reason why;
    why.code = code;
    why.reason.assign(reason.data(), size);
    auto op = [&why](auto& ws) { return ws.async_close(why, use_tuple); };
    if (auto* plain = std::get_if<PlainWebSocket>(&impl_->ws)) co_return co_await write_on(*plain, op);
    co_return co_await write_on(std::get<TlsWebSocket>(impl_->ws), op);
}

// Replaces the stream's control callback. Beast calls it only while a read is in progress, so
// without a pending read the observer hears nothing. The payload view is meant for the duration of
// the call. The observer must not be empty: calling an empty std::function throws.
void WebSocket::on_control(std::function<void(ControlKind, std::string_view)> observer) {
    std::visit(
        [&](auto& ws) {
            // Moving the observer is fine although the lambda is generic, because visit runs it
            // for just one alternative.
            ws.control_callback([observer = std::move(observer)](websocket::frame_type kind,
                                                                 std::string_view payload) {
                switch (kind) {
                    case websocket::frame_type::ping: observer(ControlKind::Ping, payload); break;
                    case websocket::frame_type::pong: observer(ControlKind::Pong, payload); break;
                    case websocket::frame_type::close: observer(ControlKind::Close, payload); break;
                }
            });
        },
        impl_->ws);
}

// Closes the socket under all layers, with no close frame and no TLS shutdown. Operations still
// pending then complete with an error.
void WebSocket::abort() {
    std::visit([](auto& ws) { beast::get_lowest_layer(ws).close(); }, impl_->ws);
}

asio::any_io_executor WebSocket::get_executor() {
    // The return type is spelled out because visit needs the same type from both alternatives.
    return std::visit([](auto& ws) -> asio::any_io_executor { return ws.get_executor(); }, impl_->ws);
}

asio::awaitable<HandshakeResult> open_websocket(UpgradeRequest request, tcp::socket stream) {
    return open_websocket(std::move(request), std::move(stream), std::string());
}

// The checks that need no network come first, so a bad scheme or header fails before any byte is
// sent. After that both branches take the same steps: upgrade exchange, deadline off, hand-over to
// Beast, wrapping in Impl. TLS only adds the name checks and its handshake in front.
asio::awaitable<HandshakeResult> open_websocket(UpgradeRequest request, tcp::socket stream,
                                                std::string extra_roots_pem,
                                                std::chrono::milliseconds handshake_timeout) {
    beast::tcp_stream tcp(std::move(stream));
    bool tls = request.scheme() == "wss";
    if (!tls && request.scheme() != "ws")
        co_return std::unexpected(
            HandshakeError{HandshakeError::Kind::Url, "URL error: URL scheme not supported", {}});
    // An extra header may not repeat a fixed one, and every value must fit in a header.
    for (const auto& [name, value] : request.headers()) {
        // Plain comparison is enough, since add_header has already put the names in lower case. A
        // repeated Host or key would contradict the one that wire() writes.
        for (std::string_view fixed : {"host", "connection", "upgrade", "sec-websocket-version",
                                       "sec-websocket-key"})
            if (name == fixed)
                co_return std::unexpected(
                    protocol_error("Missing, duplicated or incorrect header " + name));
        if (!is_valid_header_value(value))
            co_return std::unexpected(protocol_error("Invalid header value for " + name));
    }
    // The TLS handshake and the upgrade together have a deadline.
    tcp.expires_after(handshake_timeout);

    if (!tls) {
        auto exchanged = co_await exchange_upgrade(tcp, request);
        if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
        // The deadline belongs to the stream and would otherwise go off later, in the middle of
        // the open WebSocket's reads.
        tcp.expires_never();
        auto ws = co_await hand_over<PlainWebSocket>(std::move(tcp), std::move(exchanged->leftover));
        if (!ws) co_return std::unexpected(std::move(ws.error()));
        auto impl = std::make_unique<WebSocket::Impl>(
            WebSocket::Impl{nullptr, std::variant<PlainWebSocket, TlsWebSocket>(
                                         std::in_place_type<PlainWebSocket>, std::move(*ws))});
        // Only the leftover was moved out of `exchanged` above, so the response is still whole
        // here.
        co_return std::pair(WebSocket(std::move(impl)), std::move(exchanged->response));
    }

    // The server name is the host without brackets: SNI and name check for a DNS name, an
    // address check for an IP address.
    std::string server_name = request.host();
    // "[::1]" has 5 bytes, so the 3 from index 1 on are kept: "::1".
    if (server_name.size() >= 2 && server_name.front() == '[') server_name = server_name.substr(1, server_name.size() - 2);
    boost::system::error_code not_ip;
    // Only the error code matters: it tells an address from a name.
    asio::ip::make_address(server_name, not_ip);
    bool is_ip = !not_ip;
    if (!is_ip && !is_valid_dns_name(server_name))
        co_return std::unexpected(
            HandshakeError{HandshakeError::Kind::Tls, "TLS error: Invalid DNS name", {}});

    auto context = make_tls_context(extra_roots_pem);
    // The deadline set on `tcp` moves along with it and so covers the TLS handshake as well.
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp), *context);
    SSL* native = tls_stream.native_handle();
    if (is_ip) {
        // The certificate must list this address itself. No server name is sent, as SNI carries
        // DNS names only.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), server_name.c_str());
    } else {
        // Two separate settings: this one tells the server which certificate to present, the next
        // makes verification compare that certificate with the name. Without the second, a valid
        // certificate for some other host would pass. Both must be set before the handshake.
        SSL_set_tlsext_host_name(native, server_name.c_str());
        SSL_set1_host(native, server_name.c_str());
    }
    auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (hec) co_return std::unexpected(io_error(tls_failure_text(hec, native)));

    auto exchanged = co_await exchange_upgrade(tls_stream, request);
    if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
    // The deadline sits on the TCP stream beneath TLS, so it is cleared there, and before the
    // stream is moved away.
    beast::get_lowest_layer(tls_stream).expires_never();
    auto ws = co_await hand_over<TlsWebSocket>(std::move(tls_stream), std::move(exchanged->leftover));
    if (!ws) co_return std::unexpected(std::move(ws.error()));
    // Impl takes a share of the context, which keeps it alive after this coroutine's own pointer
    // is gone.
    auto impl = std::make_unique<WebSocket::Impl>(
        WebSocket::Impl{context, std::variant<PlainWebSocket, TlsWebSocket>(
                                     std::in_place_type<TlsWebSocket>, std::move(*ws))});
    co_return std::pair(WebSocket(std::move(impl)), std::move(exchanged->response));
}

}  // namespace lumbro::net
