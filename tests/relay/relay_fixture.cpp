/*
 * Runs a relay on threads of its own and gives tests blocking peers to talk to it. The HTTP
 * helpers play the public visitor, one fresh connection per request, and ScriptedTunnel plays the
 * tunnel client, reading and writing frames when the test says so or from a thread started by
 * serve. The tunnel's reading methods share one buffer and one WebSocket, so a test must not read
 * by hand once serve is running.
 */
#include "relay_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/text.hpp"
#include "proto/base64.hpp"
#include "proto/streams_negotiation.hpp"

namespace lumbro::relay::test {

// The server is started before the threads, because io_context::run returns at once when it finds
// no work. Failure to create it is thrown, so no half-built relay reaches a test.
RelayUnderTest::RelayUnderTest(Settings settings) {
    auto server = Server::create(ioc_, std::move(settings));
    if (!server) throw std::runtime_error(server.error().report());
    server_ = *server;
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

RelayUnderTest::~RelayUnderTest() {
    // Tunnels whose clients have gone end on their own: let them, so that the requests and
    // streams they hold are let go before the io_context stops. (A stream waiting for credit
    // holds its coroutine, which holds the tunnel.)
    wait_for_tunnels(0, std::chrono::seconds(2));
    // The threads leave run() once the io_context is stopped, and they have to be joined before
    // the vector goes, since destroying a joinable std::thread terminates the program.
    server_->stop();
    ioc_.stop();
    for (auto& t : threads_) t.join();
}

// Looks every 5 ms for exactly n tunnels, not at least n. The count is read before the deadline,
// so a count that already matches succeeds even with a zero time-out.
bool RelayUnderTest::wait_for_tunnels(std::size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (server_->tunnel_count() != n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Settings test_settings() {
    Settings s;
    s.listen_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, which port() reads back, so relays of parallel test
    // runs do not collide.
    s.listen_port = 0;
    s.tokens = {TOKEN, OTHER_TOKEN};
    return s;
}

// Returns the first match, ignoring ASCII case; later headers of the same name are found in the
// headers vector.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

HttpAnswer http_request(std::uint16_t port, http::request<http::string_body> request) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.expires_after(std::chrono::seconds(30));
    if (!request.count(http::field::host)) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    request.prepare_payload();
    beast::error_code ec;
    // The write's error is not looked at and the read below replaces it: a relay that refuses a
    // body before taking all of it may still have sent its answer.
    http::write(stream, request, ec);
    HttpAnswer answer;
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The parser's default body limit would turn a large answer into a read error.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // An answer to HEAD may carry a Content-Length but has no body; without this the read would
    // wait for one.
    if (request.method() == http::verb::head) parser.skip(true);
    http::read(stream, buffer, parser, ec);
    // Status stays 0 even when the head had arrived and the body was cut short.
    if (ec) return answer;
    auto& res = parser.get();
    answer.status = res.result_int();
    for (const auto& f : res) answer.headers.emplace_back(f.name_string(), f.value());
    answer.body = res.body();
    return answer;
}

HttpAnswer http_get(std::uint16_t port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    for (auto& [n, v] : headers) req.insert(n, v);
    return http_request(port, std::move(req));
}

// Sends the WebSocket handshake as a plain HTTP request, so the status and body of a refusal can
// be read. An accepted upgrade shows as 101, and its connection ends when this returns. No token
// sends no authorization header, while an empty one sends the scheme with nothing after it.
HttpAnswer try_upgrade(std::uint16_t port, std::optional<std::string> token, const std::string& target) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    if (token) req.set("authorization", "Bearer " + *token);
    return http_request(port, std::move(req));
}

ScriptedTunnel::ScriptedTunnel(std::uint16_t port, const std::string& token, std::optional<std::string> name)
    : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator adds the token to the handshake request, so it has to be set before
    // handshake().
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set("authorization", "Bearer " + token); }));
    ws_.read_message_max(256u << 20);
    std::string target = "/api/tunnel";
    if (name) target += "?name=" + *name;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.text(true);
    auto text = read_text();
    if (!text) throw std::runtime_error("the tunnel ended before `ready`");
    ready_text = *text;
    auto frame = proto::decode_frame(*text);
    if (!frame) throw std::runtime_error(frame.error().report());
    auto* r = std::get_if<proto::Frame::Ready>(&frame->kind);
    if (!r) throw std::runtime_error("the first frame is not `ready`");
    ready = *r;
}

// Cuts the TCP connection without a WebSocket close. The shutdown comes first because it wakes a
// read blocked in the serve thread, which lets the join finish; the socket is closed once that
// thread no longer uses it.
ScriptedTunnel::~ScriptedTunnel() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    if (server_.joinable()) server_.join();
    ws_.next_layer().close(ec);
}

std::optional<std::string> ScriptedTunnel::read_text() {
    beast::error_code ec;
    // read() appends to the buffer, so the previous message has to be dropped first.
    buffer_.consume(buffer_.size());
    ws_.read(buffer_, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer_.data());
}

proto::Frame ScriptedTunnel::read_frame() {
    auto text = read_text();
    if (!text) throw std::runtime_error("the tunnel ended");
    auto frame = proto::decode_frame(*text);
    if (!frame) throw std::runtime_error(frame.error().report());
    return *frame;
}

void ScriptedTunnel::write_text(const std::string& text) {
    // The text or binary mode stays set on the stream, so an earlier write_binary would otherwise
    // carry over.
    ws_.text(true);
    ws_.write(asio::buffer(text));
}

std::optional<std::pair<std::string, bool>> ScriptedTunnel::read_message() {
    beast::error_code ec;
    buffer_.consume(buffer_.size());
    ws_.read(buffer_, ec);
    if (ec) return std::nullopt;
    return std::pair{beast::buffers_to_string(buffer_.data()), !ws_.got_text()};
}

void ScriptedTunnel::accept_streams(int version) {
    streams_version_ = version;
    write_text(proto::encode_streams_acceptance(version));
}

void ScriptedTunnel::write_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
}

// Throws on a message the encoder refuses; a test that wants to send broken bytes uses
// write_binary.
void ScriptedTunnel::send(const proto::StreamMessage& message) {
    auto bytes = proto::encode_stream_message(message);
    if (!bytes) throw std::runtime_error(bytes.error().report());
    write_binary(*bytes);
}

proto::StreamMessage ScriptedTunnel::read_stream() {
    auto message = read_message();
    if (!message) throw std::runtime_error("the tunnel ended");
    if (!message->second) throw std::runtime_error("a text message where a stream message was due: " + message->first);
    // The bytes move into the member before decoding, because the returned message can hold views
    // into them.
    last_binary_ = std::move(message->first);
    auto decoded = proto::decode_stream_message(last_binary_, streams_version_);
    if (!decoded) throw std::runtime_error(decoded.error().report());
    return *decoded;
}

// Answers one request at a time in the order read and skips other frames. The thread ends when the
// connection does or on a frame that does not decode.
void ScriptedTunnel::serve(std::function<std::string(const proto::Frame::Request&)> handler) {
    server_ = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            auto text = read_text();
            if (!text) return;
            auto frame = proto::decode_frame(*text);
            if (!frame) return;
            if (auto* req = std::get_if<proto::Frame::Request>(&frame->kind)) {
                beast::error_code ec;
                ws_.write(asio::buffer(handler(*req)), ec);
                if (ec) return;
            }
        }
    });
}

// Discards messages still on their way until the read fails. A close frame from the relay gives
// its code and reason; a connection that just breaks gives nullopt.
std::optional<websocket::close_code> ScriptedTunnel::wait_closed() {
    for (;;) {
        beast::error_code ec;
        buffer_.consume(buffer_.size());
        ws_.read(buffer_, ec);
        if (ec == websocket::error::closed) {
            close_reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
            return static_cast<websocket::close_code>(ws_.reason().code);
        }
        if (ec) return std::nullopt;
    }
}

std::string response_text(const std::string& req_id, unsigned status, proto::Headers headers,
                          const std::string& body) {
    return proto::encode_frame(proto::Frame{proto::Frame::Response{
        req_id, static_cast<std::uint16_t>(status), std::move(headers), proto::base64_encode(body)}});
}

}  // namespace lumbro::relay::test
