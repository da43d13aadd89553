// `lumbro http` carrying HTTP as streams: the real binary between a scripted relay that offers
// and speaks streams and real local servers, all on loopback.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"
#include "proto/frame.hpp"
#include "proto/streams_negotiation.hpp"
#include "support/http_server.hpp"
#include "support/loopback_server.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/scripted_relay.hpp"
#include "support/stream_peer.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lumbro {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using test::Child;
using test::ConnectionPlan;
using test::GotStream;
using test::HttpServer;
using test::Received;
using test::Reply;
using test::RunOptions;
using test::ScriptedRelay;
using test::SeenRequest;
using test::StreamPeer;
using test::Upgrade;
using Clock = std::chrono::steady_clock;
namespace flags = proto::stream_flags;
// Failed awaits hand back their error code in a tuple instead of throwing, so a coroutine here can
// end quietly when the other side closes.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compared as a whole string, so it fits only sessions offered STREAMS_VERSION. Tests that offer
// another version encode the acceptance they expect themselves.
const std::string ACCEPTANCE = proto::encode_streams_acceptance(proto::STREAMS_VERSION);

// A ready frame without an offer of streams, the counterpart of test::ready_offering_streams.
std::string base_ready() {
    return proto::encode_frame(proto::Frame{proto::Frame::Ready{"demo", "https://r/demo"}});
}

// A request of the base protocol, with no headers and an empty body. It goes out as a text
// message, outside any stream.
std::string request(std::string req_id, std::string method, std::string path) {
    return proto::encode_frame(
        proto::Frame{proto::Frame::Request{std::move(req_id), std::move(method), std::move(path), {}, ""}});
}

// A local server whose connections a coroutine of the test serves, byte by byte.
class ScriptedLocal {
public:
    using Handler = std::function<asio::awaitable<void>(tcp::socket)>;
    // Both arguments go to accept_loop by reference, so the acceptor and handler_ must live as
    // long as the loop runs.
    explicit ScriptedLocal(Handler handler) : handler_(std::move(handler)) {
        loop_.start(accept_loop(loop_.acceptor(), handler_));
    }
    std::uint16_t port() const { return loop_.port(); }

private:
    // Each connection gets its own detached coroutine, so a handler that waits does not hold up
    // the next accept. The loop ends at the first accept error.
    static asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Handler& handler) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(acceptor.get_executor(), handler(std::move(socket)), asio::detached);
        }
    }
    // Declared before loop_ so that it is built first and destroyed last. A handler that is a
    // coroutine lambda reads its captures from this object, not from its own frame, so it must
    // outlive every coroutine that loop_ still runs.
    Handler handler_;
    test::LoopbackServer loop_;
};

// Reads a request head (up to the blank line).
asio::awaitable<std::string> read_head(tcp::socket& socket, std::string& buffer) {
    // The read may bring in more than the head. n counts up to and including the blank line: for
    // "GET / HTTP/1.1\r\n\r\nab" it is 18, the head is those 18 bytes and "ab" stays in buffer for
    // the next read. A failed read gives an empty string.
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", use_tuple);
    if (ec) co_return std::string();
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    co_return head;
}

// Suspends only the calling coroutine, on the socket's own executor, so other connections of the
// same server go on meanwhile. The timer's error is ignored.
asio::awaitable<void> pause(tcp::socket& socket, std::chrono::milliseconds d) {
    asio::steady_timer timer(socket.get_executor(), d);
    co_await timer.async_wait(use_tuple);
}

class Streams : public ::testing::Test {
protected:
    void SetUp() override {
        // The file gives a token but no server or tunnel id; start() passes the server on the
        // command line.
        test::write_file(home.config_file(), R"({"server": null, "token": "lmb_test", "tunnel_id": null})");
    }

    std::unique_ptr<Child> start(const ScriptedRelay& relay, std::uint16_t local_port,
                                 std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions o;
        o.args = {"--server", relay.url(), "http", std::to_string(local_port), "-n", "demo", "--host", "127.0.0.1"};
        o.env = home.env();
        o.env["NO_COLOR"] = "1";
        // Proxy settings decide whether the client accepts streams, so those of the machine
        // running the tests must not reach it.
        for (auto name : {"LUMBRO_LOG", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            o.env[name] = std::nullopt;
        // Applied last, so that a case can put back a proxy variable that was just cleared.
        for (auto& [k, v] : env) o.env[k] = v;
        return test::start(test::lumbro_program(), std::move(o));
    }

    // A relay that offers streams up to `version`, the client started against it, and the
    // acceptance read.
    struct Tunnel {
        // Members are destroyed in reverse order: the peer, then the client, and the relay last,
        // so the client is gone before the relay it talks to.
        std::unique_ptr<ScriptedRelay> relay;
        std::unique_ptr<Child> child;
        std::unique_ptr<StreamPeer> peer;
    };
    // Expects the client to accept exactly the version offered, so it suits only versions the
    // client speaks. An offer of 7, for example, is answered with 2 and would fail the check
    // below.
    Tunnel streaming(std::uint16_t local_port, int version = proto::STREAMS_VERSION) {
        Tunnel t;
        // version is captured by value because the relay keeps this callback after streaming() has
        // returned. Each connection gets the same offer, so a client that reconnects can negotiate
        // again.
        t.relay = std::make_unique<ScriptedRelay>([version](std::size_t, const Upgrade&) {
            return ConnectionPlan{.greeting = {test::ready_offering_streams("demo", "https://r/demo", version)}};
        });
        t.child = start(*t.relay, local_port);
        auto conn = t.relay->connection(0);
        EXPECT_TRUE(conn);
        t.peer = std::make_unique<StreamPeer>(*conn, version);
        EXPECT_EQ(t.peer->next_text(), proto::encode_streams_acceptance(version));
        return t;
    }

    test::UserHome home;
};

// The answer to one stream, read to its end.
struct Answer {
    // Stays empty if the stream was reset, or went silent, before any head came.
    std::optional<proto::StreamMessage::Head> head;
    std::uint8_t head_flags = 0;
    std::string body;
    bool ended = false;
    // The reason given by RESET. If this is empty and ended is false, the peer ran out of messages
    // before the answer was complete.
    std::optional<std::string> reset;
};

// Returns at END, at RESET or when the peer has nothing more, so callers must check which it was.
// The loop grants no credit, so the answer has to fit in the window its stream starts with.
Answer read_answer(StreamPeer& peer, std::uint32_t stream) {
    Answer a;
    for (;;) {
        auto got = peer.next();
        if (!got) return a;
        // Messages of other streams are dropped, not kept, so two answers that overlap cannot be
        // read one after the other with this.
        if (got->message.stream != stream) continue;
        if (got->is_head()) {
            a.head = got->head();
            a.head_flags = got->message.flags;
            // From version 2 the head may carry the first part of the body, or all of it; DATA is
            // then appended behind it.
            a.body += got->body();
            if (got->ends()) a.ended = true;
        } else if (got->is_data()) {
            a.body += got->data();
            if (got->ends()) a.ended = true;
        } else if (got->is_reset()) {
            // Whatever came before the reset is kept, so a caller can tell a failure after the
            // head from one before it.
            a.reset = got->reason();
            return a;
        }
        if (a.ended) return a;
    }
}

TEST_F(Streams, AcceptedOnceWhenOfferedAndNotBehindAProxy) {
    struct Case {
        const char* name;
        bool offer;
        std::map<std::string, std::optional<std::string>> env;
        bool accepts;
    };
    const Case cases[] = {
        {"no offer", false, {}, false},
        {"offer", true, {}, true},
        {"offer, local URL behind a proxy", true, {{"http_proxy", "http://127.0.0.1:9"}}, false},
        {"offer, all_proxy", true, {{"ALL_PROXY", "http://127.0.0.1:9"}}, false},
        {"offer, proxy not for the local host", true,
         {{"http_proxy", "http://127.0.0.1:9"}, {"no_proxy", "localhost,.127.0.0.1"}}, true},
        {"offer, proxy not for any host", true, {{"http_proxy", "http://127.0.0.1:9"}, {"NO_PROXY", "*"}}, true},
    };
    HttpServer local;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ready = c.offer ? test::ready_offering_streams("demo", "https://r/demo", proto::STREAMS_VERSION)
                                    : base_ready();
        // The offer comes twice: the answer still comes once.
        ScriptedRelay relay([&](std::size_t, const Upgrade&) { return ConnectionPlan{.greeting = {ready, ready}}; });
        // Declared after the relay, so the client is stopped first at the end of each round.
        auto child = start(relay, local.port(), c.env);
        auto conn = relay.connection(0);
        ASSERT_TRUE(conn);
        // Frames are handled in order: an acceptance would come before the pong.
        conn->send_text(proto::encode_frame(proto::Frame{proto::Frame::Ping{}}));
        std::vector<Received> before;
        for (;;) {
            auto got = conn->next();
            ASSERT_TRUE(got);
            // These are WebSocket control frames and say nothing about the protocol. The reply
            // awaited here is the text message on the next line.
            if (got->kind == Received::Kind::ping || got->kind == Received::Kind::pong) continue;
            if (got->kind == Received::Kind::text && got->payload == R"({"type":"pong"})") break;
            before.push_back(*got);
        }
        std::size_t acceptances = 0;
        for (const auto& r : before) {
            EXPECT_EQ(r.kind, Received::Kind::text) << "a binary message went out";
            if (r.payload == ACCEPTANCE) ++acceptances;
            else ADD_FAILURE() << "unexpected message " << r.payload;
        }
        EXPECT_EQ(acceptances, c.accepts ? 1u : 0u);
        // Base requests are answered by base frames all the same.
        if (c.env.empty()) {
            // Sent in the cases with and without an offer, so it also shows that accepting streams
            // does not move base requests onto them. Cases with a proxy are left out.
            conn->send_text(request("r1", "GET", "/base"));
            auto answer = conn->next_text();
            ASSERT_TRUE(answer);
            auto frame = proto::decode_frame(*answer);
            ASSERT_TRUE(frame);
            EXPECT_TRUE(std::holds_alternative<proto::Frame::Response>(frame->kind)) << *answer;
        }
    }
}

TEST_F(Streams, FromVersion2ASmallAnswerIsOneMessage) {
    const std::string small(1024, 's');
    std::string large(200u << 10, '\0');
    // Neighbouring bytes differ and the steps are uneven (i = 42 gives 42, i = 43 gives 44), so a
    // lost or doubled byte shifts the rest and shows in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 7);
    // Each answer is written in one go, so that it is all there when its head is read.
    HttpServer local([&](const SeenRequest& r) { return Reply{.body = r.target == "/large" ? large : small}; });
    // The client accepts the lower of the version offered and its own highest: an offer of 7 gives
    // 2, an offer of 1 stays 1.
    const struct {
        int offered, accepted;
    } cases[] = {{1, 1}, {2, 2}, {7, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("offered {}", c.offered));
        ScriptedRelay relay([&](std::size_t, const Upgrade&) {
            return ConnectionPlan{.greeting = {test::ready_offering_streams("demo", "https://r/demo", c.offered)}};
        });
        auto child = start(relay, local.port());
        auto conn = relay.connection(0);
        ASSERT_TRUE(conn);
        // The peer has to speak the accepted version, not the offered one, since that is what the
        // client uses from here on.
        StreamPeer peer(*conn, c.accepted);
        EXPECT_EQ(peer.next_text(), proto::encode_streams_acceptance(c.accepted));

        // END on OPEN says that the request has no body, so the client need not wait for DATA.
        peer.open(1, "GET", "/small", {}, flags::END);
        auto head = peer.next();
        ASSERT_TRUE(head && head->is_head()) << (head && head->is_reset() ? head->reason() : "");
        if (c.accepted >= 2) {
            EXPECT_TRUE(head->ends());
            EXPECT_EQ(head->body(), small);
        } else {
            EXPECT_FALSE(head->ends());
            auto data = peer.next();
            ASSERT_TRUE(data && data->is_data());
            EXPECT_TRUE(data->ends());
            EXPECT_EQ(data->data(), small);
        }

        // A larger answer: what came with the head, then DATA, intact.
        peer.open(2, "GET", "/large", {}, flags::END);
        // The 204800 bytes are more than one DATA message may carry (65536), so the answer must be
        // split, yet they fit in the initial window, so it completes without any grant of credit.
        auto a = read_answer(peer, 2);
        ASSERT_TRUE(a.head) << a.reset.value_or("");
        // EXPECT_TRUE on the comparison keeps a failure from printing both 200 KiB bodies.
        EXPECT_TRUE(a.body == large) << a.body.size() << " bytes";
    }
}

TEST_F(Streams, RequestsAndAnswersKeepTheirFields) {
    HttpServer local([](const SeenRequest& r) {
        if (r.target == "/cookies")
            return Reply{.headers = {{"Set-Cookie", "a=1"}, {"Link", "</a>; rel=preload"}, {"Set-Cookie", "b=2"},
                                     {"Link", "</b>; rel=preload"}, {"Connection", "keep-alive, X-Private"},
                                     {"X-Private", "hop"}, {"Keep-Alive", "timeout=5"}},
                         .body = "two cookies"};
        if (r.target == "/empty") return Reply{.status = 204, .reason = "No Content", .content_length = false};
        // Without a length, only the closing of the connection marks the end of the body. The
        // client has to turn that into END rather than a failure.
        if (r.target == "/until-close") return Reply{.body = "until the end", .content_length = false};
        return Reply{.body = r.method + " " + r.target + " " + r.body};
    });

    struct Case {
        const char* name;
        std::string method, target;
        proto::HeaderList headers;
        std::vector<std::string> body;  // empty: END on OPEN
        unsigned status;
        proto::HeaderList fields;  // the answer's fields, in order
        std::string answer;
        // Whether END must already be on the head. An answer without a body has no DATA to carry
        // it.
        bool head_ends;
        // What the local server saw.
        std::optional<std::string> content_length, transfer_encoding;
        std::string seen_body;
    };
    // The lengths follow from the echoed text: "POST /sized abcdef" is 4 + 1 + 6 + 1 + 6 = 18
    // bytes, and HEAD reports the 11 bytes of "HEAD /head " without sending them. X-Private is
    // dropped only because the Connection field names it, while Keep-Alive and Connection are
    // hop-by-hop themselves.
    const Case cases[] = {
        {"repeated fields kept in order, hop-by-hop ones dropped", "GET", "/cookies", {}, {}, 200,
         {{"Set-Cookie", "a=1"}, {"Link", "</a>; rel=preload"}, {"Set-Cookie", "b=2"}, {"Link", "</b>; rel=preload"},
          {"Content-Length", "11"}},
         "two cookies", false, std::nullopt, std::nullopt, ""},
        {"HEAD has no body", "HEAD", "/head", {}, {}, 200, {{"Content-Length", "11"}}, "", true, std::nullopt,
         std::nullopt, ""},
        {"204 has no body", "GET", "/empty", {}, {}, 204, {}, "", true, std::nullopt, std::nullopt, ""},
        {"a body with a length goes as it is", "POST", "/sized", {{"Content-Length", "6"}}, {"abc", "def"}, 200,
         {{"Content-Length", "18"}}, "POST /sized abcdef", false, "6", std::nullopt, "abcdef"},
        {"a body without a length goes chunked", "PUT", "/chunked", {{"X-Kept", "1"}, {"x-kept", "2"}},
         {"ab", "", "cd"}, 200, {{"Content-Length", "17"}}, "PUT /chunked abcd", false, std::nullopt, "chunked",
         "abcd"},
        {"an answer that ends with its connection", "GET", "/until-close", {}, {}, 200, {}, "until the end", false,
         std::nullopt, std::nullopt, ""},
    };
    // Both versions of the extension carry the same; from version 2 the body may come with the head.
    std::size_t served = 0;
    for (int version : {1, 2}) {
        // Each version gets its own relay and client, so stream ids start again at 1, but the
        // local server is shared.
        auto t = streaming(local.port(), version);
        auto& peer = *t.peer;
        std::uint32_t id = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("version {}: {}", version, c.name));
            ++id;
            auto headers = c.headers;
            // A host the local server must not see: the client has to replace it with the local
            // address, once, as checked below.
            headers.emplace_back("Host", "public.example");
            headers.emplace_back("Accept-Encoding", "gzip");
            peer.open(id, c.method, c.target, headers, c.body.empty() ? flags::END : 0);
            // END goes with the last piece only. The empty piece between "ab" and "cd" is a trap:
            // in chunked coding a chunk of size zero ends the body, so passing it on as a chunk
            // would lose "cd".
            for (std::size_t i = 0; i < c.body.size(); ++i) peer.data(id, c.body[i], i + 1 == c.body.size());
            auto a = read_answer(peer, id);
            ASSERT_TRUE(a.head) << a.reset.value_or("");
            EXPECT_EQ(a.head->status, c.status);
            EXPECT_EQ(a.head->headers, c.fields);
            EXPECT_EQ(a.body, c.answer);
            EXPECT_TRUE(a.ended);
            // From version 2 an answer with a body may arrive whole in the head or in parts,
            // depending on timing, so the flag is checked only where it is certain.
            if (version == 1 || c.head_ends) {
                EXPECT_EQ(bool(a.head_flags & flags::END), c.head_ends);
            }

            // The count runs on across both versions: with six cases, version 2 starts at the
            // seventh request. Waiting for it ensures that the last entry read next belongs to
            // this case.
            ASSERT_TRUE(local.wait_for_requests(++served));
            auto seen = local.requests().back();
            EXPECT_EQ(seen.target, c.target);
            EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(local.port()));
            EXPECT_EQ(seen.count("host"), 1u);
            EXPECT_EQ(seen.header("accept-encoding"), "gzip");
            // The relay never sent an Accept field, so this one was added by the client.
            EXPECT_EQ(seen.header("accept"), "*/*");
            EXPECT_EQ(seen.header("content-length"), c.content_length);
            EXPECT_EQ(seen.header("transfer-encoding"), c.transfer_encoding);
            EXPECT_EQ(seen.body, c.seen_body);
            // Only the chunked case has two fields of its own, X-Kept and x-kept. Both must arrive
            // separately although their names differ only in case.
            EXPECT_EQ(seen.count("x-kept"), c.headers.size() == 2 ? 2u : 0u);
        }
    }
}

TEST_F(Streams, ChunksOfALocalAnswerGoOutAsTheyArrive) {
    ScriptedLocal local([](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_head(socket, buffer);
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(head), use_tuple);
        for (std::string event : {"data: one\n\n", "data: two\n\n"}) {
            // The size goes in hex: each event is 11 bytes long, so its chunk starts with "b".
            auto chunk = fmt::format("{:x}\r\n{}\r\n", event.size(), event);
            co_await asio::async_write(socket, asio::buffer(chunk), use_tuple);
            // The pause also follows the second event, so the end of the body comes well after the
            // last data and may need a message of its own.
            co_await pause(socket, 400ms);
        }
        std::string last = "0\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(last), use_tuple);
    });
    auto t = streaming(local.port());
    t.peer->open(1, "GET", "/events", {}, flags::END);
    auto head = t.peer->next();
    ASSERT_TRUE(head && head->is_head());
    // Chunking belongs to the local connection alone; on the stream, messages and END mark the
    // boundaries.
    for (const auto& [name, value] : head->head().headers) EXPECT_NE(name, "Transfer-Encoding");
    // The first event may have come with the head.
    std::vector<GotStream> pieces;
    if (!head->body().empty()) pieces.push_back(*head);
    while (pieces.empty() || !pieces.back().ends()) {
        auto got = t.peer->next();
        ASSERT_TRUE(got && got->is_data()) << (got && got->is_reset() ? got->reason() : "no DATA");
        // An empty DATA is taken as the end and folded into the piece before it, so that pieces
        // holds just the events however END was sent.
        if (!got->data().empty()) pieces.push_back(*got);
        else pieces.back().message.flags |= flags::END;
    }
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].body(), "data: one\n\n");
    EXPECT_EQ(pieces[1].body(), "data: two\n\n");
    // The first event was there while the local server was still waiting to send the second.
    EXPECT_GT(pieces[1].at - pieces[0].at, 250ms);
}

TEST_F(Streams, LargeBodiesBothWaysStayWithinTheCredit) {
    // The local server answers with what it received.
    HttpServer local([](const SeenRequest& r) { return Reply{.body = r.body}; });
    auto t = streaming(local.port());
    auto& peer = *t.peer;
    std::string upload(3u << 20, '\0');
    for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 7919) >> 5);

    peer.open(1, "POST", "/echo", {{"Content-Length", std::to_string(upload.size())}}, 0);
    // Counts what may still be sent on the stream. The peer keeps this count by hand, as the
    // client ends the session when DATA goes over it.
    std::uint64_t credit = proto::STREAM_WINDOW;
    std::size_t sent = 0;
    while (sent < upload.size()) {
        while (credit > 0 && sent < upload.size()) {
            // Bounded by the size of one message, the credit left and the rest of the body. Four
            // full messages of 65536 bytes use up the first window, and the loop then waits for
            // the client to grant more.
            std::size_t n = std::min<std::size_t>({proto::MAX_STREAM_DATA, credit, upload.size() - sent});
            peer.data(1, std::string_view(upload).substr(sent, n), sent + n == upload.size());
            sent += n;
            credit -= n;
        }
        // Once everything is out no more credit is needed, and waiting for it could fail the test
        // on a message that is already the answer.
        if (sent == upload.size()) break;
        auto got = peer.next();
        // Only credit can come at this point, because the local server echoes the body and so
        // cannot answer before it has all of it.
        ASSERT_TRUE(got && got->is_credit()) << "no credit for the upload after " << sent << " bytes";
        credit += got->credit();
    }

    // The answer, granted slowly: the client never has more than the window outstanding.
    std::uint64_t granted = proto::STREAM_WINDOW;
    std::uint64_t received = 0, unacknowledged = 0;
    std::string answer;
    bool ended = false;
    while (!ended) {
        auto got = peer.next();
        ASSERT_TRUE(got);
        // Credit for the upload may still be under way when the answer starts.
        if (got->is_credit()) continue;
        if (got->is_head()) {
            EXPECT_EQ(got->head().status, 200);
        }
        ASSERT_TRUE(got->is_head() || got->is_data()) << (got->is_reset() ? got->reason() : "");
        received += got->body().size();
        unacknowledged += got->body().size();
        answer += got->body();
        ended = got->ends();
        ASSERT_LE(received, granted) << "the client sent more than its credit";
        // Grants are held back until half a window has been consumed, and then delayed, which
        // gives a client that ignores its credit time to overrun it. The threshold must not exceed
        // the window, or both sides would wait for each other.
        if (unacknowledged >= proto::STREAM_WINDOW / 2) {
            std::this_thread::sleep_for(20ms);
            peer.credit(1, static_cast<std::uint32_t>(unacknowledged));
            granted += unacknowledged;
            unacknowledged = 0;
        }
    }
    EXPECT_TRUE(answer == upload) << "the echoed body differs (" << answer.size() << " bytes)";
    ASSERT_EQ(local.requests().size(), 1u);
    EXPECT_TRUE(local.requests()[0].body == upload);
}

TEST_F(Streams, ResetFromTheRelayClosesTheLocalConnection) {
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        std::optional<Clock::time_point> closed;
    };
    // Shared by the coroutine and the test body. The mutex guards both fields, and changed is
    // notified after each of them is set.
    auto seen = std::make_shared<Seen>();
    ScriptedLocal local([seen](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_head(socket, buffer);
        {
            // Held in a short scope of its own, so the coroutine never suspends while it has the
            // mutex.
            std::lock_guard lock(seen->mutex);
            seen->asked = true;
        }
        seen->changed.notify_all();
        // Never answers; waits for the connection's end.
        char byte;
        // The client has nothing more to send, so the read stays pending until the connection
        // closes, which shows up as an error.
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), use_tuple);
            if (ec) break;
        }
        {
            std::lock_guard lock(seen->mutex);
            seen->closed = Clock::now();
        }
        seen->changed.notify_all();
    });
    auto t = streaming(local.port());
    t.peer->open(7, "GET", "/slow", {}, flags::END);
    {
        std::unique_lock lock(seen->mutex);
        ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->asked; }));
    }
    // Taken before the reset is sent, so the second allowed below covers the whole way from the
    // relay through the client to the local connection.
    auto reset_at = Clock::now();
    t.peer->reset(7, "visitor disconnected");
    std::unique_lock lock(seen->mutex);
    ASSERT_TRUE(seen->changed.wait_for(lock, 5s, [&] { return seen->closed.has_value(); }));
    EXPECT_LT(*seen->closed - reset_at, 1s);
    lock.unlock();
    // Nothing more is said about the stream.
    auto more = t.peer->next(300ms);
    EXPECT_FALSE(more) << "stream " << more->message.stream;
}

TEST_F(Streams, LocalFailuresResetWithTheTextsOfTheBaseProtocol) {
    HttpServer local([](const SeenRequest& r) {
        if (r.target == "/hang-up") return Reply{.hang_up = true};
        // Promises 50 bytes, sends 5 and ends, so the head is valid and the failure shows only in
        // the body.
        if (r.target == "/short") return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"};
        if (r.target == "/garbage") return Reply{.raw = "SPDY/9 what\r\n\r\n"};
        return Reply{};
    });
    auto refused = test::unused_port();
    struct Case {
        const char* name;
        std::string target;
        bool nothing_listens;
        bool head_first;
    };
    const Case cases[] = {
        {"refused", "/refused", true, false},
        {"closed before the head", "/hang-up", false, false},
        {"not HTTP", "/garbage", false, false},
        {"body cut short", "/short", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new client, so no failure can affect the next one through a local
        // connection kept open.
        auto t = streaming(c.nothing_listens ? refused : local.port());
        auto conn = t.peer->connection();
        // The same failure on the base path gives the text RESET must carry.
        conn.send_text(request("base", "GET", c.target));
        auto text = t.peer->next_text();
        ASSERT_TRUE(text);
        auto frame = proto::decode_frame(*text);
        ASSERT_TRUE(frame);
        auto* error = std::get_if<proto::Frame::Error>(&frame->kind);
        ASSERT_TRUE(error) << *text;

        t.peer->open(1, "GET", c.target, {}, flags::END);
        auto a = read_answer(*t.peer, 1);
        ASSERT_TRUE(a.reset);
        // Compared with what the base path just reported, not with a fixed text, so the wording
        // may change as long as both paths agree.
        EXPECT_EQ(*a.reset, error->message);
        // In the case of the short body the head has already gone out when the failure is noticed,
        // so RESET follows it. In the others nothing precedes RESET.
        EXPECT_EQ(a.head.has_value(), c.head_first);
    }
}

// A local server may close an idle connection just as a stream's request goes out on it: a
// request without a body is sent once more, on a fresh connection.
TEST_F(Streams, RequestOnAConnectionClosedAsItCameIsSentAgain) {
    // Atomic because the server's handler counts while the test body reads.
    std::atomic<int> seen{0};
    HttpServer local([&](const SeenRequest&) {
        // Every second request finds its connection closing.
        return ++seen % 2 == 0 ? Reply{.hang_up = true} : Reply{.body = "here"};
    });
    auto t = streaming(local.port());
    for (std::uint32_t id : {1u, 2u}) {
        SCOPED_TRACE(id);
        t.peer->open(id, "GET", "/", {}, flags::END);
        auto a = read_answer(*t.peer, id);
        ASSERT_FALSE(a.reset) << *a.reset;
        ASSERT_TRUE(a.head);
        EXPECT_EQ(a.head->status, 200);
        EXPECT_EQ(a.body, "here");
    }
    // Stream 1 is the first request. Stream 2 goes out as the second, which is hung up on, and
    // again as the third, which is answered.
    EXPECT_EQ(seen.load(), 3);
    // The first connection carried requests one and two, which shows that it was reused; the
    // repeat opened the second.
    EXPECT_EQ(local.connections(), 2u);
}

// A WebSocket echo server on Beast.
asio::awaitable<void> echo_websocket(tcp::socket socket) {
    beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(use_tuple);
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        // Beast answers a close frame inside the read and then reports an error, so an orderly
        // close ends here too, and the connection goes with ws.
        if (ec) co_return;
        // The echo keeps the kind of the message, text or binary.
        ws.text(ws.got_text());
        auto [wec, m] = co_await ws.async_write(buffer.data(), use_tuple);
        if (wec) co_return;
        // Reads append to the buffer, so without this the next echo would repeat the message
        // before it.
        buffer.consume(buffer.size());
    }
}

// A masked client frame (FIN set) with a payload under 126 bytes.
std::string client_frame(unsigned opcode, std::string payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    // The high bit marks the payload as masked and the low seven hold its length, hence the limit:
    // 24 bytes give 0x98. From 126 on, those bits announce a longer length field instead.
    frame += static_cast<char>(0x80 | payload.size());
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

TEST_F(Streams, UpgradeCarriesAWebSocketBothWays) {
    ScriptedLocal local(echo_websocket);
    auto t = streaming(local.port());
    auto& peer = *t.peer;
    peer.open(3, "GET", "/ws",
              {{"Host", "public.example"}, {"Upgrade", "websocket"}, {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}},
              flags::UPGRADE);
    auto head = peer.next();
    ASSERT_TRUE(head && head->is_head()) << (head && head->is_reset() ? head->reason() : "");
    EXPECT_EQ(head->head().status, 101);
    EXPECT_FALSE(head->ends());
    std::map<std::string, std::string> fields;
    // Names and values are both lowered so that the checks ignore case, which is why the expected
    // accept value is written in lower case.
    for (const auto& [name, value] : head->head().headers) fields[ascii_lowercase(name)] = ascii_lowercase(value);
    EXPECT_EQ(fields["upgrade"], "websocket");
    EXPECT_EQ(fields["connection"], "upgrade");
    EXPECT_EQ(fields["sec-websocket-accept"], "s3pplmbitxaq9kygzzhzrbk+xoo=");

    // A text message goes and comes back (unmasked, from the server).
    peer.data(3, client_frame(0x1, "hello through the tunnel"));
    std::string back;
    const std::string expected = std::string("\x81\x18", 2) + "hello through the tunnel";
    // DATA may cut a WebSocket frame anywhere, so bytes are gathered until all 26 are there: two
    // of header and 24 of text.
    while (back.size() < expected.size()) {
        auto got = peer.next();
        ASSERT_TRUE(got && got->is_data());
        back += got->data();
    }
    EXPECT_EQ(back, expected);

    // A close from the visitor's side: the server answers with its close and ends the connection.
    peer.data(3, client_frame(0x8, std::string("\x03\xe8", 2)));
    std::string closing;
    bool ended = false;
    while (!ended) {
        auto got = peer.next();
        ASSERT_TRUE(got && got->is_data()) << (got && got->is_reset() ? got->reason() : "");
        closing += got->data();
        ended = got->ends();
    }
    // The server's close repeats the code, unmasked: 0x88 is FIN with the close opcode, followed
    // by length 2. The explicit size 4 gives the number of bytes.
    EXPECT_EQ(closing, std::string("\x88\x02\x03\xe8", 4));
    // The visitor's side ends as well: the stream is closed, nothing more comes.
    peer.data(3, "", true);
    auto more = peer.next(300ms);
    EXPECT_FALSE(more);
}

TEST_F(Streams, BrokenStreamMessagesEndTheSessionWith1002) {
    // Leaves the request unanswered, so the stream is still open when the broken messages arrive.
    ScriptedLocal hanging([](tcp::socket socket) -> asio::awaitable<void> {
        std::string buffer;
        co_await read_head(socket, buffer);
        co_await pause(socket, 30s);
    });
    struct Case {
        const char* name;
        std::function<void(StreamPeer&)> send;
        std::string close;
    };
    const Case cases[] = {
        {"unknown kind", [](StreamPeer& p) { p.connection().send_binary(std::string("\x09\x00\x00\x00\x00\x01", 6)); },
         "1002 unknown stream message kind 9"},
        {"DATA over the credit",
         [](StreamPeer& p) {
             p.open(1, "GET", "/", {}, flags::END);
             std::string chunk(proto::MAX_STREAM_DATA, 'x');
             // The first four messages, 4 x 65536 = 262144 bytes, use up the initial credit, and
             // no more is granted while the local server stays silent. The fifth finds 0 left, as
             // the close text says.
             for (int i = 0; i < 5; ++i) p.data(1, chunk);
         },
         "1002 DATA of 65536 bytes on stream 1 exceeds its credit of 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = streaming(hanging.port());
        c.send(*t.peer);
        auto ending = t.peer->ending();
        ASSERT_TRUE(ending);
        EXPECT_EQ(ending->kind, Received::Kind::close);
        EXPECT_EQ(ending->payload, c.close);
        // The client comes back as after any lost connection.
        auto again = t.relay->connection(1, 5s);
        ASSERT_TRUE(again);
        EXPECT_TRUE(t.child->wait_for_output("session ended, will reconnect")) << t.child->out();
        // The acceptance belongs to a session, so the client must send it again on the new
        // connection, where the offer was repeated.
        EXPECT_EQ(StreamPeer(*again, proto::STREAMS_VERSION).next_text(), ACCEPTANCE);
    }
}

}  // namespace
}  // namespace lumbro
