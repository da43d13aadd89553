// `lumbro http` end to end: the real binary between a scripted relay and a real local HTTP
// server, all on loopback.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "proto/base64.hpp"
#include "proto/frame.hpp"
#include "tunnel/forward.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/program.hpp"
#include "support/scripted_relay.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lumbro {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::ConnectionPlan;
using test::HttpServer;
using test::Received;
using test::RelayConnection;
using test::Reply;
using test::RunOptions;
using test::ScriptedRelay;
using test::SeenRequest;
using test::TempDir;
using test::Upgrade;
using Clock = std::chrono::steady_clock;

// Runs the client binary as a child process between a relay that follows a script and a local HTTP
// server, then checks the frames, the requests that reach the local side and the printed log. The
// fixture writes a config file, builds the environment and starts the child. A typical test sets
// up relay and server first, because their ports go on the child's command line, then sends frames
// through a relay connection and reads the answers back by req_id. Reconnect tests instead compare
// the times of successive upgrades, so they allow a tolerance around each expected delay.
std::string ready(std::string tunnel_id, std::string public_url) {
    return proto::encode_frame(proto::Frame{proto::Frame::Ready{std::move(tunnel_id), std::move(public_url)}});
}

// The body goes into the frame exactly as given and is not encoded here, which lets a test send
// broken base64 on purpose.
std::string request(std::string req_id, std::string method, std::string path, proto::Headers headers = {},
                    std::string body_b64 = "") {
    return proto::encode_frame(proto::Frame{proto::Frame::Request{
        std::move(req_id), std::move(method), std::move(path), std::move(headers), std::move(body_b64)}});
}

// Signed: the result is negative when b is earlier than a. The steady clock keeps it independent
// of changes to the wall clock.
double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The peak resident memory of a process so far, in MiB (VmHWM in /proc/{pid}/status).
[[maybe_unused]] double peak_memory_mib(pid_t pid) {
    auto status = test::read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    // -1 stands for a status text without that entry, including an empty one.
    if (at == std::string::npos) return -1;
    // Skips the 6 characters of "VmHWM:"; stod passes over the blanks that follow and stops at the
    // unit. The kernel reports kB, so 204800 gives 200.0 MiB.
    return std::stod(status.substr(at + 6)) / 1024.0;
}

// GoogleTest builds a new fixture object for each test, so a config written by one test is not
// carried into the next through this object.
class Tunnel : public ::testing::Test {
protected:
    // The inner quotes are part of the value, since write_config takes JSON text and not a plain
    // string.
    void SetUp() override { write_config("\"lmb_test\""); }

    // The token is pasted in unescaped, so a caller can pass null or a string with JSON escapes in
    // it. The server stays null, which is why the tests name it with --server.
    void write_config(const std::string& token_json) {
        test::write_file(home.config_file(),
                         "{\"server\": null, \"token\": " + token_json + ", \"tunnel_id\": null}");
    }

    // Builds the environment in layers, with later assignments replacing earlier ones: the test
    // home, then fixed settings, then the caller's own values.
    RunOptions options(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions o;
        o.args = std::move(args);
        o.env = home.env();
        o.env["NO_COLOR"] = "1";
        // A log filter or proxy setting inherited from the machine running the tests could change
        // the expected output or send loopback requests through a proxy.
        for (auto name : {"LUMBRO_LOG", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            o.env[name] = std::nullopt;
        // Comes last so that a test can override the values above, for instance LUMBRO_LOG, which
        // was just set to nullopt.
        for (auto& [k, v] : env) o.env[k] = v;
        return o;
    }

    // `lumbro --server {relay} http {port} -n demo --host 127.0.0.1`, left running.
    std::unique_ptr<Child> start(const ScriptedRelay& relay, std::uint16_t local_port,
                                 std::map<std::string, std::optional<std::string>> env = {},
                                 std::string server = "") {
        // An empty server means the relay's own URL; a test passes its own text to try another
        // spelling of the same address.
        if (server.empty()) server = relay.url();
        return test::start(test::lumbro_program(),
                           options({"--server", server, "http", std::to_string(local_port), "-n", "demo",
                                    "--host", "127.0.0.1"},
                                   std::move(env)));
    }

    // Supplies both the config path and the child's environment, so the file written by
    // write_config and the program's view of its home come from the same place.
    test::UserHome home;
};

// Collects answer frames by req_id from a relay connection.
std::map<std::string, proto::Frame> answers(RelayConnection& conn, std::size_t n) {
    std::map<std::string, proto::Frame> out;
    // Counts distinct ids and not frames: emplace keeps the first answer for an id, so a second
    // one neither overwrites it nor brings the loop nearer its end.
    while (out.size() < n) {
        auto text = conn.next_text();
        // When no more text comes, the map is returned with fewer than n entries. Callers that
        // need them all check the size or look up each id.
        if (!text) break;
        auto frame = proto::decode_frame(*text);
        // Undecodable text is skipped here, and decoded frames of other kinds, such as pings, fall
        // through both tests below without being stored.
        if (!frame) continue;
        if (auto* r = std::get_if<proto::Frame::Response>(&frame->kind)) out.emplace(r->req_id, *frame);
        if (auto* e = std::get_if<proto::Frame::Error>(&frame->kind)) out.emplace(e->req_id, *frame);
    }
    return out;
}

// Gives null both for a missing id and for an id answered with an error frame. The pointer leads
// into the map, so the map must outlive it and must not be a temporary.
const proto::Frame::Response* response_of(const std::map<std::string, proto::Frame>& all, const std::string& id) {
    auto it = all.find(id);
    return it == all.end() ? nullptr : std::get_if<proto::Frame::Response>(&it->second.kind);
}

// The two bracketed texts make a failed comparison show whether the answer was absent or was a
// normal response.
std::string error_of(const std::map<std::string, proto::Frame>& all, const std::string& id) {
    auto it = all.find(id);
    if (it == all.end()) return "<no answer>";
    auto* e = std::get_if<proto::Frame::Error>(&it->second.kind);
    return e ? e->message : "<not an error frame>";
}

TEST_F(Tunnel, ConnectsAnnouncesAndKeepsTheConnectionAlive) {
    HttpServer local;
    ScriptedRelay relay([](std::size_t, const Upgrade&) {
        return ConnectionPlan{.greeting = {ready("demo", "https://203.0.113.10/demo")}};
    });
    // The server is given as an http address with a path. The checks below expect a ws connection
    // to /api/tunnel, so the scheme is converted and /base/ does not appear in the target.
    auto child = start(relay, local.port(), {{"LUMBRO_KEEPALIVE_MS", "300"}},
                       "http://127.0.0.1:" + std::to_string(relay.port()) + "/base/");
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);
    auto upgrade = relay.upgrades().at(0);
    EXPECT_EQ(upgrade.target, "/api/tunnel?name=demo");
    EXPECT_EQ(upgrade.header("authorization"), "Bearer lmb_test");

    std::string banner = "Forwarding https://203.0.113.10/demo  ->  http://127.0.0.1:" + std::to_string(local.port()) + "\n";
    // The output is read by another process's timing, so the banner is awaited first; the
    // connecting line checked next is then looked up in output already received.
    ASSERT_TRUE(child->wait_for_output(banner)) << child->out();
    EXPECT_NE(child->out().find("INFO lumbro::tunnel: connecting ws://127.0.0.1:" + std::to_string(relay.port()) +
                                "/api/tunnel?name=demo\n"),
              std::string::npos)
        << child->out();

    // Frames and messages that mean nothing to the client change nothing.
    conn->send_text(R"({"type":"response","req_id":"x","status":200,"headers":{},"body_b64":""})");
    conn->send_text(R"({"type":"error","req_id":"x","message":"m"})");
    conn->send_text(R"({"type":"pong"})");
    conn->send_binary("\x01\x02");
    conn->send_text(R"({"type":"ping"})");
    conn->send_ping("abc");

    // A `pong` frame for the `ping`, a pong for the control ping, and the keepalive grid:
    // a `ping` frame with a control ping every 300 ms.
    bool pong_frame = false, control_pong = false;
    std::vector<Clock::time_point> pings;
    auto deadline = Clock::now() + 10s;
    // The two pongs and the pings may arrive in any order, so the loop notes each as it comes and
    // ends once four ping frames and both pongs are in, or after 10 s.
    while ((pings.size() < 4 || !pong_frame || !control_pong) && Clock::now() < deadline) {
        auto r = conn->next(5s);
        ASSERT_TRUE(r);
        if (r->kind == Received::Kind::text && r->payload == R"({"type":"pong"})") pong_frame = true;
        if (r->kind == Received::Kind::pong && r->payload == "abc") control_pong = true;
        if (r->kind == Received::Kind::text && r->payload == R"({"type":"ping"})") pings.push_back(r->at);
        // A control ping must find at least one ping frame already recorded, which fixes the order
        // of the first pair: frame first, control ping second.
        if (r->kind == Received::Kind::ping) {
            EXPECT_FALSE(pings.empty()) << "control ping before its frame";
        }
        ASSERT_NE(r->kind, Received::Kind::ended);
    }
    EXPECT_TRUE(pong_frame);
    EXPECT_TRUE(control_pong);
    ASSERT_GE(pings.size(), 4u);
    double span = seconds_between(pings.front(), pings.back());
    // N pings enclose N - 1 intervals: four pings spread over 0.9 s average 0.3 s. Averaging keeps
    // one late tick from failing the test.
    EXPECT_NEAR(span / double(pings.size() - 1), 0.3, 0.1);
    EXPECT_EQ(relay.upgrades().size(), 1u) << "the session should have stayed up";
    EXPECT_EQ(child->out().find("WARN"), std::string::npos) << child->out();
}

TEST_F(Tunnel, CleanEndCarriesTheTunnelIdToTheNextSession) {
    HttpServer local;
    ScriptedRelay relay([](std::size_t index, const Upgrade&) {
        ConnectionPlan plan;
        // The first session gets two ready frames with different ids before it closes, so the next
        // upgrade shows which one was kept. Later sessions use the default plan.
        if (index == 0) {
            plan.greeting = {ready("first", "https://r/first"), ready("demo-x7", "https://r/demo-x7")};
            plan.close_after_greeting = true;
        }
        return plan;
    });
    auto child = start(relay, local.port());
    // Waiting for the second connection guarantees that two upgrades have been recorded before
    // ups[1] is read.
    ASSERT_TRUE(relay.connection(1));
    auto ups = relay.upgrades();
    EXPECT_EQ(ups[0].target, "/api/tunnel?name=demo");
    // The id from the last ready frame replaces the name given on the command line; "first" was
    // superseded within the same session.
    EXPECT_EQ(ups[1].target, "/api/tunnel?name=demo-x7");
    // The accepted range is 0.15 s to 0.85 s, so a doubled delay of 1 s would fail.
    EXPECT_NEAR(seconds_between(ups[0].at, ups[1].at), 0.5, 0.35);
    auto out = child->out();
    EXPECT_NE(out.find("Forwarding https://r/first  ->  "), std::string::npos) << out;
    EXPECT_NE(out.find("Forwarding https://r/demo-x7  ->  "), std::string::npos) << out;
    EXPECT_EQ(out.find("WARN"), std::string::npos) << "a clean end is not a failure:\n" << out;
}

TEST_F(Tunnel, RejectionsAreReportedAndRetriedWithGrowingDelays) {
    HttpServer local;
    ScriptedRelay relay([](std::size_t index, const Upgrade&) {
        ConnectionPlan plan;
        // The comma joins both assignments into one statement, so the if covers the status as well
        // as the body.
        if (index == 0) plan.reject_status = 401, plan.reject_body = "invalid token\n";
        // The byte \xff is never valid in UTF-8. The message expected for this status has nothing
        // where the body would be, only the hint.
        if (index == 1) plan.reject_status = 400, plan.reject_body = "bad \xff name";
        // The blanks around this body are absent from the expected message, and a 403 comes
        // without a hint.
        if (index == 2) plan.reject_status = 403, plan.reject_body = " forbidden ";
        if (index == 3) plan.reject_status = 401, plan.reject_body = "";
        // These repeat the first rejection to make the sequence long enough for the delay to reach
        // its ceiling and stay there for two gaps.
        if (index >= 4 && index < 7) plan.reject_status = 401, plan.reject_body = "invalid token\n";
        return plan;
    });
    auto child = start(relay, local.port());
    // Seven failing sessions take about 35.5 s before the eighth upgrade is accepted.
    ASSERT_TRUE(relay.connection(0, 50s)) << child->out();
    auto ups = relay.upgrades();
    // The loop below reads up to ups[7], so fewer than eight upgrades must stop the test here.
    ASSERT_GE(ups.size(), 8u);
    // The delay between failing sessions doubles from 0.5 s and stops at 10 s.
    double want[] = {0.5, 1, 2, 4, 8, 10, 10};
    // The tolerance grows with the delay: 0.5 s may be off by 0.4 s, 10 s by 1.35 s.
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(seconds_between(ups[i].at, ups[i + 1].at), want[i], 0.35 + want[i] * 0.1) << "gap " << i;
    // A rejected session delivers no ready frame, so there is no new id to replace the name.
    for (const auto& up : ups) EXPECT_EQ(up.target, "/api/tunnel?name=demo");

    auto out = child->out();
    // Searching for the prefix together with the message ties each text to a reconnect warning and
    // not merely to some place in the output.
    const std::string warn = "WARN lumbro::tunnel: session ended, will reconnect error=";
    EXPECT_NE(out.find(warn + "server rejected handshake: HTTP 401 Unauthorized\n  invalid token"
                              "  (hint: run `lumbro login` with a valid lmb_ token)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(warn + "server rejected handshake: HTTP 400 Bad Request\n  "
                              "  (hint: --name must be 2-32 chars, lowercase a-z, 0-9, hyphens; or omit it)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(warn + "server rejected handshake: HTTP 403 Forbidden\n  forbidden\n"), std::string::npos) << out;
    EXPECT_NE(out.find(warn + "server rejected handshake: HTTP 401 Unauthorized\n  "
                              "  (hint: run `lumbro login` with a valid lmb_ token)\n"),
              std::string::npos)
        << out;
}

TEST_F(Tunnel, ForwardsRequestsByTheRules) {
    // The default reply echoes method and target, so a body coming back through the tunnel shows
    // which request it answers.
    HttpServer local([](const SeenRequest& r) {
        // The redirect is to be handed back as it is. Following it would bring a request for
        // /elsewhere to this server and raise the total checked below.
        if (r.target == "/redirect") return Reply{.status = 302, .reason = "Found", .headers = {{"Location", "/elsewhere"}}};
        if (r.target == "/cookies")
            return Reply{.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Odd", "caf\xc3\xa9"}, {"X-Ok", "fine"}},
                         .body = ""};
        // Announces 50 bytes but sends 5, so the failure happens while the body is read, after a
        // good status line has arrived.
        if (r.target == "/short") return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"};
        return Reply{.headers = {{"Content-Type", "text/plain"}}, .body = "echo " + r.method + " " + r.target};
    });
    ScriptedRelay relay;
    auto child = start(relay, local.port(), {{"LUMBRO_LOG", "lumbro=debug"}});
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);

    // A request before any `ready` is served all the same.
    conn->send_text(request("m1", "PROPFIND", "/m1"));
    // A lower-case method is forwarded unchanged; the empty one and the one with a space, which is
    // not a legal method, become GET.
    conn->send_text(request("m2", "get", "/m2"));
    conn->send_text(request("m3", "", "/m3"));
    conn->send_text(request("m4", "GE T", "/m4"));
    // Carries headers that the client must replace or leave out, next to two names that differ
    // only in case and must both survive. The body is base64 for "abc", so the claimed length of
    // 999 is false.
    conn->send_text(request("h1", "POST", "/h1",
                            {{"HOST", "evil.example"}, {"Connection", "close"}, {"content-LENGTH", "999"},
                             {"Transfer-Encoding", "chunked"}, {"Accept-Encoding", "gzip"}, {"X-Kept", "yes"},
                             {"x-kept", "also"}},
                            "YWJj"));
    // Three forms of malformed base64: missing padding, a trailing newline, and stray bits. In
    // "YWJ=" the J is 001001; its last two bits lie beyond the two data bytes and are 01, not 00.
    conn->send_text(request("b1", "POST", "/b1", {}, "YWJ"));
    conn->send_text(request("b2", "POST", "/b2", {}, "YWJj\n"));
    conn->send_text(request("b3", "POST", "/b3", {}, "YWJ="));
    conn->send_text(request("q1", "GET", "/a?b=1"));
    conn->send_text(request("bad-value", "GET", "/never1", {{"X-Bad", "a\nb"}}));
    conn->send_text(request("bad-name", "GET", "/never2", {{"X Bad", "a"}}));
    conn->send_text(request("at-host", "GET", "@127.0.0.1:" + std::to_string(local.port()) + "/never3"));
    conn->send_text(request("no-slash", "GET", "never4"));
    conn->send_text(request("empty-path", "GET", ""));
    conn->send_text(request("r1", "GET", "/redirect"));
    conn->send_text(request("c1", "GET", "/cookies"));
    conn->send_text(request("s1", "GET", "/short"));
    // One answer is expected for each of the 17 requests above, whether a response or an error.
    auto all = answers(*conn, 17);
    ASSERT_EQ(all.size(), 17u);

    // Finds a request by its target, because requests under way together need not arrive in the
    // order sent. A missing one fails the test but returns an empty record, so the remaining
    // checks still run.
    auto seen_at = [&](const std::string& target) {
        for (const auto& r : local.requests())
            if (r.target == target) return r;
        ADD_FAILURE() << target << " never reached the local server";
        return SeenRequest{};
    };
    EXPECT_EQ(seen_at("/m1").method, "PROPFIND");
    EXPECT_EQ(seen_at("/m2").method, "get");
    EXPECT_EQ(seen_at("/m3").method, "GET");
    EXPECT_EQ(seen_at("/m4").method, "GET");

    auto h1 = seen_at("/h1");
    // The relay's HOST value is replaced by the local address, and the next check makes sure it
    // was not merely added as a second header.
    EXPECT_EQ(h1.header("host"), "127.0.0.1:" + std::to_string(local.port()));
    EXPECT_EQ(h1.count("host"), 1u);
    // The length is that of the decoded body, 3 bytes, not the 999 sent by the relay.
    EXPECT_EQ(h1.header("content-length"), "3");
    EXPECT_EQ(h1.count("transfer-encoding"), 0u);
    EXPECT_EQ(h1.count("accept-encoding"), 0u);
    EXPECT_NE(h1.header("connection"), "close");
    EXPECT_EQ(h1.count("x-kept"), 2u);
    // The relay sent no Accept header, so this value comes from the client.
    EXPECT_EQ(h1.header("accept"), "*/*");
    EXPECT_EQ(h1.body, "abc");
    EXPECT_EQ(seen_at("/b1").body, "");
    // A body that cannot be decoded does not stop the request; it goes out with no body and no
    // length header.
    EXPECT_EQ(seen_at("/b1").count("content-length"), 0u);
    EXPECT_EQ(seen_at("/b2").body, "");
    EXPECT_EQ(seen_at("/b3").body, "");  // non-zero bits beyond the data
    EXPECT_EQ(seen_at("/a?b=1").method, "GET");

    auto* m1 = response_of(all, "m1");
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->status, 200);
    EXPECT_EQ(proto::base64_decode(m1->body_b64), "echo PROPFIND /m1");
    EXPECT_EQ(m1->headers.at("content-type"), "text/plain");

    for (auto id : {"bad-value", "bad-name", "at-host", "no-slash", "empty-path"})
        EXPECT_EQ(error_of(all, id), "local request failed: builder error") << id;
    for (const auto& r : local.requests()) EXPECT_FALSE(r.target.starts_with("/never")) << r.target;
    // 17 requests less the 5 refused before sending. The exact count also rules out a followed
    // redirect or a repeated request.
    EXPECT_EQ(local.requests().size(), 12u);

    auto* r1 = response_of(all, "r1");
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 302);
    EXPECT_EQ(r1->headers.at("location"), "/elsewhere");

    auto* c1 = response_of(all, "c1");
    ASSERT_TRUE(c1);
    // The answer holds one value for each header name, so the later of the two cookies is the one
    // left.
    EXPECT_EQ(c1->headers.at("set-cookie"), "b=2");
    // A value with non-ASCII bytes costs only that header; the rest of the answer still arrives.
    EXPECT_EQ(c1->headers.count("x-odd"), 0u);
    EXPECT_EQ(c1->headers.at("x-ok"), "fine");
    EXPECT_EQ(c1->body_b64, "");

    // The text has no "local request failed" prefix, unlike the errors for requests that got no
    // response at all.
    EXPECT_EQ(error_of(all, "s1"), "error decoding response body");

    // One DEBUG line per forwarded request when asked for.
    EXPECT_NE(child->out().find("DEBUG lumbro::tunnel: forwarded request method=PROPFIND path=/m1 outcome=200"),
              std::string::npos)
        << child->out();
}

TEST_F(Tunnel, NothingListeningAndCompletionOrder) {
    auto closed_port = test::unused_port();
    HttpServer local([](const SeenRequest& r) {
        // The 800 ms delay applies to /slow alone, giving /fast time to overtake it although it is
        // requested second.
        return Reply{.body = r.target, .delay = r.target == "/slow" ? 800ms : 0ms};
    });
    ScriptedRelay relay;
    auto child = start(relay, local.port());
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);
    conn->send_text(request("slow", "GET", "/slow"));
    conn->send_text(request("fast", "GET", "/fast"));
    std::vector<std::string> order;
    while (order.size() < 2) {
        auto text = conn->next_text();
        ASSERT_TRUE(text);
        auto frame = proto::decode_frame(*text);
        ASSERT_TRUE(frame);
        if (auto* r = std::get_if<proto::Frame::Response>(&frame->kind)) order.push_back(r->req_id);
    }
    // Answers go out as they complete, so a slow local request does not block the ones behind it.
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
    EXPECT_EQ(child->out().find("DEBUG"), std::string::npos) << "nothing new at the default filter";

    // A second relay and child are needed because the local port is fixed on the command line when
    // the client starts.
    ScriptedRelay relay2;
    auto child2 = start(relay2, closed_port);
    auto conn2 = relay2.connection(0);
    ASSERT_TRUE(conn2);
    conn2->send_text(request("x", "GET", "/x"));
    auto all = answers(*conn2, 1);
    EXPECT_EQ(error_of(all, "x"), "local request failed: error sending request for url (http://127.0.0.1:" +
                                      std::to_string(closed_port) + "/x)");
}

TEST_F(Tunnel, EveryPingGetsExactlyOnePongWithItsPayload) {
    HttpServer local;
    ScriptedRelay relay;
    auto child = start(relay, local.port());
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);
    conn->send_ping("abc");
    // An empty payload is a case of its own: it must still be answered, and with an empty pong.
    conn->send_ping("");
    // Two `ping` frame round trips after the pings: any pong they cause has arrived by then.
    conn->send_text(R"({"type":"ping"})");
    std::vector<std::string> pongs;
    int pong_frames = 0;
    while (pong_frames < 2) {
        auto r = conn->next(10s);
        ASSERT_TRUE(r) << child->out();
        ASSERT_NE(r->kind, Received::Kind::ended);
        if (r->kind == Received::Kind::pong) pongs.push_back(r->payload);
        // The count rises only when the text is a pong frame, and the second ping is sent on the
        // first of them, so the two round trips run one after the other.
        if (r->kind == Received::Kind::text && r->payload == R"({"type":"pong"})" && ++pong_frames == 1)
            conn->send_text(R"({"type":"ping"})");
    }
    // Comparing the whole list catches a missing pong, a duplicate and a wrong order alike.
    EXPECT_EQ(pongs, (std::vector<std::string>{"abc", ""}));
}

TEST_F(Tunnel, LocalRequestThatNeverAnswersDoesNotHoldUpReconnecting) {
    HttpServer local([](const SeenRequest& r) {
        // The delays are chosen to overlap: /probe is asked about 0.5 s after /stuck and takes 4
        // s, so it is still running when /stuck finishes at 2.5 s.
        auto delay = r.target == "/stuck" ? 2500ms : r.target == "/probe" ? 4000ms : 0ms;
        return Reply{.body = "answer " + r.target, .delay = delay};
    });
    ScriptedRelay relay([](std::size_t index, const Upgrade&) {
        return ConnectionPlan{.greeting = {ready("demo", "https://r/" + std::to_string(index))}};
    });
    auto child = start(relay, local.port());
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);
    conn->send_text(request("stuck", "GET", "/stuck"));
    conn->send_text(request("quick", "GET", "/quick"));
    auto first = answers(*conn, 1);
    ASSERT_TRUE(response_of(first, "quick"));
    // Both requests must have reached the local server before the relay closes; otherwise /stuck
    // might never have been under way.
    ASSERT_TRUE(local.wait_for_requests(2));

    // The relay goes away while /stuck is still under way: the client is back after 0.5 s,
    // not once /stuck has answered.
    auto closed_at = Clock::now();
    conn->close();
    auto next = relay.connection(1, 10s);
    ASSERT_TRUE(next) << child->out();
    EXPECT_NEAR(seconds_between(closed_at, relay.upgrades().at(1).at), 0.5, 0.4);

    // /stuck answers 2.5 s after it was asked, while /probe is under way on the new connection:
    // that answer belongs to the old connection and is dropped.
    next->send_text(request("probe", "GET", "/probe"));
    std::vector<std::string> ids;
    // Reading continues until the probe's answer, so a late answer to /stuck on this connection
    // would be collected ahead of it and spoil the comparison.
    while (ids.empty() || ids.back() != "probe") {
        auto text = next->next_text(10s);
        ASSERT_TRUE(text) << child->out();
        auto frame = proto::decode_frame(*text);
        ASSERT_TRUE(frame);
        if (auto* r = std::get_if<proto::Frame::Response>(&frame->kind)) ids.push_back(r->req_id);
        if (auto* e = std::get_if<proto::Frame::Error>(&frame->kind)) ids.push_back(e->req_id);
    }
    EXPECT_EQ(ids, std::vector<std::string>{"probe"});
    // These are stuck, quick and probe. A fourth would mean that a request was sent again after
    // the reconnect.
    EXPECT_EQ(local.requests().size(), 3u);
    EXPECT_EQ(child->out().find("WARN"), std::string::npos) << child->out();
}

TEST_F(Tunnel, TunnelThatWasUpComesBackAfterHalfASecondWhateverEndedIt) {
    HttpServer local;
    ScriptedRelay relay([](std::size_t index, const Upgrade&) {
        ConnectionPlan plan;
        // Sessions 0 to 2 get a ready frame, attempt 3 is refused with 503, and attempt 4 is
        // accepted with the default plan.
        if (index < 3) plan.greeting = {ready("demo", "https://r/s" + std::to_string(index))};
        if (index == 3) plan.reject_status = 503;
        return plan;
    });
    auto child = start(relay, local.port());
    // Three sessions that served, each ended by a connection reset.
    std::vector<Clock::time_point> resets;
    for (std::size_t i = 0; i < 3; ++i) {
        auto conn = relay.connection(i, 10s);
        ASSERT_TRUE(conn) << child->out();
        // The banner shows that the client has handled ready. A reset before that would count as
        // an attempt that never came up and would lead to a longer wait.
        ASSERT_TRUE(child->wait_for_output("Forwarding https://r/s" + std::to_string(i) + " ")) << child->out();
        // Taken just before the reset, so the measured gap covers the client noticing the loss as
        // well as its delay.
        resets.push_back(Clock::now());
        conn->reset();
    }
    // Then one attempt that is refused, and one that is accepted.
    ASSERT_TRUE(relay.connection(3, 10s)) << child->out();
    auto ups = relay.upgrades();
    ASSERT_EQ(ups.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(seconds_between(resets[i], ups[i + 1].at), 0.5, 0.35) << "after reset " << i;
    // An attempt that never got `ready` backs off as before.
    EXPECT_NEAR(seconds_between(ups[3].at, ups[4].at), 1.0, 0.45);
    auto out = child->out();
    EXPECT_NE(out.find("session ended, will reconnect error=IO error: Connection reset by peer"), std::string::npos)
        << out;
}

TEST_F(Tunnel, BodyTooLargeForOneFrameGetsAnErrorAndTheTunnelStays) {
    // Taken from the program's own constant, so the test bodies follow the limit when it changes.
    const std::size_t limit = tunnel::MAX_RESPONSE_BODY;
    HttpServer local([&](const SeenRequest& r) {
        if (r.target == "/at-limit") return Reply{.body = std::string(limit, 'a')};
        // One byte past the limit, the smallest body that must be refused; together with /at-limit
        // it fixes the boundary exactly.
        if (r.target == "/over") return Reply{.body = std::string(limit + 1, 'b')};
        // No length announced: the body ends with the connection.
        if (r.target == "/over-unannounced")
            return Reply{.body = std::string(limit + (4 << 20), 'c'), .content_length = false};
        return Reply{.body = "small " + r.target};
    });
    ScriptedRelay relay;
    auto child = start(relay, local.port());
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);
    const std::string too_large = "local request failed: response body larger than " + std::to_string(limit) + " bytes";

    // One after another: the connection that carried a body over the limit is not used again.
    for (const std::string id : {"first", "over", "after"}) {
        conn->send_text(request(id, "GET", "/" + id));
        auto all = answers(*conn, 1);
        ASSERT_EQ(all.size(), 1u) << id << ": " << child->out();
        if (id == "over") {
            EXPECT_EQ(error_of(all, id), too_large);
        } else {
            auto* r = response_of(all, id);
            ASSERT_TRUE(r) << error_of(all, id);
            EXPECT_EQ(proto::base64_decode(r->body_b64), "small /" + id);
        }
    }
    // "first" and "over" share one connection and "after" opens the second.
    EXPECT_EQ(local.connections(), 2u);

    conn->send_text(request("at-limit", "GET", "/at-limit"));
    conn->send_text(request("over-unannounced", "GET", "/over-unannounced"));
    auto all = answers(*conn, 2);
    EXPECT_EQ(error_of(all, "over-unannounced"), too_large);
    auto* at_limit = response_of(all, "at-limit");
    ASSERT_TRUE(at_limit) << error_of(all, "at-limit");
    EXPECT_EQ(proto::base64_decode(at_limit->body_b64), std::string(limit, 'a'));
    // A body over the limit costs one request, not the session.
    EXPECT_EQ(relay.upgrades().size(), 1u) << "the session should have stayed up";
}

TEST_F(Tunnel, ManyLargeAnswersAtOnceWaitForRoomInsteadOfFillingMemory) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // 24 answers of 16 MiB: 512 MiB of frames if the client took them all in at once.
    constexpr std::size_t count = 24;
#else
    // Enough to make answers wait (a sanitizer's own memory would hide the client's).
    constexpr std::size_t count = 8;
#endif
    // 16777216 bytes, the length that the expected tail also names. Base64 turns them into
    // 22369624 characters, so 24 answers come to about 512 MiB.
    const std::string big(16u << 20, 'x');
    HttpServer local([&](const SeenRequest&) { return Reply{.body = big}; });
    ScriptedRelay relay;
    auto child = start(relay, local.port());
    auto conn = relay.connection(0);
    ASSERT_TRUE(conn);
    // The requests are sent before any answer is read, so the answers pile up on the client's
    // side.
    for (std::size_t i = 0; i < count; ++i) conn->send_text(request("r" + std::to_string(i), "GET", "/big"));

    // Each answer is the whole body (compared as text: decoding 24 large frames takes long).
    const std::string tail = "\",\"status\":200,\"headers\":{\"content-length\":\"16777216\"},\"body_b64\":\"" +
                             proto::base64_encode(big) + "\"}";
    const std::string head = "{\"type\":\"response\",\"req_id\":\"";
    // A set, because the answers may come in any order and a repeated id must not count twice.
    std::set<std::string> answered;
    while (answered.size() < count) {
        auto text = conn->next_text(30s);
        ASSERT_TRUE(text) << child->out();
        // Keepalive frames can fall between the answers while the large transfers run.
        if (*text == R"({"type":"ping"})") continue;
        ASSERT_TRUE(text->starts_with(head) && text->ends_with(tail)) << text->substr(0, 200);
        // What remains between head and tail is the request id, such as "r7".
        answered.insert(text->substr(head.size(), text->size() - head.size() - tail.size()));
    }
    EXPECT_EQ(answered.size(), count);
    // The answer budget (64 MiB) plus one answer, the answers being encoded and the
    // program itself.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak_memory_mib(child->pid()), 320.0);
#endif
}

TEST_F(Tunnel, SilentRelayIsLeftAndTheTunnelReconnects) {
    HttpServer local;
    ScriptedRelay relay([](std::size_t index, const Upgrade&) {
        ConnectionPlan plan;
        plan.greeting = {ready("demo", "https://r/demo")};
        // Only the first connection is silent; the second behaves normally, so the client should
        // stay on it.
        plan.silent = index == 0;
        return plan;
    });
    auto child = start(relay, local.port(), {{"LUMBRO_KEEPALIVE_MS", "200"}});
    ASSERT_TRUE(relay.connection(1, 10s)) << child->out();
    auto ups = relay.upgrades();
    // Three silent periods (600 ms), then the first reconnect delay (500 ms).
    EXPECT_NEAR(seconds_between(ups[0].at, ups[1].at), 1.1, 0.4);
    EXPECT_NE(child->out().find("session ended, will reconnect error=relay silent for 600ms"), std::string::npos)
        << child->out();
    // A relay that talks is not left.
    auto conn = relay.connection(1);
    // Eight frames at one per 200 ms span about 1.4 s, more than twice the silence that ended the
    // first session.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(conn->next_text(3s));
    EXPECT_EQ(relay.upgrades().size(), 2u);
}

TEST_F(Tunnel, BadFramesAndBrokenConnectionsFailTheSession) {
    HttpServer local;
    ScriptedRelay relay([](std::size_t index, const Upgrade&) {
        ConnectionPlan plan;
        // The valid ready frame comes first, so the session has an id in hand when the unknown
        // frame type makes it fail.
        if (index == 0) plan.greeting = {ready("other-id", "https://r/o"), R"({"type":"hello"})"};
        if (index == 1) plan.drop_after_greeting = true;
        return plan;
    });
    auto child = start(relay, local.port());
    // The third upgrade has to be recorded before ups[2] is read.
    ASSERT_TRUE(relay.wait_for_upgrades(3, 10s));
    auto ups = relay.upgrades();
    // A failed session returns no tunnel id: the name stays.
    EXPECT_EQ(ups[1].target, "/api/tunnel?name=demo");
    EXPECT_NEAR(seconds_between(ups[0].at, ups[1].at), 0.5, 0.35);
    auto out = child->out();
    EXPECT_NE(out.find("error=decoding frame\n\nCaused by:\n    unknown variant `hello`"), std::string::npos) << out;
    // The end of the stream is a clean end: the wait goes back to 0.5 s.
    EXPECT_NEAR(seconds_between(ups[1].at, ups[2].at), 0.5, 0.35);
    // The search starts inside the first session's warning, so it finds only a later one. The
    // dropped second session must not add any.
    EXPECT_EQ(out.find("WARN", out.find("unknown variant")), std::string::npos) << out;
}

TEST_F(Tunnel, TokenThatCannotBeSentFailsEverySession) {
    write_config("\"lmb_\\u0001x\"");
    ScriptedRelay relay;
    // No local server is needed, as the session fails before any request could be forwarded.
    auto child = start(relay, 9);
    ASSERT_TRUE(child->wait_for_output("session ended, will reconnect error=the token contains a control character"));
    // The token is refused before connecting, so the relay sees no upgrade at all.
    EXPECT_TRUE(relay.upgrades().empty());
}

TEST_F(Tunnel, PromptsAndPreparationErrors) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string input;
        std::string token_json;
        std::string error;
    };
    const std::string name_prompt = "App name (2-32 chars, lowercase a-z 0-9 -, e.g. my-app): ";
    const std::string port_prompt = "Local port (e.g. 3000): ";
    // The input lines answer the prompts in order. In the "no token" case the blanks around demo
    // and the plus in +8080 are accepted, since the error is about the login and not the port.
    // 65536 is one more than the largest port number.
    Case cases[] = {
        {"nothing configured", {"http"}, "demo\n3000\n", "null",
         "server not set. Pass --server https://your-domain or set it with login."},
        {"no token", {"--server", "ws://127.0.0.1:9", "http"}, "  demo \n+8080\n", "null",
         "not logged in. Run: lumbro login"},
        {"port too big", {"--server", "ws://127.0.0.1:9", "http"}, "demo\n65536\n", "null", "invalid port"},
        {"two numbers", {"--server", "ws://127.0.0.1:9", "http"}, "demo\n80 80\n", "null", "invalid port"},
        {"negative", {"--server", "ws://127.0.0.1:9", "http"}, "demo\n-1\n", "null", "invalid port"},
        {"no name", {"--server", "ws://127.0.0.1:9", "http", "3000"}, "\n", "null", "app name is required"},
    };
    for (const auto& c : cases) {
        write_config(c.token_json);
        auto o = options(c.args);
        o.input = c.input;
        auto r = test::run(test::lumbro_program(), o);
        EXPECT_EQ(r.status, 1) << c.name;
        // Compares the whole error stream, so any extra line there fails the case.
        EXPECT_EQ(r.err, "Error: " + c.error + "\n") << c.name;
        EXPECT_TRUE(r.out.starts_with(name_prompt)) << c.name << ": " << r.out;
        // Arguments ending in "http" leave the port out, so it must be asked for. The last case
        // supplies 3000 and is not checked for that prompt.
        if (c.args.back() == "http") {
            EXPECT_NE(r.out.find(port_prompt), std::string::npos) << c.name;
        }
    }
}

}  // namespace
}  // namespace lumbro
