// The upgrade and the open stream against scripted peers on loopback (plain and TLS).

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ssl.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "net/connect.hpp"
#include "net/websocket.hpp"
#include "net_support.hpp"
#include "support/platform.hpp"
#include "net/handshake.hpp"  // accept_key, for the scripted peers

// GCC 12 pairs the class-specific operator delete of Asio's coroutine frames with the
// aligned_alloc inside their operator new once it inlines a coroutine's start, and warns about a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumbro::net {
namespace {

using test::run_coro;
namespace ssl = asio::ssl;

// One accepted connection of a scripted peer (TLS when the peer has a certificate).
class PeerConnection {
public:
    // The TLS stream is built over a reference to this object's own socket_, so a PeerConnection
    // has to stay where it was constructed; a moved one would leave the stream pointing at the old
    // socket. A null `tls` leaves tls_ empty, which marks the connection as plain.
    PeerConnection(tcp::socket socket, ssl::context* tls) : socket_(std::move(socket)) {
        if (tls) tls_ = std::make_unique<ssl::stream<tcp::socket&>>(socket_, *tls);
    }
    // A plain peer has nothing to negotiate: ec stays clear and the result is true. On a failed
    // TLS handshake the result is false, and ScriptedPeer then ends without running its script.
    bool handshake() {
        boost::system::error_code ec;
        if (tls_) tls_->handshake(ssl::stream_base::server, ec);
        return !ec;
    }
    // The request head, up to and with its empty line ("" when the client went away).
    std::string read_head() {
        boost::system::error_code ec;
        // read_until may pull in more than the head, while n counts just the bytes up to and with
        // the empty line. Bytes beyond n stay in buffer_ when the head is cut off below.
        std::size_t n = with([&](auto& s) { return asio::read_until(s, asio::dynamic_buffer(buffer_), "\r\n\r\n", ec); });
        if (ec) return {};
        std::string head = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return head;
    }
    // Write errors are dropped on purpose: some tests make the client hang up in the middle of a
    // large frame, and an exception leaving the peer's thread would terminate the whole test
    // program.
    void write(std::string_view bytes) {
        boost::system::error_code ec;
        with([&](auto& s) { return asio::write(s, asio::buffer(bytes), ec); });
    }
    // Reads until the client closes.
    void drain() {
        // Any error ends the loop, a normal end of stream as well as a reset. Until then the
        // connection stays open, so a script ending in drain() shows that the client finishes by
        // itself and not because the peer went away.
        boost::system::error_code ec;
        char chunk[65536];
        while (!ec) with([&](auto& s) { return s.read_some(asio::buffer(chunk), ec); });
    }
    // Ends sending (after a close frame, as a server does) and reads until the client closes.
    void finish() {
        // The shutdown acts on the TCP socket directly, beneath any TLS stream. Reading on
        // afterwards matters: closing a socket with unread input can turn into a reset and cost
        // the client the last frames.
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        drain();
    }
    // Ends the connection with a reset.
    void reset() {
        // Lingering for zero seconds makes close() discard the connection with a reset in place of
        // the usual orderly end, which the client sees as a connection error.
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }
    // What was written before is still delivered, followed by the end of the stream. The error
    // codes are ignored because the client may have closed first.
    void close() {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    // Runs f on the TLS stream if there is one, else on the bare socket. f is a generic lambda,
    // compiled for both stream types, and has to return a byte count in both cases.
    template <class F>
    std::size_t with(F f) {
        if (tls_) return f(*tls_);
        return f(socket_);
    }
    // Declared before tls_, which refers to it: members are destroyed in reverse order, so the
    // stream goes first.
    tcp::socket socket_;
    std::unique_ptr<ssl::stream<tcp::socket&>> tls_;
    std::string buffer_;
};

// A peer that accepts one connection on 127.0.0.1 and runs its script on it in a thread.
class ScriptedPeer {
public:
    using Script = std::function<void(PeerConnection&)>;
    // The acceptor is bound and listening once the initializers have run, before the thread
    // exists. Port 0 lets the system choose a free port, so port() is valid and a client can
    // connect as soon as the constructor returns.
    explicit ScriptedPeer(Script script, const std::string& cert = {}, const std::string& key = {})
        : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          tls_(ssl::context::tls_server) {
        bool tls = !cert.empty();
        if (tls) {
            // Loading happens on the test's thread, before the peer's thread is started, so an
            // unreadable certificate or key throws into the test.
            tls_.use_certificate_chain_file(cert);
            tls_.use_private_key_file(key, ssl::context::pem);
        }
        // The thread uses io_, acceptor_ and tls_ through `this`, so it starts last, after the
        // certificate is loaded. Whatever the script captures by reference must outlive the peer.
        thread_ = std::thread([this, tls, script = std::move(script)] {
            tcp::socket socket(io_);
            boost::system::error_code ec;
            // This blocks until a client connects, and the destructor waits for the thread, so a
            // test that creates a peer has to connect to it once, even when it expects the request
            // to be refused locally.
            acceptor_.accept(socket, ec);
            if (ec) return;
            PeerConnection connection(std::move(socket), tls ? &tls_ : nullptr);
            if (!connection.handshake()) return;
            script(connection);
        });
    }
    // Waits for the script to end. A script in drain() ends when the client closes, which has
    // happened by the time open() returns, since the client's socket lives inside the coroutine.
    ~ScriptedPeer() { thread_.join(); }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    ssl::context tls_;
    std::thread thread_;
};

// 19 is the length of the searched text "Sec-WebSocket-Key: ", and 24 is the length of 16 bytes in
// base64. The header has to be present in exactly this spelling, as the client's wire() writes it.
std::string key_of(const std::string& request) {
    auto at = request.find("Sec-WebSocket-Key: ");
    return request.substr(at + 19, 24);
}

// Builds a valid 101 answer with three headers, its accept value computed from the request's key.
// `extra` holds whole header lines, each with its own \r\n; when it is empty, the format's last
// \r\n directly forms the empty line.
std::string switching(const std::string& request, std::string_view extra = "") {
    return fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n{}\r\n",
        accept_key(key_of(request)), extra);
}

// An unmasked server frame.
std::string frame(unsigned opcode, std::string_view payload, bool fin = true) {
    std::string out;
    // The top bit marks the last frame of a message, and the low bits carry the opcode. frame(1,
    // "last") starts with the bytes 0x81 0x04, followed by the four characters.
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() < 65536) {
        // The value 126 announces a 16-bit length, high byte first: a payload of 300 bytes gives
        // 126, 0x01, 0x2C.
        out.push_back(126);
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size()));
    } else {
        // The value 127 announces a 64-bit length, high byte first. For 16 MiB (0x1000000) the
        // eight bytes are 00 00 00 00 01 00 00 00.
        out.push_back(127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(std::uint64_t(payload.size()) >> (8 * i)));
    }
    out.append(payload);
    return out;
}

// Exactly one of error and response is set once open_and_read returns. With an error, events stays
// empty, because nothing is read after a failed opening.
struct Outcome {
    std::optional<HandshakeError> error;
    std::optional<HandshakeResponse> response;
    // What the reads after an open gave: "text:...", "binary:...", "closed", "ended",
    // "error:...", and "ping:..." for observed pings.
    std::vector<std::string> events;
};

// Strings and headers are taken by value because the coroutine body first runs inside run_coro,
// later than the call that creates it. `reads` is an upper limit: 0 means just open the
// connection.
asio::awaitable<Outcome> open_and_read(std::string url, std::uint16_t port, int reads,
                                       std::string roots, std::vector<std::pair<std::string, std::string>> headers,
                                       std::chrono::milliseconds timeout) {
    Outcome outcome;
    auto request = make_upgrade_request(url);
    // EXPECT is used here since gtest's ASSERT macros leave with a plain return, which is not
    // allowed in a coroutine.
    EXPECT_TRUE(request) << url;
    // The result of adding a header is not looked at here. A header the request may not override,
    // such as Host, shows up later as the error of open_websocket.
    for (auto& [name, value] : headers) request->add_header(name, value);
    // The connection goes to loopback at `port`, whatever host the URL names. That lets tests use
    // names such as "localhost" or an invalid one for the Host header and certificate checks
    // without resolving them.
    auto socket = co_await connect_address({asio::ip::make_address("127.0.0.1"), port});
    EXPECT_TRUE(socket);
    auto opened = co_await open_websocket(std::move(*request), std::move(*socket), roots, timeout);
    if (!opened) {
        outcome.error = opened.error();
        co_return outcome;
    }
    // These names refer into `opened`, which therefore keeps the WebSocket alive until the
    // coroutine ends.
    auto& [ws, response] = *opened;
    outcome.response = response;
    // Registered before the first read, because a ping can already have arrived together with the
    // 101. Pings do not count as a read: they are noted while a read is waiting for a message, so
    // they stand before that message in events.
    ws.on_control([&outcome](ControlKind kind, std::string_view payload) {
        if (kind == ControlKind::Ping) outcome.events.push_back(fmt::format("ping:{}", payload));
    });
    std::string payload;
    for (int i = 0; i < reads; ++i) {
        auto got = co_await ws.read(payload);
        if (!got) {
            outcome.events.push_back("error:" + got.error().message);
            break;
        }
        switch (*got) {
            case MessageKind::Text: outcome.events.push_back("text:" + payload); break;
            // Binary messages are recorded by size alone, as the size tests receive 64 MiB in one
            // message.
            case MessageKind::Binary: outcome.events.push_back(fmt::format("binary:{}", payload.size())); break;
            case MessageKind::Closed: outcome.events.push_back("closed"); break;
            case MessageKind::Ended: outcome.events.push_back("ended"); break;
        }
        // The break statements above leave just the switch, so the end of the stream needs this
        // second test to stop the loop.
        if (*got == MessageKind::Closed || *got == MessageKind::Ended) break;
    }
    co_return outcome;
}

// Runs everything on an io_context that lasts for this call. Outcome holds no socket, so it can
// outlive that context, and the connection is closed on return.
Outcome open(const std::string& url, std::uint16_t port, int reads = 0, std::string roots = {},
             std::vector<std::pair<std::string, std::string>> headers = {},
             std::chrono::milliseconds timeout = HANDSHAKE_TIMEOUT) {
    return run_coro(open_and_read(url, port, reads, std::move(roots), std::move(headers), timeout));
}

std::string ws_url(std::uint16_t port, std::string_view rest = "/api/tunnel") {
    return fmt::format("ws://127.0.0.1:{}{}", port, rest);
}

TEST(UpgradeRequest, WireFormat) {
    // The expected text below shows the effects on the URL: the query is sent, the fragment is
    // dropped, and the port appears in Host.
    auto request = make_upgrade_request("ws://127.0.0.1:9000/api/tunnel?name=demo#frag");
    ASSERT_TRUE(request);
    request->add_header("Authorization", "Bearer one");
    request->add_header("x-extra", "1");
    // Names match without regard to case, so this replaces the value of the first header and keeps
    // its place ahead of x-extra.
    request->add_header("AUTHORIZATION", "Bearer two");  // replaces in place
    EXPECT_EQ(request->wire(),
              fmt::format("GET /api/tunnel?name=demo HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n"
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: {}\r\nauthorization: Bearer two\r\nx-extra: 1\r\n\r\n",
                          request->key()));
    EXPECT_EQ(request->key().size(), 24u);
    // The key is random: two requests must not share one, or an accept value could be valid for
    // the wrong connection.
    EXPECT_NE(make_upgrade_request("wss://h.test")->key(), request->key());

    // An empty path becomes "/", the host is lower-cased, and without a port in the URL none is
    // written to Host.
    auto bare = make_upgrade_request("wss://H.test");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->target(), "/");
    EXPECT_NE(bare->wire().find("GET / HTTP/1.1\r\nHost: h.test\r\n"), std::string::npos);
    auto v6 = make_upgrade_request("ws://[::1]:81/x");
    ASSERT_TRUE(v6);
    EXPECT_NE(v6->wire().find("Host: [::1]:81\r\n"), std::string::npos);
}

TEST(UpgradeRequest, UrlErrors) {
    struct Case {
        const char* url;
        const char* error;
    } cases[] = {
        {"ws://", "URL error: URL contains empty host name"},
        {"foo:bar", "URL error: No host name in the URL"},
        {"relay.example/x", "URL error: relative URL without a base"},
    };
    // The three inputs fail at different points: a scheme with an empty host, a scheme with no
    // "//" and so no host part, and text with no scheme at all.
    for (const auto& c : cases) {
        auto request = make_upgrade_request(c.url);
        ASSERT_FALSE(request) << c.url;
        EXPECT_EQ(request.error().message, c.error) << c.url;
    }
}

TEST(ReasonPhrase, RegisteredOrUnknown) {
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(403), "403 Forbidden");
    // 599 has no registered phrase: status_text puts a placeholder in its place, while
    // reason_phrase returns an empty string.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(reason_phrase(599), "");
}

// The request arrives exactly as built, and a frame in the same packet as the 101 is the
// first message read.
TEST(OpenWebSocket, FrameInTheSamePacketAsThe101) {
    std::string seen;
    ScriptedPeer peer([&](PeerConnection& c) {
        seen = c.read_head();
        // One write carries the 101, a text, a ping, a binary message and a close frame, so the
        // client has to hand the bytes after the head to its frame reader. The close payload 0x03
        // 0xE8 is the code 1000, a normal closure.
        c.write(switching(seen) + frame(1, R"({"type":"ready"})") + frame(9, "abc") + frame(2, "xy") +
                frame(8, "\x03\xe8"));
        c.finish();
    });
    // Five reads are allowed but three suffice: text, binary (the ping is noted on the way) and
    // closed, which stops the loop.
    auto outcome = open(ws_url(peer.port(), "/api/tunnel?name=demo"), peer.port(), 5, {},
                        {{"authorization", "Bearer lmb_token"}});
    ASSERT_FALSE(outcome.error) << outcome.error->text;
    EXPECT_EQ(outcome.response->status, 101u);
    EXPECT_EQ(outcome.events, (std::vector<std::string>{R"(text:{"type":"ready"})", "ping:abc",
                                                        "binary:2", "closed"}));
    // The comparison stops before the key, whose value differs on every run.
    EXPECT_EQ(seen.substr(0, seen.find("Sec-WebSocket-Key")),
              fmt::format("GET /api/tunnel?name=demo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
                          peer.port()));
    // The empty line is part of the search, so this also proves that the added header is the last
    // one.
    EXPECT_NE(seen.find("\r\nauthorization: Bearer lmb_token\r\n\r\n"), std::string::npos);
}

TEST(OpenWebSocket, ConnectionEndWithoutCloseFrame) {
    ScriptedPeer peer([&](PeerConnection& c) {
        c.write(switching(c.read_head()) + frame(1, "last"));
        c.close();
    });
    // The stream ending without a close frame must give "ended" and not "closed" or an error, and
    // the message sent just before must still arrive.
    auto outcome = open(ws_url(peer.port()), peer.port(), 3);
    ASSERT_FALSE(outcome.error) << outcome.error->text;
    EXPECT_EQ(outcome.events, (std::vector<std::string>{"text:last", "ended"}));
}

// A rejection carries the status, headers and the bytes that came with the head, no more.
TEST(OpenWebSocket, Rejected) {
    {
        ScriptedPeer peer([&](PeerConnection& c) {
            c.read_head();
            // Head and body go out in one write, so the 14 bytes of "invalid token\n" are there
            // when the head is parsed.
            c.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 14\r\nX-Why: token\r\n\r\ninvalid token\n");
            c.drain();
        });
        auto outcome = open(ws_url(peer.port()), peer.port());
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->rejected());
        EXPECT_EQ(outcome.error->text, "HTTP error: 401 Unauthorized");
        ASSERT_TRUE(outcome.error->response);
        EXPECT_EQ(outcome.error->response->status, 401u);
        EXPECT_EQ(outcome.error->response->body, "invalid token\n");
        ASSERT_EQ(outcome.error->response->headers.size(), 2u);
        EXPECT_EQ(outcome.error->response->headers[1],
                  (std::pair<std::string, std::string>{"X-Why", "token"}));
    }
    {
        // The body would come in a later packet: it is not waited for.
        ScriptedPeer peer([&](PeerConnection& c) {
            c.read_head();
            // Eight bytes are announced and none are sent, while drain() keeps the connection
            // open. A client that waited for them would end with a time-out instead of this
            // rejection.
            c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 8\r\n\r\n");
            c.drain();
        });
        auto outcome = open(ws_url(peer.port()), peer.port());
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->text, "HTTP error: 400 Bad Request");
        EXPECT_EQ(outcome.error->response->body, "");
    }
}

// Every answer that is not a valid upgrade, in the order of the checks.
TEST(OpenWebSocket, FailedUpgrades) {
    std::string many_headers;
    // 125 lines plus the three from switching() make 128, beyond the limit of 124 that
    // LimitOfHeaderLinesIsInclusive reaches.
    for (int i = 0; i < 125; ++i) many_headers += fmt::format("X-{}: y\r\n", i);
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> answer;  // null: close at once
        const char* error;
    } cases[] = {
        {"http 1.0", [](const std::string& r) { auto s = switching(r); return "HTTP/1.0" + s.substr(8); },
         "WebSocket protocol error: HTTP version must be 1.1 or higher"},
        {"no upgrade", [](const std::string& r) {
             // The accept value is correct, so the missing Upgrade header is the one thing wrong
             // with this answer.
             return fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: {}\r\n\r\n", accept_key(key_of(r))); },
         "WebSocket protocol error: No \"Upgrade: websocket\" header"},
        {"no connection", [](const std::string& r) {
             // "WebSocket" in mixed case has to pass the Upgrade check, otherwise the Connection
             // check would not be reached.
             return fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\n"
                                "Connection: keep-alive\r\nSec-WebSocket-Accept: {}\r\n\r\n",
                                accept_key(key_of(r))); },
         "WebSocket protocol error: No \"Connection: upgrade\" header"},
        {"wrong accept", [](const std::string&) {
             // Upgrade is one entry in a list here and must still be found, so that the check of
             // the accept value is reached. The fixed value does not belong to the random key of
             // the request.
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                "Connection: keep-alive, Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"); },
         "WebSocket protocol error: Key mismatch in \"Sec-WebSocket-Accept\" header"},
        {"subprotocol", [](const std::string& r) { return switching(r, "Sec-WebSocket-Protocol: chat\r\n"); },
         "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was requested"},
        {"unfinished", [](const std::string&) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgr"); },
         "WebSocket protocol error: Handshake not finished"},
        {"silent close", nullptr, "WebSocket protocol error: Handshake not finished"},
        {"not http", [](const std::string&) { return std::string("SSH-2.0-OpenSSH_9.2\r\n"); },
         "WebSocket protocol error: httparse error: invalid HTTP version"},
        {"bad status", [](const std::string&) { return std::string("HTTP/1.1 1x1 Switching\r\n\r\n"); },
         "WebSocket protocol error: httparse error: invalid response status"},
        {"bad header name", [](const std::string&) { return std::string("HTTP/1.1 101 OK\r\nBad Name: x\r\n\r\n"); },
         "WebSocket protocol error: httparse error: invalid header name"},
        {"too many headers", [&](const std::string& r) { return switching(r, many_headers); },
         "Space limit exceeded: Too many headers"},
    };
    for (const auto& c : cases) {
        ScriptedPeer peer([&](PeerConnection& conn) {
            // The request is read even when no answer follows: closing with unread input could
            // send a reset, and the client would report an IO error instead of an unfinished
            // handshake.
            auto head = conn.read_head();
            if (!c.answer) return conn.close();
            conn.write(c.answer(head));
            conn.close();
        });
        auto outcome = open(ws_url(peer.port()), peer.port());
        ASSERT_TRUE(outcome.error) << c.name;
        // rejected() is for a proper HTTP answer with another status, as in the Rejected test. A
        // broken 101 or unreadable bytes do not count.
        EXPECT_FALSE(outcome.error->rejected()) << c.name;
        EXPECT_EQ(outcome.error->text, c.error) << c.name;
    }
}

TEST(OpenWebSocket, LimitOfHeaderLinesIsInclusive) {
    std::string headers;
    for (int i = 0; i < 121; ++i) headers += fmt::format("X-{}: y\r\n", i);  // + 3 = 124
    ScriptedPeer peer([&](PeerConnection& c) {
        c.write(switching(c.read_head(), headers));
        c.drain();
    });
    auto outcome = open(ws_url(peer.port()), peer.port());
    EXPECT_FALSE(outcome.error) << outcome.error->text;
}

TEST(OpenWebSocket, RequestErrors) {
    struct Case {
        const char* name;
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* error;
    } cases[] = {
        {"scheme", "http://127.0.0.1:1/", {}, "URL error: URL scheme not supported"},
        {"fixed header", "ws://127.0.0.1:1/", {{"Host", "x"}},
         "WebSocket protocol error: Missing, duplicated or incorrect header host"},
        {"tls name", "wss://exa_mple-.test/", {}, "TLS error: Invalid DNS name"},
    };
    for (const auto& c : cases) {
        // The request fails before anything is sent, yet open_and_read connects first. The peer
        // accepts that connection and its drain() ends when the client drops the socket.
        ScriptedPeer peer([](PeerConnection& conn) { conn.drain(); });
        // The port in the URL is not used for connecting; the peer's own port is.
        auto outcome = open(c.url, peer.port(), 0, {}, c.headers);
        ASSERT_TRUE(outcome.error) << c.name;
        EXPECT_EQ(outcome.error->text, c.error) << c.name;
    }
}

TEST(OpenWebSocket, IoErrors) {
    {
        ScriptedPeer peer([](PeerConnection& c) {
            // Reading the request first makes the reset arrive while the client waits for the
            // answer, not while it is still sending.
            c.read_head();
            c.reset();
        });
        auto outcome = open(ws_url(peer.port()), peer.port());
        ASSERT_TRUE(outcome.error);
        const std::string reset = "IO error: " + test::os_error_text(test::OsError::ConnectionReset);
        // Wine reports a reset that came before the read as the end of the stream; which of the
        // two the read sees depends on timing there.
        if (test::under_wine() && outcome.error->text == "WebSocket protocol error: Handshake not finished")
            SUCCEED();
        else
            EXPECT_EQ(outcome.error->text, reset);
    }
    {
        // A peer that never answers is given up after the handshake deadline.
        ScriptedPeer peer([](PeerConnection& c) { c.drain(); });
        // The deadline is cut to 300 ms to keep the test short; the peer reads the request and
        // stays connected.
        auto outcome = open(ws_url(peer.port()), peer.port(), 0, {}, {}, std::chrono::milliseconds(300));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->text, "IO error: connection timed out");
    }
}

TEST(OpenWebSocket, Tls) {
    const auto& certs = test::TestCertificates::get();
    // The two hosts cover both kinds of identity check, a DNS name and an IP address, against the
    // same certificate.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        ScriptedPeer peer([](PeerConnection& c) {
            c.write(switching(c.read_head()) + frame(1, "over tls"));
            c.drain();
        }, certs.server_cert, certs.server_key);
        // The fixture's CA has to be passed as an extra root here; the "private CA" case in
        // TlsFailures shows the failure without it.
        auto outcome = open(fmt::format("wss://{}:{}/api/tunnel", host, peer.port()), peer.port(), 1, certs.ca_pem);
        ASSERT_FALSE(outcome.error) << host << ": " << outcome.error->text;
        EXPECT_EQ(outcome.events, std::vector<std::string>{"text:over tls"});
    }
}

// TLS failures are IO errors. Only the compiled-in roots (and the roots a test passes) are
// trusted, even when the system's store (here through OpenSSL's variables) has the CA.
TEST(OpenWebSocket, TlsFailures) {
    const auto& certs = test::TestCertificates::get();
    const std::string unverified =
        "IO error: certificate verify failed (SSL routines): invalid peer certificate: ";
    // With a certificate, the client breaks off the handshake and this script is not reached. With
    // a plain peer it swallows the client's first TLS message and gives no answer, which leads to
    // the time-out.
    auto silent = [](PeerConnection& c) { c.drain(); };
    struct Case {
        const char* name;
        const char* host;
        std::string cert, key;  // none: a plain peer
        std::string roots;
        // When set, the CA is offered through the environment while `roots` stays empty, so the
        // expected failure proves that the system's store is not consulted.
        bool system_trusts_ca;
        ScriptedPeer::Script script;
        std::chrono::milliseconds timeout;
        std::string error;
    } cases[] = {
        {"certificate for another name", "localhost", certs.other_cert, certs.other_key,
         certs.ca_pem, false, silent, HANDSHAKE_TIMEOUT, unverified + "hostname mismatch"},
        {"certificate for another address", "127.0.0.1", certs.other_cert, certs.other_key,
         certs.ca_pem, false, silent, HANDSHAKE_TIMEOUT, unverified + "IP address mismatch"},
        {"private CA", "localhost", certs.server_cert, certs.server_key, {}, false, silent,
         HANDSHAKE_TIMEOUT, unverified + "unable to get local issuer certificate"},
        {"private CA in the system store", "localhost", certs.server_cert, certs.server_key, {},
         true, silent, HANDSHAKE_TIMEOUT, unverified + "unable to get local issuer certificate"},
        {"close during the handshake", "localhost", {}, {}, certs.ca_pem, false,
         [](PeerConnection& c) { c.close(); }, HANDSHAKE_TIMEOUT, "IO error: tls handshake eof"},
        {"no answer to the handshake", "localhost", {}, {}, certs.ca_pem, false, silent,
         std::chrono::milliseconds(300), "IO error: connection timed out"},
    };
    test::TempDir store;
    test::write_file(store.file("ca.pem"), certs.ca_pem);
    for (const auto& c : cases) {
        // Declared inside the loop so that the environment is restored before the next case, and
        // set before open() so that the client would see the variables if it used them.
        std::optional<test::ScopedEnv> file, dir;
        if (c.system_trusts_ca) {
            file.emplace("SSL_CERT_FILE", store.file("ca.pem"));
            dir.emplace("SSL_CERT_DIR", store.path());
        }
        // An empty cert makes this a plain peer, which accepts the TCP connection but does not
        // take part in the TLS handshake.
        ScriptedPeer peer(c.script, c.cert, c.key);
        auto outcome = open(fmt::format("wss://{}:{}/", c.host, peer.port()), peer.port(), 0,
                            c.roots, {}, c.timeout);
        ASSERT_TRUE(outcome.error) << c.name;
        // The kind is checked besides the text, because callers can tell a failed connection from
        // a refused upgrade by it.
        EXPECT_EQ(outcome.error->kind, HandshakeError::Kind::Io) << c.name;
        EXPECT_EQ(outcome.error->text, c.error) << c.name;
    }
}

// A frame of 16 MiB + 1 byte fails the read; a message may reach 64 MiB in smaller frames but
// not go beyond.
TEST(OpenWebSocket, SizeLimits) {
    {
        ScriptedPeer peer([](PeerConnection& c) {
            // A small message goes first, to show that the stream worked until the oversized frame
            // came.
            c.write(switching(c.read_head()) + frame(1, "before"));
            // The client may hang up before taking all of this frame; the peer's write() then ends
            // quietly with an error.
            c.write(frame(2, std::string(MAX_FRAME_SIZE + 1, 'x')));
            c.drain();
        });
        auto outcome = open(ws_url(peer.port()), peer.port(), 3);
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.events,
                  (std::vector<std::string>{"text:before",
                                            "error:Space limit exceeded: Message too long: 16777217 > 16777216"}));
    }
    {
        ScriptedPeer peer([](PeerConnection& c) {
            c.write(switching(c.read_head()));
            std::string piece(MAX_FRAME_SIZE, 'x');
            // A fragmented message starts with its real opcode and the final bit clear; the
            // following pieces use opcode 0, and the last one sets the bit. Here that is 1 + 2 + 1
            // pieces.
            c.write(frame(2, piece, false));  // 4 x 16 MiB = 64 MiB: allowed
            for (int i = 0; i < 2; ++i) c.write(frame(0, piece, false));
            c.write(frame(0, piece, true));
            // The second message again reaches 64 MiB with 1 + 3 pieces, none of them final. It
            // also shows that the running total starts anew after a finished message.
            c.write(frame(2, piece, false));
            for (int i = 0; i < 3; ++i) c.write(frame(0, piece, false));
            c.write(frame(0, "y", true));  // one byte beyond
            c.drain();
        });
        // The first read must return the full 67108864 bytes. The second fails at 67108865,
        // although each of its frames is within the frame limit.
        auto outcome = open(ws_url(peer.port()), peer.port(), 2);
        ASSERT_FALSE(outcome.error);
        EXPECT_EQ(outcome.events,
                  (std::vector<std::string>{"binary:67108864",
                                            "error:Space limit exceeded: Message too long: 67108865 > 67108864"}));
    }
}

}  // namespace
}  // namespace lumbro::net
