#pragma once
// A relay served in-process on loopback, with scripted peers: a WebSocket tunnel client that
// answers frames as the test says, and a blocking HTTP client for the public side.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "proto/frame.hpp"
#include "proto/stream_message.hpp"
#include "relay/relay.hpp"

#include "support/loopback_server.hpp"

namespace lumbro::relay::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline const std::string TOKEN = "lmb_first";
inline const std::string OTHER_TOKEN = "lmb_second";

// A relay on its own threads; stopped and joined when the object goes.
class RelayUnderTest {
public:
    explicit RelayUnderTest(Settings settings);
    ~RelayUnderTest();
    std::uint16_t port() const { return server_->local_endpoint().port(); }
    Server& server() { return *server_; }
    // Waits (polling) until the relay has this many tunnels.
    bool wait_for_tunnels(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    asio::io_context ioc_;
    std::shared_ptr<Server> server_;
    std::vector<std::thread> threads_;
};

// Default settings for tests: loopback, any port, two tokens.
Settings test_settings();

// The answer to an HTTP request, as the public client saw it.
struct HttpAnswer {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

// Sends one request on a fresh connection and reads the answer (status 0 when the connection
// ended without one).
HttpAnswer http_request(std::uint16_t port, http::request<http::string_body> request);
HttpAnswer http_get(std::uint16_t port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {});
using lumbro::test::raw_exchange;

// A tunnel client speaking the frame protocol by hand.
class ScriptedTunnel {
public:
    // Connects and completes the upgrade (asserting success); the ready frame is read.
    ScriptedTunnel(std::uint16_t port, const std::string& token, std::optional<std::string> name);
    ~ScriptedTunnel();

    proto::Frame::Ready ready;
    // The text of the `ready` frame, as sent.
    std::string ready_text;

    // Reads the next text message (nullopt when the connection ended).
    std::optional<std::string> read_text();
    // Reads the next message of either kind: its bytes and whether it was binary.
    std::optional<std::pair<std::string, bool>> read_message();

    // The streams extension, spoken by hand: the acceptance, and stream messages both ways.
    // Accepts the extension at `version`; stream messages read afterwards follow it.
    void accept_streams(int version = proto::STREAMS_VERSION);
    void write_binary(const std::string& bytes);
    void send(const proto::StreamMessage& message);
    // Reads the next message, which must be a stream message; a DATA view stays valid until the
    // next read.
    proto::StreamMessage read_stream();
    // Reads the next frame, which must decode.
    proto::Frame read_frame();
    void write_text(const std::string& text);
    // Answers every request with the handler's frame text from a thread of its own.
    void serve(std::function<std::string(const proto::Frame::Request&)> handler);
    // Waits until the connection has ended; returns the close code when the relay sent one.
    std::optional<websocket::close_code> wait_closed();
    // The reason of the relay's close, once wait_closed saw one.
    std::string close_reason;

private:
    asio::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::string last_binary_;
    int streams_version_ = proto::STREAMS_VERSION;
    std::thread server_;
};

// The outcome of an upgrade attempt: the status and body of the relay's answer.
HttpAnswer try_upgrade(std::uint16_t port, std::optional<std::string> token, const std::string& target);

// A `response` frame answering a request.
std::string response_text(const std::string& req_id, unsigned status, proto::Headers headers,
                          const std::string& body);

}  // namespace lumbro::relay::test
