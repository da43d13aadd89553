#pragma once
// The WebSocket connection to the relay: the upgrade request, TLS, the handshake and the open
// stream with its size limits.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace lumbro::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Limits of the open stream: a larger incoming message or frame fails the read with
// "Space limit exceeded: Message too long: {size} > {limit}".
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64u << 20;
inline constexpr std::size_t MAX_FRAME_SIZE = 16u << 20;
// Outgoing frames are written in pieces of this size.
inline constexpr std::size_t WRITE_BUFFER_SIZE = 128u << 10;
// The TLS handshake and the upgrade together must finish within this time.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{30};
// Response heads with more header lines fail with "Space limit exceeded: Too many headers".
inline constexpr std::size_t MAX_RESPONSE_HEADERS = 124;

// The client's upgrade request: the URL, the five fixed headers and the caller's extra headers.
class UpgradeRequest {
public:
    // Adds a header sent in lower case after the fixed ones; replaces one of the same name
    // (compared ignoring case) in place.
    void add_header(std::string name, std::string value);

    const std::string& url() const { return url_; }
    // "ws", "wss" or whatever the URL had (open_websocket rejects the others).
    const std::string& scheme() const { return scheme_; }
    // As the URL writes it (an IPv6 address in brackets).
    const std::string& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }
    // Path and query, "/" when the URL has neither.
    const std::string& target() const { return target_; }
    // The Sec-WebSocket-Key value (24 characters of base64).
    const std::string& key() const { return key_; }
    // Extra headers in the order added, names in lower case.
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    // The request exactly as written on the stream.
    std::string wire() const;

private:
    friend Result<UpgradeRequest> make_upgrade_request(std::string_view ws_url);
    std::string url_, scheme_, host_, target_, key_;
    std::optional<std::uint16_t> port_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Builds the request from the URL text and sets the fixed headers. Errors: "URL error: {}"
// ("No host name in the URL", "URL contains empty host name", or the URL parser's message).
Result<UpgradeRequest> make_upgrade_request(std::string_view ws_url);

// Whether a text can travel as an HTTP header value (no control character but tab, no 0x7F).
bool is_valid_header_value(std::string_view value);

// The relay's answer to the upgrade; the body only for a rejection (the bytes that arrived
// with the head).
struct HandshakeResponse {
    unsigned status = 0;
    unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Why open_websocket failed; `text` is the whole one-line message.
struct HandshakeError {
    enum class Kind {
        HandshakeRejected,  // "HTTP error: {status} {reason}", `response` is set
        Io,                 // "IO error: {}" (TCP or TLS, certificates, time-out)
        Tls,                // "TLS error: Invalid DNS name"
        Url,                // "URL error: URL scheme not supported"
        Protocol,           // "WebSocket protocol error: {}"
        Capacity,           // "Space limit exceeded: Too many headers"
    };
    Kind kind = Kind::Io;
    std::string text;
    std::optional<HandshakeResponse> response;

    bool rejected() const { return kind == Kind::HandshakeRejected; }
    Error error() const { return Error(text); }
};

// The registered reason phrase of a status code, empty when it has none.
std::string_view reason_phrase(unsigned status);
// "401 Unauthorized", or "599 <unknown status code>".
std::string status_text(unsigned status);

// What one read of the open stream delivered.
enum class MessageKind {
    Text,
    Binary,
    Closed,  // the relay's close frame arrived (close handshake done)
    Ended,   // the connection ended without a close frame
};

// Control frames seen while reading (the ping payload, the close reason).
enum class ControlKind { Ping, Pong, Close };

// An open WebSocket (plain or TLS). One reader and one writer may run at the same time on the
// stream's executor; a control frame counts as a write. Pings are answered by the stream itself,
// with their payload.
class WebSocket {
public:
    struct Impl;
    explicit WebSocket(std::unique_ptr<Impl> impl);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    ~WebSocket();

    // Reads one whole message into `payload` (replacing its content). Errors are the texts of
    // the stream ("Space limit exceeded: Message too long: {} > {}", "IO error: {}", ...).
    asio::awaitable<Result<MessageKind>> read(std::string& payload);
    // Writes one text message and flushes it.
    asio::awaitable<Result<>> write_text(std::string_view text);
    // Writes one binary message made of `head` followed by `body` (one gathered write, nothing
    // copied) and flushes it.
    asio::awaitable<Result<>> write_binary(std::string_view head, std::string_view body);
    asio::awaitable<Result<>> ping(std::string payload);
    // Sends a normal close frame and waits for the relay's.
    asio::awaitable<Result<>> close();
    // The same with a status code and a reason (at most 123 bytes; longer ones are cut there).
    asio::awaitable<Result<>> close(std::uint16_t code, std::string_view reason);
    // Called during read() for every control frame with its payload.
    void on_control(std::function<void(ControlKind, std::string_view)> observer);
    // Closes the connection at once, without a close frame: a read or write in progress ends
    // with an error. For a connection known to be dead.
    void abort();
    // The executor the stream was created on (the caller's of connect_*).
    asio::any_io_executor get_executor();

private:
    std::unique_ptr<Impl> impl_;
};

using HandshakeResult = std::expected<std::pair<WebSocket, HandshakeResponse>, HandshakeError>;

// TLS for "wss" (compiled-in roots only), the upgrade, and the checks of the response.
// On failure the TCP stream is closed.
asio::awaitable<HandshakeResult> open_websocket(UpgradeRequest request, tcp::socket stream);
// The same, trusting the PEM certificates in `extra_roots_pem` as well, with another bound
// on the TLS handshake and the upgrade (tests).
asio::awaitable<HandshakeResult> open_websocket(
    UpgradeRequest request, tcp::socket stream, std::string extra_roots_pem,
    std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT);

}  // namespace lumbro::net
