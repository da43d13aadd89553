// The relay against scripted peers on loopback: a hand-driven WebSocket tunnel and a plain
// HTTP client on the public side.
#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proto/base64.hpp"
#include "relay_fixture.hpp"
#include "support/process.hpp"

namespace lumbro::relay::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Sends back what the tunnel received: the body as the body, the method and path as headers, so a
// test can check them from the visitor's side. A body that does not decode becomes a visible
// marker instead of an exception in the serve thread.
std::string echo(const proto::Frame::Request& req) {
    auto body = proto::base64_decode(req.body_b64).value_or("<bad base64>");
    return response_text(req.req_id, 200, {{"x-method", req.method}, {"x-path", req.path}}, body);
}

// Gives each test a running relay of its own. The settings are copied when start() runs, so later
// changes do not reach that relay: a test that needs others either overrides SetUp or resets the
// relay, changes the settings and calls start() again.
class Relay : public ::testing::Test {
protected:
    Settings settings = test_settings();
    std::unique_ptr<RelayUnderTest> relay;
    void start() { relay = std::make_unique<RelayUnderTest>(settings); }
    std::uint16_t port() const { return relay->port(); }
    void SetUp() override { start(); }
};

// A token has to match in full: a prefix, an extra byte and an empty token are refused like a
// wrong one, with the same body, so the answer does not tell how close a guess was.
TEST_F(Relay, RefusesUpgradesWithoutAValidToken) {
    struct Case {
        const char* what;
        std::optional<std::string> token;
    } cases[] = {{"no header", std::nullopt}, {"wrong token", "lmb_wrong"}, {"empty token", ""},
                 {"prefix of a token", TOKEN.substr(0, 5)}, {"token plus a byte", TOKEN + "x"}};
    for (const auto& c : cases) {
        auto r = try_upgrade(port(), c.token, "/api/tunnel?name=demo");
        EXPECT_EQ(r.status, 401u) << c.what;
        EXPECT_EQ(r.body, "invalid token\n") << c.what;
    }
    // Another scheme than Bearer is no token either.
    http::request<http::string_body> req{http::verb::get, "/api/tunnel", 11};
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set("authorization", "Basic " + TOKEN);
    EXPECT_EQ(http_request(port(), std::move(req)).status, 401u);
    // None of the refused attempts may leave a tunnel behind.
    EXPECT_EQ(relay->server().tunnel_count(), 0u);
}

// Lengths are tested on both sides of the limits: 2 and 32 characters pass, 1 and 33 do not. A
// name of the wrong form gets 400, while a well-formed name the relay keeps for itself gets 409.
// The empty name is an error too, unlike a request that has no name parameter and is given a
// generated one.
TEST_F(Relay, NameRules) {
    struct Case {
        std::string name;
        unsigned status;
    } cases[] = {
        {"ab", 101},          {std::string(32, 'a'), 101}, {"my-app-2", 101},
        {"a", 400},           {std::string(33, 'a'), 400}, {"Demo", 400},
        {"my_app", 400},      {"my+app", 400},             {"caf%C3%A9", 400},
        {"", 400},            {"dashboard", 409},          {"api", 409},
        {"healthz", 409},     {"metrics", 409},
    };
    for (const auto& c : cases) {
        auto r = try_upgrade(port(), TOKEN, "/api/tunnel?name=" + c.name);
        EXPECT_EQ(r.status, c.status) << "name \"" << c.name << "\"";
        // The 400 has to state the rule, so that the user can pick a name that passes.
        if (c.status == 400) {
            EXPECT_NE(r.body.find("2 to 32 characters of a-z, 0-9 and \"-\""), std::string::npos);
        }
    }
}

TEST_F(Relay, ReadyNamesTheTunnelAndItsPublicUrl) {
    ScriptedTunnel named(port(), TOKEN, "demo-app");
    EXPECT_EQ(named.ready.tunnel_id, "demo-app");
    EXPECT_EQ(named.ready.public_url, relay->server().public_base() + "/demo-app");
    // With no public address set in the test settings, the base is the loopback address with the
    // port the system picked.
    EXPECT_EQ(relay->server().public_base(), "http://127.0.0.1:" + std::to_string(port()));

    // A generated name has to keep the rules that NameRules checks for chosen ones, since it is
    // used in public URLs the same way.
    ScriptedTunnel unnamed(port(), TOKEN, std::nullopt);
    auto id = unnamed.ready.tunnel_id;
    EXPECT_GE(id.size(), 2u);
    EXPECT_LE(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"), std::string::npos) << id;
    EXPECT_EQ(unnamed.ready.public_url, relay->server().public_base() + "/" + id);
}

// The order matters: the other token is tried while the first connection still holds the name and
// must not disturb it. Then the first token connects again, as a client does after losing its
// network, and takes the name over without waiting for the old connection to time out.
TEST_F(Relay, SameTokenTakesOverItsNameAnotherTokenGets409) {
    auto old_tunnel = std::make_unique<ScriptedTunnel>(port(), TOKEN, "demo");
    auto conflict = try_upgrade(port(), OTHER_TOKEN, "/api/tunnel?name=demo");
    EXPECT_EQ(conflict.status, 409u);
    EXPECT_NE(conflict.body.find("taken"), std::string::npos);

    ScriptedTunnel fresh(port(), TOKEN, "demo");
    EXPECT_EQ(fresh.ready.tunnel_id, "demo");
    // The stale connection is closed, and requests reach the new one.
    EXPECT_TRUE(old_tunnel->wait_closed().has_value());
    fresh.serve(echo);
    auto r = http_get(port(), "/demo/x");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-path"), "/x");
    // A takeover replaces the tunnel, so the count is back to 1 and not 2.
    EXPECT_EQ(relay->server().tunnel_count(), 1u);
}

// Follows one request through the relay in both directions: what the tunnel sees of the visitor's
// path, headers and body, and what the visitor sees of the tunnel's answer. The path loses the
// /demo prefix but keeps its query and its escapes, so /demo/%20x arrives as /%20x.
TEST_F(Relay, PublicRequestBecomesARequestFrame) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    struct Case {
        std::string target;
        std::string path;
    } cases[] = {{"/demo/", "/"},
                 {"/demo/?x=1", "/?x=1"},  {"/demo/a/b?c=d&e", "/a/b?c=d&e"},
                 {"/demo/%20x", "/%20x"}};
    for (const auto& c : cases) {
        // http_request blocks until the answer is there, so the visitor runs on another thread
        // while this one plays the tunnel.
        auto answer = std::async(std::launch::async, [&] {
            http::request<http::string_body> req{http::verb::post, c.target, 11};
            req.set(http::field::host, "public.example");
            // insert keeps both spellings as separate header lines, where set would replace the
            // first. The relay has to join them under the first spelling, with a comma for Accept
            // and a semicolon for Cookie.
            req.insert("Accept", "text/html");
            req.insert("accept", "*/*");
            req.insert("Cookie", "a=1");
            req.insert("Cookie", "b=2");
            // The visitor's own forwarding headers are treated differently: the address list is
            // kept and extended by the relay's peer address, while the protocol is replaced by the
            // one really used.
            req.insert("X-Forwarded-For", "198.51.100.7");
            req.insert("X-Forwarded-Proto", "gopher");
            // Connection names X-Private as a header for this hop, so the relay has to drop it
            // together with Connection itself.
            req.set(http::field::connection, "keep-alive, X-Private");
            req.insert("X-Private", "hop");
            req.insert("TE", "trailers");
            // The s suffix keeps the zero byte; without it the string would end after "hello".
            req.body() = "hello\x00\xff"s;
            return http_request(port(), std::move(req));
        });
        auto frame = tunnel.read_frame();
        auto* req = std::get_if<proto::Frame::Request>(&frame.kind);
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->method, "POST");
        EXPECT_EQ(req->path, c.path) << c.target;
        EXPECT_EQ(proto::base64_decode(req->body_b64), "hello\x00\xff"s);
        auto& h = req->headers;
        EXPECT_EQ(h["Accept"], "text/html, */*");
        EXPECT_EQ(h["Cookie"], "a=1; b=2");
        EXPECT_EQ(h["X-Forwarded-For"], "198.51.100.7, 127.0.0.1");
        EXPECT_EQ(h["X-Forwarded-Proto"], "http");
        EXPECT_EQ(h["X-Forwarded-Host"], "public.example");
        EXPECT_EQ(h["Host"], "public.example");
        EXPECT_EQ(h["X-Forwarded-Prefix"], "/demo");
        // "accept" is in the list because the second spelling must not remain as an entry of its
        // own next to "Accept".
        for (const char* dropped : {"Connection", "X-Private", "TE", "accept", "Content-Length"})
            EXPECT_EQ(h.count(dropped), 0u) << dropped;

        // The answer carries headers about its own transfer that do not fit what the relay sends
        // on. The visitor must get a content-length counted from the body, 4 for "made" and not
        // 999, and no transfer-encoding.
        tunnel.write_text(response_text(req->req_id, 201,
                                        {{"content-type", "text/plain"}, {"connection", "close"},
                                         {"x-answer", "yes"}, {"transfer-encoding", "chunked"},
                                         {"content-length", "999"}},
                                        "made"));
        // Waiting for the visitor any earlier would block forever or until the request time-out,
        // since the answer has just been written.
        auto r = answer.get();
        EXPECT_EQ(r.status, 201u);
        EXPECT_EQ(r.body, "made");
        EXPECT_EQ(r.header("x-answer"), "yes");
        EXPECT_EQ(r.header("content-type"), "text/plain");
        EXPECT_EQ(r.header("content-length"), "4");
        EXPECT_EQ(r.header("transfer-encoding"), std::nullopt);
    }
}

// Puts 40 requests in the tunnel before answering the first one, so the default limit on requests
// in flight has to allow that many. The frames may arrive in any order, as the visitors run in
// parallel; the answers go out in reverse, so a relay that matched them by order rather than by
// req_id would hand visitors the wrong path.
TEST_F(Relay, RequestIdsAreUniqueAndAnswersMayComeInAnyOrder) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    constexpr int N = 40;
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < N; ++i)
        answers.push_back(std::async(std::launch::async, [this, i] { return http_get(port(), "/demo/" + std::to_string(i)); }));
    std::vector<proto::Frame::Request> requests;
    std::set<std::string> ids;
    for (int i = 0; i < N; ++i) {
        auto frame = tunnel.read_frame();
        requests.push_back(std::get<proto::Frame::Request>(frame.kind));
        ids.insert(requests.back().req_id);
    }
    // The set drops duplicates, so its size equals N when no id was used twice.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(N));
    // Answer last to first.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) tunnel.write_text(echo(*it));
    for (int i = 0; i < N; ++i) {
        auto r = answers[i].get();
        EXPECT_EQ(r.status, 200u);
        EXPECT_EQ(r.header("x-path"), "/" + std::to_string(i));
    }
}

TEST_F(Relay, LargeBodiesBothWays) {
    ScriptedTunnel tunnel(port(), TOKEN, "big");
    std::string up(5u << 20, '\0'), down(7u << 20, '\0');
    // The division shifts the pattern by one every 251 bytes, so that it does not simply repeat
    // every 256 and a lost or swapped block shows. At i = 251 the sum is 1757 + 1 = 1758, which
    // leaves 222 in a byte.
    for (std::size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7 + i / 251);
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 13 + i / 241);
    tunnel.serve([&](const proto::Frame::Request& req) {
        // The upload is compared on the tunnel's thread, and the result travels back in a header
        // for the test to check.
        bool intact = proto::base64_decode(req.body_b64) == up;
        return response_text(req.req_id, 200, {{"x-intact", intact ? "yes" : "no"}}, down);
    });
    http::request<http::string_body> req{http::verb::put, "/big/upload", 11};
    req.body() = up;
    auto r = http_request(port(), std::move(req));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-intact"), "yes");
    // Compared with == inside EXPECT_TRUE so that a failure prints the size and not 7 MiB of body.
    EXPECT_TRUE(r.body == down) << "body of " << r.body.size() << " bytes differs";
}

// A name no client has used gets 404, unlike one whose client went away, which gets 503. A first
// path segment that could not be a tunnel name is answered the same way.
TEST_F(Relay, UnknownNameIs404AndTheDashboardHoldsNoSecret) {
    auto r = http_get(port(), "/nobody/x");
    EXPECT_EQ(r.status, 404u);
    EXPECT_NE(r.body.find("nobody"), std::string::npos);
    EXPECT_EQ(http_get(port(), "/NOT_A_NAME").status, 404u);

    // The page is public, so neither configured token may appear anywhere in it.
    auto page = http_get(port(), "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("operator"), std::string::npos);
    EXPECT_EQ(page.body.find(TOKEN), std::string::npos);
    EXPECT_EQ(page.body.find(OTHER_TOKEN), std::string::npos);

    // /api/tunnel without an upgrade is no tunnel.
    EXPECT_EQ(http_get(port(), "/api/tunnel").status, 400u);
}

// An error frame answers one request: its text becomes the visitor's body with a newline added.
TEST_F(Relay, ErrorFrameIs502WithItsMessage) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    tunnel.serve([](const proto::Frame::Request& req) {
        return proto::encode_frame(proto::Frame{proto::Frame::Error{req.req_id, "local request failed: boom"}});
    });
    auto r = http_get(port(), "/demo/");
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.body, "local request failed: boom\n");
}

// Both answers are well-formed frames whose content cannot be passed on: status 101 is no final
// answer to a plain request, and the other body is not base64. The two requests share one tunnel,
// so the second 502 also shows that the first bad answer did not end it.
TEST_F(Relay, BadAnswersFromTheTunnelAre502) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    tunnel.serve([](const proto::Frame::Request& req) {
        if (req.path == "/status")
            return response_text(req.req_id, 101, {}, "");
        return proto::encode_frame(proto::Frame{proto::Frame::Response{req.req_id, 200, {}, "not base64!"}});
    });
    EXPECT_EQ(http_get(port(), "/demo/status").status, 502u);
    EXPECT_EQ(http_get(port(), "/demo/body").status, 502u);
}

// The frame is read before the tunnel goes, which makes sure the request was already waiting in
// it; otherwise the visitor could arrive after the tunnel's end and get 503 instead of 502.
TEST_F(Relay, TunnelGoneWhileWaitingIs502) {
    auto tunnel = std::make_unique<ScriptedTunnel>(port(), TOKEN, "demo");
    auto answer = std::async(std::launch::async, [&] { return http_get(port(), "/demo/slow"); });
    tunnel->read_frame();  // the request is in the tunnel
    tunnel.reset();
    auto r = answer.get();
    EXPECT_EQ(r.status, 502u);
    // The later request needs the tunnel to be gone from the relay's table, which may happen a
    // moment after the waiting visitor got its answer.
    EXPECT_TRUE(relay->wait_for_tunnels(0));
    // The name is still known: its client is expected back.
    auto later = http_get(port(), "/demo/slow");
    EXPECT_EQ(later.status, 503u);
    EXPECT_EQ(later.header("retry-after"), "5");
    EXPECT_NE(later.body.find("`demo` is reconnecting"), std::string::npos) << later.body;
}

// The bad frame is a response without a status. It has to cost its sender the connection, with a
// close code that says why, while a neighbouring tunnel goes on serving.
TEST_F(Relay, MalformedFrameDropsThatTunnelOnly) {
    ScriptedTunnel good(port(), TOKEN, "good");
    good.serve(echo);
    ScriptedTunnel bad(port(), TOKEN, "bad");
    bad.write_text(R"({"type":"response","req_id":"1"})");
    auto code = bad.wait_closed();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, websocket::close_code::policy_error);
    // The close frame can arrive before the relay has removed the tunnel, so the count is polled.
    EXPECT_TRUE(relay->wait_for_tunnels(1));
    EXPECT_EQ(http_get(port(), "/bad/").status, 503u);
    EXPECT_EQ(http_get(port(), "/good/ok").status, 200u);
}

TEST_F(Relay, AnswersPingFramesWithPong) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    tunnel.write_text(R"({"type":"ping"})");
    EXPECT_EQ(*tunnel.read_text(), R"({"type":"pong"})");
    // Pongs and unexpected kinds from a client change nothing.
    tunnel.write_text(R"({"type":"pong"})");
    tunnel.write_text(R"({"type":"ping","extra":[1]})");
    // Any other reply to the stray pong would be read here first. The unknown member in the ping
    // must not make the frame invalid.
    EXPECT_EQ(*tunnel.read_text(), R"({"type":"pong"})");
}

// The status code of a raw answer ("HTTP/1.1 200 OK..." -> 200; 0 without one).
unsigned raw_status(const std::string& answer) {
    // Twelve characters are the nine of "HTTP/1.1 " plus three digits, so substr(9, 3) below stays
    // inside the answer.
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return static_cast<unsigned>(std::stoi(answer.substr(9, 3)));
}

// A header's value in a raw answer (names in lower case, as the relay writes them on).
std::optional<std::string> raw_header(const std::string& answer, const std::string& lower_name) {
    // Cuts the body off so that text in it cannot pass for a header. The blank line is not part of
    // the head.
    auto head = answer.substr(0, answer.find("\r\n\r\n"));
    // The leading line break ties the match to the start of a line; the status line comes first,
    // so even the first header has one before it.
    auto at = head.find("\r\n" + lower_name + ": ");
    if (at == std::string::npos) return std::nullopt;
    // Skips the name and the four characters around it, the line break and ": "; for x-path that
    // is 10.
    at += 4 + lower_name.size();
    // The last header has no line break after it in head. find then gives npos, and substr takes
    // the rest.
    return head.substr(at, head.find("\r\n", at) - at);
}

// Sends requests with raw bytes that a JSON text frame could not carry or that blur where a body
// ends. In a path, bytes that are not valid UTF-8 are percent-encoded and the rest is left alone:
// in \xC3( the first byte becomes %C3 and the bracket stays. In a method, header name or header
// value such bytes give 400. A transfer coding other than chunked gives 501 when chunked comes
// last or is missing, and a misplaced or repeated chunked gives 400.
TEST_F(Relay, HostileBytesInTheRequest) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    // The scripted tunnel reads with a WebSocket that checks UTF-8 like the client's: one bad
    // frame would end it, and every later row would time out.
    tunnel.serve(echo);
    // Completes the head, so a row puts its own headers before it and its body after it.
    // Connection: close asks the relay to end the connection after one answer.
    const std::string end = "Host: x\r\nConnection: close\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        unsigned status;
        // Empty where the relay answers by itself and no path reaches the tunnel.
        std::optional<std::string> path;  // as the tunnel saw it
    } cases[] = {
        {"bytes that are not UTF-8 in the path", "GET /demo/\x80\xFF HTTP/1.1\r\n" + end, 200, "/%80%FF"},
        {"a broken sequence in the query", "GET /demo/a?q=\xC3(&r=1 HTTP/1.1\r\n" + end, 200, "/a?q=%C3(&r=1"},
        {"a sequence cut at the end", "GET /demo/x\xE2\x82 HTTP/1.1\r\n" + end, 200, "/x%E2%82"},
        {"an overlong slash", "GET /demo/\xC0\xAF HTTP/1.1\r\n" + end, 200, "/%C0%AF"},
        {"a surrogate", "GET /demo/\xED\xA0\x80 HTTP/1.1\r\n" + end, 200, "/%ED%A0%80"},
        {"valid UTF-8 passes as it is", "GET /demo/caf\xC3\xA9/%41 HTTP/1.1\r\n" + end, 200, "/caf\xC3\xA9/%41"},
        {"a header value that is not UTF-8", "GET /demo/ HTTP/1.1\r\nX-Name: Jos\xE9\r\n" + end, 400, std::nullopt},
        {"a header value in UTF-8", "GET /demo/h HTTP/1.1\r\nX-Name: Jos\xC3\xA9\r\n" + end, 200, "/h"},
        {"a method with a byte outside tokens", "G\x80T /demo/ HTTP/1.1\r\n" + end, 400, std::nullopt},
        {"a header name with a byte outside tokens", "GET /demo/ HTTP/1.1\r\nX-N\xE4me: v\r\n" + end, 400,
         std::nullopt},
        {"Transfer-Encoding chunked", "POST /demo/c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end +
         "2\r\nhi\r\n0\r\n\r\n", 200, "/c"},
        {"an unknown coding", "POST /demo/ HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n" + end + "2\r\nhi\r\n0\r\n\r\n",
         501, std::nullopt},
        {"a coding before chunked", "POST /demo/ HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n" + end +
         "2\r\nhi\r\n0\r\n\r\n", 501, std::nullopt},
        {"chunked not last", "POST /demo/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n" + end +
         "2\r\nhi\r\n0\r\n\r\n", 400, std::nullopt},
        {"chunked twice", "POST /demo/ HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n" + end +
         "2\r\nhi\r\n0\r\n\r\n", 400, std::nullopt},
        {"a chunk size that overflows", "POST /demo/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + end +
         "1FFFFFFFFFFFFFFFF\r\nhi\r\n0\r\n\r\n", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        // The bytes go out as written; an HTTP library on this side could alter or refuse them.
        auto answer = raw_exchange(port(), c.request);
        EXPECT_EQ(raw_status(answer), c.status) << c.what << "\n" << answer.substr(0, 200);
        if (c.path) {
            EXPECT_EQ(raw_header(answer, "x-path"), c.path) << c.what;
        }
    }
    // The tunnel is still up and answers.
    auto r = http_get(port(), "/demo/after");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("x-path"), "/after");
}

// The same relay with limits small enough to reach in a test. They are set before start(), which
// copies them. The idle time-out is twice the request time-out, so a tunnel that is not being read
// can outlast one request that times out.
class RelayLimits : public Relay {
protected:
    void SetUp() override {
        settings.max_body = 1000;
        settings.max_header = 2000;
        settings.max_in_flight = 2;
        settings.request_timeout = 300ms;
        settings.head_timeout = 300ms;
        settings.idle_timeout = 600ms;
        start();
    }
};

// The limit itself is allowed: 1000 bytes pass and 1001 do not.
TEST_F(RelayLimits, BodyAndHeaderSize) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    tunnel.serve(echo);
    http::request<http::string_body> small{http::verb::post, "/demo/", 11};
    small.body() = std::string(1000, 'x');
    EXPECT_EQ(http_request(port(), std::move(small)).status, 200u);

    http::request<http::string_body> big{http::verb::post, "/demo/", 11};
    big.body() = std::string(1001, 'x');
    auto r = http_request(port(), std::move(big));
    EXPECT_EQ(r.status, 413u);

    // Chunked bodies are counted as they come.
    auto chunked = raw_exchange(port(), "POST /demo/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                        "3e8\r\n" + std::string(1000, 'y') + "\r\n1\r\nz\r\n0\r\n\r\n");
    // The chunks are 0x3e8 = 1000 bytes and 1 byte. No length is announced, so the relay can find
    // the body too large only when the last byte comes.
    EXPECT_TRUE(chunked.starts_with("HTTP/1.1 413")) << chunked.substr(0, 40);

    // A header of 2500 bytes exceeds max_header of 2000, which has a status of its own.
    EXPECT_EQ(http_get(port(), "/demo/", {{"X-Big", std::string(2500, 'h')}}).status, 431u);
}

TEST_F(RelayLimits, NoAnswerIs504) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    // Nobody reads the tunnel during this call, so the request's frame waits in the connection and
    // the relay gives up after 300 ms.
    auto r = http_get(port(), "/demo/");
    EXPECT_EQ(r.status, 504u);
    // The late answer is dropped and the tunnel serves on.
    auto frame = tunnel.read_frame();
    // Answers a request whose visitor already has a 504. This is done by hand before serve starts,
    // because both read from the same connection.
    tunnel.write_text(echo(std::get<proto::Frame::Request>(frame.kind)));
    tunnel.serve(echo);
    EXPECT_EQ(http_get(port(), "/demo/again").status, 200u);
}

TEST_F(RelayLimits, TooManyInFlightIs503) {
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    auto first = std::async(std::launch::async, [&] { return http_get(port(), "/demo/1"); });
    auto second = std::async(std::launch::async, [&] { return http_get(port(), "/demo/2"); });
    // Reading both frames shows that both places are taken before the third request is sent.
    tunnel.read_frame();
    tunnel.read_frame();
    // The refusal has to come at once: after 300 ms the first two would time out and free their
    // places.
    EXPECT_EQ(http_get(port(), "/demo/3").status, 503u);
    EXPECT_EQ(first.get().status, 504u);
    EXPECT_EQ(second.get().status, 504u);
}

// Sends a request line and one header but not the blank line that ends the head. The read must end
// with the connection and no data, so an answer from the relay would fail the test as well.
TEST_F(RelayLimits, SlowClientsAreDropped) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    asio::write(socket, asio::buffer(std::string("GET /demo/ HTTP/1.1\r\nHost: x\r\n")));
    // The head never ends: the relay closes the connection after the head time-out.
    char c;
    beast::error_code ec;
    auto started = std::chrono::steady_clock::now();
    socket.read_some(asio::buffer(&c, 1), ec);
    // Which of the two errors the client sees depends on how the connection is taken down.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // Far above the 300 ms head time-out to allow for a busy machine, yet short enough to show
    // that the time-out is what ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The WebSocket library answers pings while a read is running, and this client makes no read after
// the handshake, so the relay hears nothing until its idle time-out of 600 ms removes the tunnel.
TEST_F(RelayLimits, SilentTunnelIsRemoved) {
    // A client that never reads cannot answer the relay's pings.
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("authorization", "Bearer " + TOKEN); }));
    ws.handshake("127.0.0.1", "/api/tunnel?name=quiet");
    // Waiting for 1 first matters: waiting for 0 would succeed at once if the relay had not yet
    // counted the tunnel.
    EXPECT_TRUE(relay->wait_for_tunnels(1));
    EXPECT_TRUE(relay->wait_for_tunnels(0, 5s));
    // The name is remembered after the removal, so the answer is 503 and not 404.
    EXPECT_EQ(http_get(port(), "/quiet/").status, 503u);
}

// A visitor who hangs up frees its request's place in the tunnel at once, not after the
// request time-out; the answer that comes for it later changes nothing.
TEST_F(Relay, VisitorWhoHangsUpFreesItsPlace) {
    // The fixture's relay already runs with the default limit, so it is replaced by one started
    // with the new setting.
    relay.reset();
    // With a single place, a request that kept it after its visitor left would block all others.
    settings.max_in_flight = 1;
    start();
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    std::string left_id;
    {
        asio::io_context ioc;
        tcp::socket visitor(ioc);
        visitor.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        asio::write(visitor, asio::buffer(std::string("GET /demo/never HTTP/1.1\r\nHost: x\r\n\r\n")));
        // Once the frame is read, the request holds the place. The socket closes at the end of
        // this block, which is the hang-up.
        left_id = std::get<proto::Frame::Request>(tunnel.read_frame().kind).req_id;
    }
    // Written before serve starts; the id belongs to a visitor who is gone, so the next visitor
    // must not receive this text.
    tunnel.write_text(response_text(left_id, 200, {}, "too late"));
    tunnel.serve(echo);
    // The relay learns of the hang-up a moment after it happened; the request time-out (60 s)
    // is far beyond this wait.
    HttpAnswer next;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A 503 means the place is still taken, so it is tried again. If the place were freed by the
    // request time-out alone, the loop would end at 10 s with a 503 and the check below would
    // fail.
    do {
        next = http_get(port(), "/demo/next");
    } while (next.status == 503 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(next.status, 200u) << next.body;
    EXPECT_EQ(next.header("x-path"), "/next");
}

// Visitors that read a large answer slowly hold it in the relay's memory; above the cap new
// requests wait their turn (503) instead of the memory growing.
TEST_F(Relay, AnswersHeldForSlowReadersAreCapped) {
    relay.reset();
    // One answer fits under the cap, two do not.
    settings.max_held_answers = 20u << 20;
    start();
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    // One answer of 16 MiB stays under the cap of 20 MiB, and two make 32 MiB.
    const std::string big(16u << 20, 'b');
    tunnel.serve([&](const proto::Frame::Request& req) {
        return response_text(req.req_id, 200, {}, req.path == "/big" ? big : "small");
    });

    // Each slow reader takes the head of its answer and then stops reading; a small receive
    // buffer keeps the kernel from taking the answer off the relay's hands.
    asio::io_context ioc;
    std::vector<std::unique_ptr<tcp::socket>> readers;
    // The second request is let in because 16 MiB are held at that time, which is below the cap.
    // Its answer takes the total over the cap, so it is the next request that is refused.
    for (int i = 0; i < 2; ++i) {
        auto socket = std::make_unique<tcp::socket>(ioc);
        socket->open(tcp::v4());
        // Set before connecting, because the receive window is settled when the connection is
        // made.
        socket->set_option(asio::socket_base::receive_buffer_size(4096));
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()));
        asio::write(*socket, asio::buffer(std::string("GET /demo/big HTTP/1.1\r\nHost: x\r\n\r\n")));
        // Twelve bytes reach to the end of the status code. Having them shows that the relay has
        // the answer from the tunnel and has begun to send it.
        std::string head(12, '\0');
        asio::read(*socket, asio::buffer(head));
        EXPECT_EQ(head, "HTTP/1.1 200");
        // Keeps the socket open after the loop step; closing it would release the answer.
        readers.push_back(std::move(socket));
    }

    // Even a small answer is refused, since its size is not known when the request comes in.
    auto refused = http_get(port(), "/demo/small");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_NE(refused.body.find("slow readers"), std::string::npos) << refused.body;

    // Once the readers have their answers, requests pass again.
    for (auto& socket : readers) {
        std::string rest;
        beast::error_code ec;
        char chunk[1 << 16];
        // Reads until the blank line has been seen and big.size() bytes follow it; the 4 is the
        // length of the blank line's marker. The connection stays open after the answer, so
        // waiting for its end would not do.
        while (rest.find("\r\n\r\n") == std::string::npos ||
               rest.size() - rest.find("\r\n\r\n") - 4 < big.size()) {
            auto n = socket->read_some(asio::buffer(chunk), ec);
            // A connection that breaks early leaves the loop here and fails the check on ec below.
            if (ec) break;
            rest.append(chunk, n);
        }
        EXPECT_FALSE(ec) << ec.message();
        socket->close();
    }
    // The relay counts an answer as held until its write has completed, which it learns a moment
    // after the reader has the last byte.
    HttpAnswer after;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A 503 is expected for a short while, so it is tried again until the deadline; any other
    // status ends the loop and is checked.
    do {
        after = http_get(port(), "/demo/small");
    } while (after.status == 503 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(after.status, 200u);
    EXPECT_EQ(after.body, "small");
}

// Tokens given as text may be separated by commas or line breaks, with spaces around them dropped.
// A token with bytes outside ASCII makes the call fail.
TEST(RelaySettings, TokensFromFileAndEnvironmentText) {
    Settings s;
    ASSERT_TRUE(add_tokens_text(s, " lmb_a,lmb_b\nlmb_c ", "env"));
    EXPECT_EQ(s.tokens, (std::vector<std::string>{"lmb_a", "lmb_b", "lmb_c"}));
    EXPECT_FALSE(add_tokens_text(s, "ok,caf\xc3\xa9", "env"));
    lumbro::test::TempDir dir;
    // In a file, lines starting with # and empty lines hold no token, and spaces around a token
    // are dropped.
    lumbro::test::write_file(dir.file("tokens"), "# operators\n\n  lmb_d  \nlmb_e\n");
    Settings f;
    ASSERT_TRUE(add_tokens_file(f, dir.file("tokens")));
    EXPECT_EQ(f.tokens, (std::vector<std::string>{"lmb_d", "lmb_e"}));
    // A file that cannot be read is an error and not an empty list of tokens.
    EXPECT_FALSE(add_tokens_file(f, dir.file("missing")));
}

}  // namespace
}  // namespace lumbro::relay::test
