// The relay's half of the streams extension against a scripted client that speaks it by hand:
// the offer and the acceptance, requests and answers as streams, credit, resets, upgrades and
// limits. The public side is a plain HTTP client on loopback.
#include <future>
#include <map>

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include "proto/streams_negotiation.hpp"
#include "relay_fixture.hpp"

// Heads without a body leave it out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lumbro::relay::test {
namespace {

using namespace std::chrono_literals;
using Message = proto::StreamMessage;
using Kind = proto::StreamKind;
namespace flags = proto::stream_flags;

// A visitor on a raw connection, to see the answer's bytes as they arrive.
class Visitor {
public:
    // Connects synchronously and throws if the relay is not listening, so a test fails here rather
    // than at its first read.
    explicit Visitor(std::uint16_t port) : socket_(ioc_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // Blocks until the whole string is handed to the kernel and throws if the connection breaks
    // first. A body the relay may stop reading is therefore written from a second thread that
    // catches the exception.
    void write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads until `needle` has arrived; everything read so far is in received().
    bool read_until(const std::string& needle) {
        // The search covers everything received since the connection opened, not just what is new.
        // A needle that came earlier returns true without reading, so repeated waits on one
        // connection need texts that differ.
        while (received_.find(needle) == std::string::npos) {
            char chunk[16384];
            beast::error_code ec;
            auto n = socket_.read_some(asio::buffer(chunk), ec);
            // The bytes are appended before the error is looked at, and the needle is searched
            // once more on an error, so text that arrives just before the close still counts.
            received_.append(chunk, n);
            if (ec) return received_.find(needle) != std::string::npos;
        }
        return true;
    }
    // Reads until the relay closes the connection.
    std::string read_all() {
        // The needle starts with a NUL byte that no answer here contains, so the search fails
        // until the connection ends. The NUL is built by count because a plain literal beginning
        // with one would be cut to an empty string, which is found at once.
        read_until(std::string(1, '\0') + "never");
        return received_;
    }
    const std::string& received() const { return received_; }
    void close() {
        beast::error_code ec;
        // Errors are dropped because the relay may have ended the connection already.
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }
    // Ends just the sending direction: the relay sees end of file, while answers can still be
    // read.
    void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }
    // Ends the connection both ways without closing the socket, so another thread's blocked
    // write on it returns with an error; close() once that thread is done.
    void shutdown_both() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
    }

private:
    // Declared before socket_ because the socket is built on it and has to be destroyed before it.
    asio::io_context ioc_;
    tcp::socket socket_;
    std::string received_;
};

// A streams client by hand, with the relay's messages read one by one.
class StreamsTunnel : public ScriptedTunnel {
public:
    // Accepts streams, and waits until the relay has read the acceptance: it answers the ping
    // sent after it only then.
    StreamsTunnel(std::uint16_t port, const std::string& name) : ScriptedTunnel(port, TOKEN, name) {
        // Without the wait below, a visitor's request on another connection could reach the relay
        // before the acceptance and come out as a base frame, which read_kind() does not expect.
        // Other frames that arrive before the Pong are dropped.
        accept_streams();
        write_text(proto::encode_frame(proto::Frame{proto::Frame::Ping{}}));
        for (;;) {
            auto message = read_message();
            if (!message) throw std::runtime_error("the tunnel ended");
            auto frame = proto::decode_frame(message->first);
            if (frame && std::holds_alternative<proto::Frame::Pong>(frame->kind)) break;
        }
    }
    // Reads messages until one of this kind; CREDIT messages on the way are added up.
    Message read_kind(proto::StreamKind kind) {
        for (;;) {
            auto message = read_stream();
            // The variant's alternatives stand in the order of the StreamKind values, which start
            // at 1, so index 0 is kind 1. The wanted kind is tested first: a caller asking for
            // CREDIT gets the message itself, and its bytes are not added to credit_granted.
            if (message.kind.index() + 1 == static_cast<std::size_t>(kind)) return message;
            // Anything else out of turn throws, so read_kind() also checks order: a DATA ahead of
            // the awaited OPEN fails the test. Inside std::async the exception comes out of the
            // future's get().
            if (auto* c = std::get_if<Message::Credit>(&message.kind)) credit_granted[message.stream] += c->bytes;
            else throw std::runtime_error("unexpected stream message of kind " + std::to_string(message.kind.index() + 1));
        }
    }
    // Bytes granted by stream id, counting the CREDIT messages that read_kind() passed over on its
    // way to another kind.
    std::map<std::uint32_t, std::uint64_t> credit_granted;
};


// A test changes settings first and then calls start(), since the relay is built from them there.
// port() dereferences the relay and so is valid after start().
class Streams : public ::testing::Test {
protected:
    Settings settings = test_settings();
    std::unique_ptr<RelayUnderTest> relay;
    void start() { relay = std::make_unique<RelayUnderTest>(settings); }
    std::uint16_t port() const { return relay->port(); }
};

TEST_F(Streams, ReadyOffersStreamsUnlessTurnedOff) {
    start();
    ScriptedTunnel offered(port(), TOKEN, "demo");
    EXPECT_EQ(proto::offered_streams_version(offered.ready_text), proto::STREAMS_VERSION);
    settings.streams = false;
    // start() alone would build the second relay before the assignment destroyed the first; the
    // reset makes the old one go first.
    relay.reset();
    start();
    ScriptedTunnel plain(port(), TOKEN, "demo");
    EXPECT_EQ(proto::offered_streams_version(plain.ready_text), 0);
    // Encoding the parsed frame again gives the same text, so with streams off the ready message
    // carries nothing beyond the base fields.
    EXPECT_EQ(plain.ready_text, proto::encode_frame(proto::Frame{plain.ready}));
}

// The client stays silent about the offer, so the request has to arrive as a text frame and be
// answerable by its req_id as in the base protocol.
TEST_F(Streams, WithoutAcceptanceRequestsStayBaseFrames) {
    start();
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    // http_get() blocks until the answer is in, so it runs on its own thread while this one plays
    // the client. The other tests split the work the same way.
    auto answer = std::async(std::launch::async, [&] { return http_get(port(), "/demo/x"); });
    auto message = tunnel.read_message();
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->second) << "a binary message to a client that did not accept";
    auto frame = proto::decode_frame(message->first);
    ASSERT_TRUE(frame);
    auto* req = std::get_if<proto::Frame::Request>(&frame->kind);
    ASSERT_NE(req, nullptr);
    tunnel.write_text(response_text(req->req_id, 200, {}, "base"));
    EXPECT_EQ(answer.get().body, "base");
}

TEST_F(Streams, AcceptanceTurnsNewRequestsIntoStreams) {
    start();
    // Any version up to the one offered.
    for (int version = 1; version <= proto::STREAMS_VERSION; ++version) {
        SCOPED_TRACE(version);
        // Each version gets its own tunnel name, v1 and so on, which is also the first part of the
        // path its requests are sent to.
        const std::string name = "v" + std::to_string(version);
        ScriptedTunnel tunnel(port(), TOKEN, name);
        tunnel.accept_streams(version);
        // The acceptance and the request race on different connections: retry until the request
        // comes as a stream, answering base frames meanwhile.
        for (int attempt = 0;; ++attempt) {
            // Bounds the retries, so a relay that ignores the acceptance fails the test instead of
            // looping on base frames.
            ASSERT_LT(attempt, 50);
            auto answer = std::async(std::launch::async, [&] { return http_get(port(), "/" + name + "/x"); });
            auto message = tunnel.read_message();
            ASSERT_TRUE(message);
            if (!message->second) {
                auto frame = proto::decode_frame(message->first);
                auto& req = std::get<proto::Frame::Request>(frame->kind);
                tunnel.write_text(response_text(req.req_id, 200, {}, "base"));
                // Waits for the base answer before trying again, so one request at most is
                // outstanding and the next message read belongs to the next attempt.
                answer.get();
                continue;
            }
            // Decoded under the version just accepted, because the layout of a message can depend
            // on it: a body in HEAD, for one, is a fault at version 1.
            auto open = proto::decode_stream_message(message->first, version);
            ASSERT_TRUE(open);
            ASSERT_TRUE(std::holds_alternative<Message::Open>(open->kind));
            // HEAD goes without END because a body follows; the END flag on the DATA message
            // finishes the answer.
            tunnel.send(Message{open->stream, 0, Message::Head{200, {{"Content-Length", "2"}}}});
            tunnel.send(Message{open->stream, proto::stream_flags::END, Message::Data{"ok"}});
            auto got = answer.get();
            EXPECT_EQ(got.status, 200u);
            EXPECT_EQ(got.body, "ok");
            break;
        }
    }
}

// Each case opens a fresh tunnel, brings it to the accepted version or leaves it at none, sends
// its messages and expects the relay to close with the protocol error code and a reason to match.
TEST_F(Streams, ProtocolFaultsCloseWith1002) {
    struct Case {
        const char* what;
        int accept;  // the version accepted, 0 for none
        std::vector<std::pair<std::string, bool>> messages;  // bytes, binary
        std::string reason;                                  // a part of the close reason
    };
    // A well-formed message, so in the case that uses it the fault is its arrival before any
    // acceptance and not its content.
    auto credit = *proto::encode_stream_message(Message{1, 0, Message::Credit{1}});
    // The raw byte strings are given with their length because they contain NUL bytes, at which a
    // plain literal would end. In the version 1 case the body "early" is five bytes long, which is
    // where the 5 in the expected reason comes from.
    std::vector<Case> cases = {
        {"binary before the acceptance", 0, {{credit, true}}, "before the streams extension was accepted"},
        {"accepted twice", 2, {{proto::encode_streams_acceptance(1), false}}, "accepted twice"},
        {"a version never offered", 0, {{proto::encode_streams_acceptance(3), false}}, "version 3"},
        {"undecodable", 2, {{std::string("\x09\x00\x00\x00\x00\x01", 6), true}}, ""},
        {"a zero stream", 2, {{std::string("\x04\x00\x00\x00\x00\x00\x00\x00\x00\x01", 10), true}}, ""},
        {"a body in HEAD at version 1", 1,
         {{*proto::encode_stream_message(Message{1, 0, Message::Head{200, {}, "early"}}), true}},
         "5 bytes after the end"},
        {"OPEN from the client", 2,
         {{*proto::encode_stream_message(Message{7, 0, Message::Open{"GET", "/", {}}}), true}}, "OPEN"},
    };
    start();
    for (const auto& c : cases) {
        ScriptedTunnel tunnel(port(), TOKEN, "demo");
        // The case "accepted twice" needs this first acceptance; the second one is in its message
        // list.
        if (c.accept > 0) tunnel.accept_streams(c.accept);
        for (const auto& [bytes, binary] : c.messages) {
            if (binary)
                tunnel.write_binary(bytes);
            else
                tunnel.write_text(bytes);
        }
        EXPECT_EQ(tunnel.wait_closed(), websocket::close_code::protocol_error) << c.what;
        EXPECT_NE(tunnel.close_reason.find(c.reason), std::string::npos) << c.what << ": " << tunnel.close_reason;
        // A WebSocket control frame holds at most 125 bytes, two of which are the close code,
        // leaving 123 for the reason. A longer text, such as one quoting the client's input, would
        // have to be cut.
        EXPECT_LE(tunnel.close_reason.size(), 123u) << c.what;
        EXPECT_FALSE(tunnel.close_reason.empty()) << c.what;
    }
}


// Joins the values of a repeated field with "|" in the order they came, so X-Multi: 1 and X-Multi:
// 2 give "1|2" and a relay that merged them with a comma would show. Names are compared with their
// case. A missing field gives an empty string, the same as an empty value.
std::string header_value(const proto::HeaderList& headers, std::string_view name) {
    std::string out;
    for (const auto& [n, v] : headers)
        if (n == name) out += (out.empty() ? "" : "|") + v;
    return out;
}

TEST_F(Streams, OpenCarriesTheRequestInOrderWithRepeatedFields) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    // flags is what OPEN itself must carry: END when no body follows, 0 when DATA is to come. An
    // empty content_length means the field must not be there, as for the chunked body.
    struct Case {
        const char* what;
        std::string request;
        std::string method, target;
        std::uint8_t flags;
        std::string content_length;
    } cases[] = {
        {"GET without body", "GET /demo/a/b?c=d HTTP/1.1\r\nHost: pub.example\r\nAccept: text/html\r\n"
                             "X-Multi: 1\r\nX-Multi: 2\r\nConnection: keep-alive, X-Hop\r\nX-Hop: h\r\n"
                             "X-Forwarded-For: 198.51.100.7\r\nX-Forwarded-Proto: gopher\r\n\r\n",
         "GET", "/a/b?c=d", flags::END, ""},
        {"POST with a length", "POST /demo/p HTTP/1.1\r\nHost: pub.example\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
                               "Content-Length: 5\r\n\r\nhello",
         "POST", "/p", 0, "5"},
        {"chunked POST", "POST /demo/ HTTP/1.1\r\nHost: pub.example\r\nX-Multi: 1\r\nX-Multi: 2\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "POST", "/", 0, ""},
    };
    for (const auto& c : cases) {
        Visitor visitor(port());
        visitor.write(c.request);
        auto open = tunnel.read_kind(Kind::open);
        auto& o = std::get<Message::Open>(open.kind);
        EXPECT_EQ(o.method, c.method) << c.what;
        // The tunnel's name is stripped from the path and the query kept: /demo/a/b?c=d becomes
        // /a/b?c=d, and /demo/ becomes /. The removed part is told to the client in
        // X-Forwarded-Prefix.
        EXPECT_EQ(o.target, c.target) << c.what;
        EXPECT_EQ(open.flags, c.flags) << c.what;
        EXPECT_EQ(header_value(o.headers, "X-Multi"), "1|2") << c.what;
        EXPECT_EQ(header_value(o.headers, "Content-Length"), c.content_length) << c.what;
        // The first case sends its own X-Forwarded-Proto of gopher; the relay's value has to
        // replace it, not join it.
        EXPECT_EQ(header_value(o.headers, "X-Forwarded-Proto"), "http") << c.what;
        EXPECT_EQ(header_value(o.headers, "X-Forwarded-Host"), "pub.example") << c.what;
        EXPECT_EQ(header_value(o.headers, "X-Forwarded-Prefix"), "/demo") << c.what;
        // These belong to the visitor's connection and not to the request. X-Hop is among them
        // because the first case names it in its Connection field.
        for (const char* dropped : {"Connection", "X-Hop", "Transfer-Encoding", "Upgrade"})
            EXPECT_EQ(header_value(o.headers, dropped), "") << c.what << ": " << dropped;
        if (std::string(c.what) == "GET without body") {
            // Unlike the protocol, the forwarded-for list is extended: the visitor's value stays
            // and the address the relay saw is appended.
            EXPECT_EQ(header_value(o.headers, "X-Forwarded-For"), "198.51.100.7, 127.0.0.1");
            EXPECT_EQ(o.headers.front().first, "Host");
            EXPECT_EQ(o.headers[1], (std::pair<std::string, std::string>{"Accept", "text/html"}));
        }
        std::string body;
        bool ended = (open.flags & flags::END) != 0;
        // The body may come in several DATA messages, so it is gathered until one has END. A
        // request whose OPEN had END skips the loop, since no DATA would ever arrive.
        while (!ended) {
            auto data = tunnel.read_kind(Kind::data);
            body += std::get<Message::Data>(data.kind).bytes;
            ended = (data.flags & flags::END) != 0;
        }
        EXPECT_EQ(body, c.flags & flags::END ? "" : "hello") << c.what;
        // END on the HEAD finishes an answer with no body, so the stream is over before the next
        // case uses the same tunnel.
        tunnel.send(Message{open.stream, flags::END, Message::Head{204, {}}});
        EXPECT_TRUE(visitor.read_until("\r\n\r\n")) << c.what;
        EXPECT_TRUE(visitor.received().starts_with("HTTP/1.1 204")) << c.what << visitor.received();
    }
}

TEST_F(Streams, AnswersStreamToTheVisitorAsTheyCome) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    // The three ways to mark the end of a body: chunks, a known length, or closing the connection.
    // The length of 12 is that of "first " and "second" together.
    struct Case {
        const char* what;
        std::string version;
        proto::HeaderList headers;
        const char* framing;  // a header the visitor must see
    } cases[] = {
        {"no length: chunked", "1.1", {}, "Transfer-Encoding: chunked"},
        {"with a length", "1.1", {{"Content-Length", "12"}}, "Content-Length: 12"},
        {"HTTP/1.0: until the close", "1.0", {}, "HTTP/1.0 200"},
    };
    for (const auto& c : cases) {
        Visitor visitor(port());
        visitor.write("GET /demo/events HTTP/" + c.version + "\r\nHost: x\r\n\r\n");
        auto open = tunnel.read_kind(Kind::open);
        auto headers = c.headers;
        // Repeated fields have to reach the visitor as separate lines. Cookie paths and Location
        // are moved under the tunnel's prefix, so Path=/app becomes /demo/app and /next becomes
        // /demo/next, while the Link targets are expected unchanged.
        headers.emplace_back("Set-Cookie", "a=1; Path=/");
        headers.emplace_back("Set-Cookie", "b=2; Path=/app");
        headers.emplace_back("Link", "</a.css>; rel=preload");
        headers.emplace_back("Link", "</b.js>; rel=preload");
        headers.emplace_back("Location", "/next");
        tunnel.send(Message{open.stream, 0, Message::Head{200, headers}});
        tunnel.send(Message{open.stream, 0, Message::Data{"first "}});
        // The first chunk reaches the visitor while the answer is still open.
        ASSERT_TRUE(visitor.read_until("first ")) << c.what;
        auto& head = visitor.received();
        EXPECT_NE(head.find(c.framing), std::string::npos) << c.what << "\n" << head;
        // HTTP/1.0 knows no chunked coding, so such a visitor would take the chunk sizes for part
        // of the body.
        if (std::string(c.version) == "1.0") {
            EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
        }
        EXPECT_NE(head.find("Set-Cookie: a=1; Path=/demo\r\n"), std::string::npos) << c.what << "\n" << head;
        EXPECT_NE(head.find("Set-Cookie: b=2; Path=/demo/app\r\n"), std::string::npos) << c.what << "\n" << head;
        EXPECT_NE(head.find("Link: </a.css>; rel=preload\r\nLink: </b.js>; rel=preload\r\n"), std::string::npos)
            << c.what;
        EXPECT_NE(head.find("Location: /demo/next\r\n"), std::string::npos) << c.what;
        tunnel.send(Message{open.stream, flags::END, Message::Data{"second"}});
        // read_all() returns when the relay closes, which is how the HTTP/1.0 answer ends. The
        // HTTP/1.1 cases wait for the expected text instead. With a length the two pieces stand
        // side by side; in the chunked answer "second" has its size, 6, before it and the zero
        // chunk after it.
        if (std::string(c.version) == "1.0") {
            EXPECT_TRUE(visitor.read_all().ends_with("first second")) << c.what;
        } else if (!c.headers.empty()) {
            EXPECT_TRUE(visitor.read_until("first second")) << c.what;
        } else {
            EXPECT_TRUE(visitor.read_until("6\r\nsecond\r\n0\r\n\r\n")) << c.what << visitor.received();
        }
    }
    // A keep-alive connection carries the next request after a streamed answer.
    Visitor visitor(port());
    for (int i = 0; i < 2; ++i) {
        visitor.write("GET /demo/again HTTP/1.1\r\nHost: x\r\n\r\n");
        auto open = tunnel.read_kind(Kind::open);
        tunnel.send(Message{open.stream, 0, Message::Head{200, {{"Content-Length", "2"}}}});
        tunnel.send(Message{open.stream, flags::END, Message::Data{std::to_string(i) + "!"}});
        // The answers are "0!" and "1!" so that the second wait cannot be met by the first answer
        // still in received().
        EXPECT_TRUE(visitor.read_until(std::to_string(i) + "!"));
    }
}

// Covers HEAD messages that carry body bytes themselves, with and without END, and the framing the
// relay chooses for each.
TEST_F(Streams, BodyThatCameWithTheHeadGoesOutWithIt) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    struct Case {
        const char* what;
        proto::HeaderList headers;
        std::string with_head;
        bool ends;
        std::string rest;      // one DATA with END, when the head did not end the answer
        std::string received;  // the visitor's answer from its blank line on
        const char* framing;   // a header the visitor must see
    } cases[] = {
        {"the whole answer: its length is known", {}, "whole", true, "", "whole", "Content-Length: 5\r\n"},
        {"a first piece of a known length", {{"Content-Length", "11"}}, "hello ", false, "world", "hello world",
         "Content-Length: 11\r\n"},
        {"a first piece of a chunked answer", {}, "one", false, "two", "3\r\none\r\n3\r\ntwo\r\n0\r\n\r\n",
         "Transfer-Encoding: chunked\r\n"},
    };
    for (const auto& c : cases) {
        Visitor visitor(port());
        visitor.write("GET /demo/x HTTP/1.1\r\nHost: x\r\n\r\n");
        auto open = tunnel.read_kind(Kind::open);
        // With END on the HEAD the relay holds the complete body before it writes anything and can
        // state a length of 5 for "whole". Without END and without a length it has to use chunks:
        // "one" goes out as size 3 and its bytes.
        tunnel.send(Message{open.stream, c.ends ? flags::END : std::uint8_t{0}, Message::Head{200, c.headers, c.with_head}});
        // The first piece reaches the visitor before the rest was sent.
        ASSERT_TRUE(visitor.read_until(c.with_head)) << c.what;
        if (!c.ends) tunnel.send(Message{open.stream, flags::END, Message::Data{c.rest}});
        ASSERT_TRUE(visitor.read_until("\r\n\r\n" + c.received)) << c.what << "\n" << visitor.received();
        EXPECT_NE(visitor.received().find(c.framing), std::string::npos) << c.what << "\n" << visitor.received();
        // read_until() accepts the expected text anywhere; this also requires that nothing comes
        // after it, such as a second end of the body.
        EXPECT_TRUE(visitor.received().ends_with("\r\n\r\n" + c.received)) << c.what << "\n" << visitor.received();
    }
}

// Sends the same 1 MiB body up as a request and back as an answer, with the test counting the
// credit on both ways.
TEST_F(Streams, CreditIsKeptAndGrantedBothWays) {
    settings.max_body = 4u << 20;
    start();
    StreamsTunnel tunnel(port(), "demo");
    const std::size_t size = 1u << 20;
    std::string body(size, 'u');
    // Marks the start of every 4096-byte block with a letter that moves on by one: 'a' at 0, 'b'
    // at 4096, and 'a' again at block 26. Blocks lost or swapped then change the comparison, which
    // a uniform body would hide.
    for (std::size_t i = 0; i < size; i += 4096) body[i] = static_cast<char>('a' + (i / 4096) % 26);
    auto answer = std::async(std::launch::async, [&] {
        http::request<http::string_body> req{http::verb::post, "/demo/up", 11};
        req.body() = body;
        return http_request(port(), std::move(req));
    });
    // The request body: never more than the credit given.
    auto open = tunnel.read_kind(Kind::open);
    std::string received;
    // A stream starts with one window of credit before any CREDIT message.
    std::uint64_t granted = proto::STREAM_WINDOW;
    for (;;) {
        auto data = tunnel.read_kind(Kind::data);
        received += std::get<Message::Data>(data.kind).bytes;
        ASSERT_LE(received.size(), granted);
        if (data.flags & flags::END) break;
        // More credit is given when the last of it is used up, so the relay has to spend its
        // credit to the byte to go on. With END already seen the loop has left, and no credit is
        // sent for a finished body.
        if (received.size() == granted) {
            tunnel.send(Message{open.stream, 0, Message::Credit{100000}});
            granted += 100000;
        }
    }
    EXPECT_EQ(received, body);
    // The answer body: the relay grants credit as the visitor takes it.
    tunnel.send(Message{open.stream, 0, Message::Head{200, {}}});
    std::uint64_t sent = 0, allowed = proto::STREAM_WINDOW;
    while (sent < size) {
        // Waits until a full message fits in the remaining credit, because sending past it would
        // close the tunnel. These CREDIT messages are returned by read_kind() and so are added up
        // here.
        while (sent + proto::MAX_STREAM_DATA > allowed) {
            auto credit = tunnel.read_kind(Kind::credit);
            EXPECT_EQ(credit.stream, open.stream);
            allowed += std::get<Message::Credit>(credit.kind).bytes;
        }
        // END goes on the message that reaches the size exactly, so the size has to be a multiple
        // of MAX_STREAM_DATA.
        bool last = sent + proto::MAX_STREAM_DATA == size;
        tunnel.send(Message{open.stream, last ? flags::END : std::uint8_t{0},
                            Message::Data{std::string_view(body).substr(sent, proto::MAX_STREAM_DATA)}});
        sent += proto::MAX_STREAM_DATA;
    }
    auto r = answer.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, body);
}

TEST_F(Streams, DataOverCreditIsAProtocolFault) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    // A HEAD request: the visitor takes no body, so the relay grants no credit.
    auto answer = std::async(std::launch::async, [&] {
        return http_request(port(), http::request<http::string_body>{http::verb::head, "/demo/x", 11});
    });
    auto open = tunnel.read_kind(Kind::open);
    tunnel.send(Message{open.stream, 0, Message::Head{200, {{"Content-Length", "1000000"}}}});
    // The visitor's answer is complete with the header, length included, while the stream stays
    // open because no END was sent. What follows is thus data on a live stream.
    EXPECT_EQ(answer.get().header("content-length"), "1000000");
    std::string chunk(proto::MAX_STREAM_DATA, 'x');
    // The comparison includes equality, so the messages together exceed the window by at least one
    // byte: if a window held four of them, the loop would send five.
    for (std::uint32_t sent = 0; sent <= proto::STREAM_WINDOW; sent += proto::MAX_STREAM_DATA)
        tunnel.send(Message{open.stream, 0, Message::Data{chunk}});
    EXPECT_EQ(tunnel.wait_closed(), websocket::close_code::protocol_error);
    EXPECT_NE(tunnel.close_reason.find("credit"), std::string::npos) << tunnel.close_reason;
}

// The relay has written nothing to the visitor yet, so it can still choose the status; the reset's
// reason becomes the page, with a newline added.
TEST_F(Streams, ResetBeforeHeadIs502WithItsReason) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    auto answer = std::async(std::launch::async, [&] { return http_get(port(), "/demo/x"); });
    auto open = tunnel.read_kind(Kind::open);
    tunnel.send(Message{open.stream, 0, Message::Reset{"local request failed: connection refused"}});
    auto r = answer.get();
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "local request failed: connection refused\n");
}

TEST_F(Streams, ResetAfterHeadDropsTheVisitor) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    Visitor visitor(port());
    visitor.write("GET /demo/x HTTP/1.1\r\nHost: x\r\n\r\n");
    auto open = tunnel.read_kind(Kind::open);
    tunnel.send(Message{open.stream, 0, Message::Head{200, {{"Content-Length", "100"}}}});
    tunnel.send(Message{open.stream, 0, Message::Data{"partial"}});
    ASSERT_TRUE(visitor.read_until("partial"));
    tunnel.send(Message{open.stream, 0, Message::Reset{"local request failed: reset"}});
    // The connection ends with the answer incomplete.
    EXPECT_TRUE(visitor.read_all().ends_with("partial"));
}

// Before the head the relay has to notice the closed connection without writing to it. Once the
// body streams, the test feeds it data until a write fails.
TEST_F(Streams, VisitorHangingUpResetsTheStream) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    struct Case {
        const char* what;
        bool head_first;
    } cases[] = {{"while waiting for the head", false}, {"while the body streams", true}};
    for (const auto& c : cases) {
        Visitor visitor(port());
        visitor.write("GET /demo/x HTTP/1.1\r\nHost: x\r\n\r\n");
        auto open = tunnel.read_kind(Kind::open);
        if (c.head_first) {
            tunnel.send(Message{open.stream, 0, Message::Head{200, {}}});
            tunnel.send(Message{open.stream, 0, Message::Data{"some"}});
            ASSERT_TRUE(visitor.read_until("some")) << c.what;
        }
        visitor.close();
        // While the body streams, the next write finds the visitor gone.
        std::string chunk(proto::MAX_STREAM_DATA, 'x');
        std::optional<Message> reset;
        // Reading the tunnel blocks, so it goes to another thread while this one may still have to
        // send.
        auto reader = std::async(std::launch::async, [&] { return tunnel.read_kind(Kind::reset); });
        // The first write to a connection the peer has closed can succeed, and the error shows on
        // a later one. Hence up to three chunks, each after a 50 ms wait that ends the loop as
        // soon as the reset is in.
        if (c.head_first)
            for (int i = 0; i < 3 && reader.wait_for(50ms) != std::future_status::ready; ++i)
                tunnel.send(Message{open.stream, 0, Message::Data{chunk}});
        reset = reader.get();
        EXPECT_EQ(reset->stream, open.stream) << c.what;
        EXPECT_EQ(std::get<Message::Reset>(reset->kind).reason, "visitor disconnected") << c.what;
    }
}

TEST_F(Streams, OversizedBodyIs413AndResets) {
    settings.max_body = 100000;
    start();
    StreamsTunnel tunnel(port(), "demo");
    Visitor visitor(port());
    // Chunked, so the relay cannot refuse by a declared length and has to count: three chunks of
    // 60000 make 180000, and the second one crosses the limit of 100000.
    visitor.write("POST /demo/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(60000, 'b');
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 3; ++i) {
            beast::error_code ignored;
            // The relay may end the connection while chunks are still being written, which makes
            // the write throw; that is an expected end here.
            try {
                visitor.write(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
            } catch (...) {
                return;
            }
        }
    });
    auto open = tunnel.read_kind(Kind::open);
    // What came of the body before the limit is passed on; then the stream is reset.
    std::size_t passed = 0;
    // read_kind() would throw on the DATA messages, whose number is not known, so the messages are
    // taken one by one until another kind comes.
    auto reset = tunnel.read_stream();
    for (; std::holds_alternative<Message::Data>(reset.kind); reset = tunnel.read_stream())
        passed += std::get<Message::Data>(reset.kind).bytes.size();
    EXPECT_LE(passed, settings.max_body);
    ASSERT_TRUE(std::holds_alternative<Message::Reset>(reset.kind));
    EXPECT_EQ(std::get<Message::Reset>(reset.kind).reason, "request body too large");
    // The writer is joined before the visitor's socket is read from this thread.
    writer.get();
    EXPECT_TRUE(visitor.read_until("\r\n\r\n"));
    EXPECT_TRUE(visitor.received().starts_with("HTTP/1.1 413")) << visitor.received();
}

TEST_F(Streams, UpgradePassesBytesBothWays) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    Visitor visitor(port());
    visitor.write("GET /demo/ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    auto open = tunnel.read_kind(Kind::open);
    // The flags are UPGRADE alone. A GET without a body would otherwise carry END, but here the
    // visitor's direction has to stay open for the bytes after the switch.
    EXPECT_EQ(open.flags, flags::UPGRADE);
    auto& o = std::get<Message::Open>(open.kind);
    EXPECT_EQ(header_value(o.headers, "Upgrade"), "websocket");
    // The visitor sent "keep-alive, Upgrade"; the field is written anew with just the part the
    // client needs for the switch.
    EXPECT_EQ(header_value(o.headers, "Connection"), "Upgrade");
    EXPECT_EQ(header_value(o.headers, "Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
    tunnel.send(Message{open.stream, 0,
                        Message::Head{101, {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                                            {"Sec-WebSocket-Accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}}});
    ASSERT_TRUE(visitor.read_until("\r\n\r\n"));
    EXPECT_TRUE(visitor.received().starts_with("HTTP/1.1 101")) << visitor.received();
    EXPECT_NE(visitor.received().find("Upgrade: websocket\r\n"), std::string::npos);
    // Raw bytes both ways, then each side ends its direction.
    visitor.write("from the visitor");
    // A byte stream keeps no message borders, so the text may come in pieces; it is 16 bytes long.
    std::string up;
    while (up.size() < 16) up += std::get<Message::Data>(tunnel.read_kind(Kind::data).kind).bytes;
    EXPECT_EQ(up, "from the visitor");
    tunnel.send(Message{open.stream, 0, Message::Data{"from the app"}});
    EXPECT_TRUE(visitor.read_until("from the app"));
    // The visitor's end of file becomes a DATA message with END, while the other direction still
    // carries "bye". Once both have ended the relay closes, which lets read_all() return.
    visitor.shutdown_send();
    auto end = tunnel.read_kind(Kind::data);
    EXPECT_EQ(end.flags, flags::END);
    tunnel.send(Message{open.stream, flags::END, Message::Data{"bye"}});
    EXPECT_TRUE(visitor.read_all().ends_with("from the appbye"));
}

TEST_F(Streams, ANonSwitchingAnswerToAnUpgradeIsAnOrdinaryAnswer) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    auto answer = std::async(std::launch::async, [&] {
        return http_get(port(), "/demo/ws", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}});
    });
    auto open = tunnel.read_kind(Kind::open);
    EXPECT_EQ(open.flags, flags::UPGRADE);
    tunnel.send(Message{open.stream, 0, Message::Head{404, {{"Content-Length", "4"}}}});
    // The relay's half, left open for the upgraded bytes, ends with the refusal.
    auto end = tunnel.read_kind(Kind::data);
    EXPECT_EQ(end.flags, flags::END);
    // The relay has no visitor bytes to pass on, so END travels on an empty DATA message.
    EXPECT_TRUE(std::get<Message::Data>(end.kind).bytes.empty());
    tunnel.send(Message{open.stream, flags::END, Message::Data{"nope"}});
    auto r = answer.get();
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "nope");
}

TEST_F(Streams, ASmallRequestIsNotQueuedBehindALargeBody) {
    // Far above the 8 MiB upload, so the size limit plays no part and credit alone holds the body
    // back.
    settings.max_body = 64u << 20;
    start();
    StreamsTunnel tunnel(port(), "demo");
    Visitor large(port());
    large.write("POST /demo/large HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n");
    auto writer = std::async(std::launch::async, [&] {
        try {
            // Without credit the relay stops taking the body, so this write is expected to block
            // until shutdown_both() below breaks it off with an exception.
            large.write(std::string(8u << 20, 'L'));
        } catch (...) {
        }
    });
    auto open = tunnel.read_kind(Kind::open);
    // The large body fills its window; no credit comes back, and the small request's OPEN
    // follows at most one window of DATA.
    auto small = std::async(std::launch::async, [&] { return http_get(port(), "/demo/small"); });
    std::size_t data_before = 0;
    for (;;) {
        auto message = tunnel.read_stream();
        // The small request has no body, so the DATA counted here is the large one's. It may come
        // before the second OPEN but not exceed one window.
        if (auto* d = std::get_if<Message::Data>(&message.kind)) {
            data_before += d->bytes.size();
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Message::Open>(message.kind));
        EXPECT_NE(message.stream, open.stream);
        tunnel.send(Message{message.stream, flags::END, Message::Head{200, {{"Content-Length", "0"}}}});
        break;
    }
    EXPECT_LE(data_before, proto::STREAM_WINDOW);
    EXPECT_EQ(small.get().status, 200u);
    // The order matters: the shutdown frees the writer from its blocked write, get() waits for
    // that thread to finish, and the socket is closed when no other thread uses it.
    large.shutdown_both();
    writer.get();
    large.close();
}

TEST_F(Streams, LimitsOfTime) {
    // The same limit is exercised twice, first as the wait for a head and then as the gap between
    // pieces of a body. It is short to keep the test quick.
    settings.request_timeout = 300ms;
    start();
    StreamsTunnel tunnel(port(), "demo");
    // No head in time: 504, and the stream is reset.
    auto answer = std::async(std::launch::async, [&] { return http_get(port(), "/demo/slow"); });
    auto open = tunnel.read_kind(Kind::open);
    auto reset = tunnel.read_kind(Kind::reset);
    EXPECT_EQ(reset.stream, open.stream);
    EXPECT_EQ(std::get<Message::Reset>(reset.kind).reason, "stream idle");
    EXPECT_EQ(answer.get().status, 504u);
    // A body that stops: reset, and the visitor's connection ends short.
    Visitor visitor(port());
    visitor.write("GET /demo/stalls HTTP/1.1\r\nHost: x\r\n\r\n");
    open = tunnel.read_kind(Kind::open);
    tunnel.send(Message{open.stream, 0, Message::Head{200, {}}});
    tunnel.send(Message{open.stream, 0, Message::Data{"tick"}});
    reset = tunnel.read_kind(Kind::reset);
    EXPECT_EQ(std::get<Message::Reset>(reset.kind).reason, "stream idle");
    // An answer without a length is chunked, so the missing zero chunk is what tells the visitor
    // that the body is incomplete.
    EXPECT_EQ(visitor.read_all().find("0\r\n\r\n"), std::string::npos);
}

TEST_F(Streams, OpenStreamsAreCappedPerTunnel) {
    settings.max_in_flight = 2;
    start();
    StreamsTunnel tunnel(port(), "demo");
    auto first = std::async(std::launch::async, [&] { return http_get(port(), "/demo/1"); });
    // Reading each OPEN before going on makes sure that both places are taken when the third
    // request is sent.
    auto one = tunnel.read_kind(Kind::open);
    auto second = std::async(std::launch::async, [&] { return http_get(port(), "/demo/2"); });
    auto two = tunnel.read_kind(Kind::open);
    // Called on this thread, without a scripted answer: the relay refuses by itself and the tunnel
    // hears nothing of it.
    EXPECT_EQ(http_get(port(), "/demo/3").status, 503u);
    for (auto* open : {&one, &two})
        tunnel.send(Message{open->stream, flags::END, Message::Head{200, {{"Content-Length", "0"}}}});
    // Both answers are awaited before the next request, so the ended streams have given back their
    // places by then.
    EXPECT_EQ(first.get().status, 200u);
    EXPECT_EQ(second.get().status, 200u);
    // Ended streams free their places, and ids are never reused.
    auto third = std::async(std::launch::async, [&] { return http_get(port(), "/demo/3"); });
    auto three = tunnel.read_kind(Kind::open);
    EXPECT_GT(three.stream, std::max(one.stream, two.stream));
    tunnel.send(Message{three.stream, flags::END, Message::Head{200, {{"Content-Length", "0"}}}});
    EXPECT_EQ(third.get().status, 200u);
}

TEST_F(Streams, StreamedRequestsAreCountedLikeBaseOnes) {
    start();
    StreamsTunnel tunnel(port(), "demo");
    auto answer = std::async(std::launch::async, [&] {
        http::request<http::string_body> req{http::verb::post, "/demo/count", 11};
        req.body() = "hello";
        return http_request(port(), std::move(req));
    });
    auto open = tunnel.read_kind(Kind::open);
    // The five bytes are expected in a single DATA message.
    auto body = tunnel.read_kind(Kind::data);
    EXPECT_EQ(std::get<Message::Data>(body.kind).bytes, "hello");
    tunnel.send(Message{open.stream, 0, Message::Head{201, {}}});
    tunnel.send(Message{open.stream, flags::END, Message::Data{"answer!"}});
    EXPECT_EQ(answer.get().status, 201u);
    // The request is counted once its answer is written whole, which the visitor may see
    // first: wait for it. The relay's own pages are counted too, /metrics included, so only the
    // request body's bytes tell this request apart: it is the one request with a body.
    std::string metrics;
    // Polls for up to 10 seconds. Each poll is a request of its own but has no body, so it leaves
    // the received bytes at 5.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        metrics = http_get(port(), "/metrics").body;
        if (metrics.find("lumbro_relay_received_bytes_total 5\n") != std::string::npos) break;
        std::this_thread::sleep_for(5ms);
    }
    // Checked again after the loop, so that running into the deadline fails with the last metrics
    // text shown.
    EXPECT_NE(metrics.find("lumbro_relay_received_bytes_total 5\n"), std::string::npos) << metrics;
    // In flight then: the metrics request alone.
    EXPECT_NE(metrics.find("lumbro_relay_requests_in_flight 1\n"), std::string::npos) << metrics;
    const std::string two_xx = "lumbro_relay_requests_total{code=\"2xx\"} ";
    const auto at = metrics.find(two_xx);
    ASSERT_NE(at, std::string::npos) << metrics;
    // The number starts right after the label and std::stoul stops at the line's end. The
    // comparison is a lower bound because earlier polls of /metrics may be counted among the 2xx
    // answers as well.
    EXPECT_GE(std::stoul(metrics.substr(at + two_xx.size())), 1u) << metrics;
}

}  // namespace
}  // namespace lumbro::relay::test
