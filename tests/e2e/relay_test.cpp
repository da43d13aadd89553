// lumbro-relay end to end: the real relay, the real `lumbro http`, a real local HTTP server and
// curl as the public client, all on loopback.

#include <csignal>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

#ifdef LUMBRO_RELAY_BIN

#include "relay_e2e.hpp"
#include "support/loopback_server.hpp"

namespace lumbro {
namespace {

using namespace relay_e2e;
using test::raw_exchange;
using test::TempDir;

TEST_F(RelayE2E, RejectionsReachTheClientWithItsHints) {
    auto relay = start_relay();
    login("lmb_wrong");
    // Nothing has to listen on this port, because the tunnel is refused before any request could
    // be forwarded.
    auto client = start_client(test::unused_port(), "demo");
    EXPECT_TRUE(client->wait_for_output("(hint: run `lumbro login` with a valid lmb_ token)")) << client->out();
    EXPECT_NE(client->out().find("HTTP 401 Unauthorized\n  invalid token"), std::string::npos) << client->out();
    client->stop();

    // With a good token stored, the name is the only thing left to refuse. "Not_Valid" has 9
    // characters, within the 2 to 32 allowed, so it fails for its capitals or underscore and not
    // for its length.
    login(TOKEN);
    auto bad_name = start_client(test::unused_port(), "Not_Valid");
    EXPECT_TRUE(bad_name->wait_for_output("(hint: --name must be 2-32 chars")) << bad_name->out();
    EXPECT_NE(bad_name->out().find("HTTP 400 Bad Request"), std::string::npos);
}

TEST_F(RelayE2E, ConcurrentTunnelsServeTheirOwnServers) {
    auto relay = start_relay();
    login(TOKEN);
    HttpServer one([](const SeenRequest& r) { return answer("one " + r.target); });
    HttpServer two([](const SeenRequest& r) {
        // The server sends the header it received back as one of its own, which lets curl show
        // what the relay passed on.
        return answer("two " + r.target, {{"X-Seen-Forwarded-For", r.header("x-forwarded-for").value_or("")}});
    });
    auto c1 = start_client(one.port(), "app-one");
    auto c2 = start_client(two.port(), "app-two");
    // The full line is matched, local port included, so a tunnel that points at the other server
    // would fail here.
    ASSERT_TRUE(c1->wait_for_output("Forwarding " + relay_url + "/app-one  ->  http://127.0.0.1:" +
                                    std::to_string(one.port())))
        << c1->out();
    ASSERT_TRUE(c2->wait_for_output("Forwarding " + relay_url + "/app-two")) << c2->out();
    for (int i = 0; i < 3; ++i) {
        auto a = curl(relay_url + "/app-one/a?i=" + std::to_string(i));
        EXPECT_EQ(a.http, 200u);
        EXPECT_EQ(a.body, "one /a?i=" + std::to_string(i));
        // The URL that the Forwarding line shows redirects to the app's root.
        auto b = curl(relay_url + "/app-two", {"-L"});
        EXPECT_EQ(b.http, 200u);
        EXPECT_EQ(b.body, "two /");
    }
    // "-D -" prints the response headers to standard output and "-o /dev/null" drops the page, so
    // the `body` field holds the headers here.
    auto headers = curl(relay_url + "/app-two/h", {"-D", "-", "-o", "/dev/null"});
    EXPECT_NE(ascii_lowercase(headers.body).find("x-seen-forwarded-for: 127.0.0.1"), std::string::npos)
        << headers.body;
    // The relay logs one access line per public request.
    EXPECT_TRUE(relay->wait_for_output("lumbro::relay: GET /app-two/h 200")) << relay->out();
}

TEST_F(RelayE2E, HostModeGivesEachTunnelItsOwnHost) {
    // The port is picked beforehand because it is also part of the public URL; with port 0 it
    // would be known only after the relay had started.
    auto port = test::unused_port();
    auto relay = start_relay(port, {"--public-url", "http://*.localhost:" + std::to_string(port)});
    EXPECT_TRUE(relay->wait_for_output("Public URLs: http://NAME.localhost:" + std::to_string(port))) << relay->out();
    login(TOKEN);
    HttpServer app([](const SeenRequest& r) {
        return answer("app " + r.target, {{"X-Seen-Host", r.header("x-forwarded-host").value_or("")}});
    });
    auto client = start_client(app.port(), "demo");
    auto url = "http://demo.localhost:" + std::to_string(port);
    ASSERT_TRUE(client->wait_for_output("Forwarding " + url + "  ->  ")) << client->out();
    // Every name is sent to the relay's address: nothing is resolved.
    std::vector<std::string> to_relay = {"--connect-to", "::127.0.0.1:" + std::to_string(port)};
    auto page = curl(url + "/style.css?v=1", to_relay);
    EXPECT_EQ(page.http, 200u);
    EXPECT_EQ(page.body, "app /style.css?v=1");
    // This name reaches the same relay but has no tunnel, so the 404 shows that the host is really
    // looked at.
    auto unknown = curl("http://other.localhost:" + std::to_string(port) + "/", to_relay);
    EXPECT_EQ(unknown.http, 404u);
    EXPECT_EQ(curl(relay_url + "/", to_relay).http, 200u);
}

TEST_F(RelayE2E, SighupReloadsTheTokensFile) {
    test::TempDir dir;
    auto tokens = dir.file("tokens");
    test::write_file(tokens, "# one per line\nlmb_keep\nlmb_drop\n");
    auto relay = start_relay(0, {"--tokens-file", tokens});
    HttpServer app([](const SeenRequest& r) { return answer("app " + r.target); });

    // Two users, each with a home of their own and a token from the file.
    login("lmb_keep");
    auto keep = start_client(app.port(), "keep");
    // A second login under the fixture's home would share its settings with the first client, so
    // the second user gets a separate home.
    test::UserHome other_home;
    auto other_env = other_home.env();
    other_env["NO_COLOR"] = "1";
    RunOptions o;
    o.env = other_env;
    o.args = {"login", "--token", "lmb_drop", "--server", relay_url};
    ASSERT_EQ(test::run(test::lumbro_program(), o).status, 0);
    o.args = {"http", std::to_string(app.port()), "-n", "drop"};
    auto drop = test::start(test::lumbro_program(), o);
    // Both tunnels must be up before the file changes, or the reload would have no tunnel to
    // close.
    ASSERT_TRUE(keep->wait_for_output("Forwarding ")) << keep->out();
    ASSERT_TRUE(drop->wait_for_output("Forwarding ")) << drop->out();
    EXPECT_EQ(curl(relay_url + "/drop/").http, 200u);

    // lmb_drop leaves the file: its tunnel closes, the other keeps serving, the relay runs on.
    test::write_file(tokens, "lmb_keep\n");
    ASSERT_EQ(::kill(relay->pid(), SIGHUP), 0);
    // Three tokens: the two that start_relay passes with --token, and lmb_keep, the one left in
    // the file.
    EXPECT_TRUE(relay->wait_for_output("tokens reloaded: 3 tokens loaded")) << relay->out();
    EXPECT_TRUE(relay->wait_for_output("tunnel drop: its token was removed, closing it")) << relay->out();
    // The client's next attempt is refused with 401, which also shows that the removed token no
    // longer opens a tunnel.
    EXPECT_TRUE(drop->wait_for_output("HTTP 401 Unauthorized")) << drop->out();
    // The answer is 404 and not the 503 that a killed client's name gets: a tunnel closed for its
    // token is not reported as reconnecting.
    EXPECT_EQ(curl(relay_url + "/drop/").http, 404u);
    auto kept = curl(relay_url + "/keep/x");
    EXPECT_EQ(kept.http, 200u);
    EXPECT_EQ(kept.body, "app /x");

    // A file that cannot be read changes nothing.
    std::filesystem::remove(tokens);
    ASSERT_EQ(::kill(relay->pid(), SIGHUP), 0);
    EXPECT_TRUE(relay->wait_for_output("tokens not reloaded: reading " + tokens)) << relay->out();
    // lmb_keep came from the file that is now gone, so this answer shows that the failed reload
    // kept the earlier tokens and their tunnel.
    EXPECT_EQ(curl(relay_url + "/keep/y").http, 200u);
    // Exit status 0 also shows that neither SIGHUP ended the process.
    EXPECT_EQ(relay->stop(), 0) << relay->out();
}

TEST_F(RelayE2E, ClientKilledMidRequestGives502) {
    auto relay = start_relay();
    login(TOKEN);
    // The delay keeps the request open long enough for the client to be killed while the relay
    // waits for its answer.
    HttpServer slow([](const SeenRequest&) { return answer("late", {}, 20s); });
    auto client = start_client(slow.port(), "slow");
    ASSERT_TRUE(client->wait_for_output("Forwarding ")) << client->out();
    // curl blocks the test's own thread until the answer comes, so the kill has to come from a
    // second one.
    std::thread killer([&] {
        // Killing before the request has reached the local server would test a missing tunnel
        // instead of a lost one.
        slow.wait_for_requests(1);
        // Signal 9 cannot be handled, so the client gets no chance to answer or to close the
        // tunnel properly.
        client->stop(9);
    });
    auto started = std::chrono::steady_clock::now();
    auto r = curl(relay_url + "/slow/");
    killer.join();
    EXPECT_EQ(r.http, 502u);
    // The limit lies below the server's 20 s delay and curl's 30 s time-out, so the 502 must come
    // from the relay noticing the lost tunnel.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    // A request made after the loss gets 503, while the one caught in flight got 502.
    EXPECT_EQ(curl(relay_url + "/slow/").http, 503u);
}

// A public request with bytes that are not UTF-8 in its path reaches the local server
// percent-encoded, while twenty others are in flight on the same tunnel; none of them is lost
// and the tunnel stays up.
TEST_F(RelayE2E, OneHostileRequestLeavesTheTunnelAndItsRequestsAlone) {
    auto relay = start_relay();
    login(TOKEN);
    HttpServer local([](const SeenRequest& r) {
        // The delay holds these requests in flight while the odd one passes through the same
        // tunnel.
        if (r.target.starts_with("/wait/")) return answer("done " + r.target, {}, 1500ms);
        return answer("seen " + r.target);
    });
    auto client = start_client(local.port(), "utf");
    ASSERT_TRUE(client->wait_for_output("Forwarding ")) << client->out();

    constexpr int N = 20;
    // Sized before the threads start, so each writes to an element of its own and no lock is
    // needed; growing the vector later would move the elements under them.
    std::vector<Curl> waiting(N);
    std::vector<std::thread> visitors;
    for (int i = 0; i < N; ++i)
        visitors.emplace_back([&, i] { waiting[i] = curl(relay_url + "/utf/wait/" + std::to_string(i)); });
    // Once all 20 have reached the local server, the next request is certain to share the tunnel
    // with them.
    ASSERT_TRUE(local.wait_for_requests(N));

    // Written by hand so that the two raw bytes reach the relay exactly as they are.
    auto bad = raw_exchange(relay_port, "GET /utf/\x80\xFF HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 200 ")) << bad;
    // Each raw byte becomes one escape: 0x80 is %80 and 0xFF is %FF.
    EXPECT_TRUE(bad.ends_with("seen /%80%FF")) << bad;

    for (auto& t : visitors) t.join();
    for (int i = 0; i < N; ++i) {
        EXPECT_EQ(waiting[i].http, 200u) << i;
        EXPECT_EQ(waiting[i].body, "done /wait/" + std::to_string(i));
    }
    EXPECT_EQ(curl(relay_url + "/utf/after").body, "seen /after");
    // The client prints this line again whenever it reconnects, so a count of one means that the
    // tunnel never dropped.
    EXPECT_EQ(occurrences(client->out(), "Forwarding "), 1u) << client->out();
    // The access log shows the path escaped, never the raw bytes.
    EXPECT_TRUE(relay->wait_for_output("lumbro::relay: GET /utf/%80%FF 200")) << relay->out();
    EXPECT_EQ(relay->out().find("\x80\xFF"), std::string::npos);
}

// Visitors who give up free their place at once: with two requests allowed in flight, four
// visitors who leave a never-answered request do not keep the next one out.
TEST_F(RelayE2E, VisitorsWhoLeaveFreeTheirSlots) {
    auto relay = start_relay(0, {"--max-in-flight", "2"});
    login(TOKEN);
    HttpServer local([](const SeenRequest& r) {
        // Far longer than any visitor here waits, so a place can only become free because its
        // visitor left.
        if (r.target == "/never") return answer("too late", {}, 60s);
        return answer("served " + r.target);
    });
    auto client = start_client(local.port(), "slots");
    ASSERT_TRUE(client->wait_for_output("Forwarding ")) << client->out();
    // The index starts at 1 because it is also the number of 499 lines expected so far. Waiting
    // for line i before the next visitor makes sure the relay has noticed the departure. Were
    // places kept, two visitors would fill the limit and the third would be refused at once
    // instead of timing out.
    for (std::size_t i = 1; i <= 4; ++i) {
        auto gave_up = curl(relay_url + "/slots/never", {"--max-time", "0.5"});
        EXPECT_EQ(gave_up.status, 28) << "curl's time-out, visitor " << i << ": HTTP " << gave_up.http;
        // The relay logs a request whose visitor left with 499.
        EXPECT_TRUE(wait_for_occurrences(*relay, "GET /slots/never 499", i)) << relay->out();
    }
    auto r = curl(relay_url + "/slots/now");
    EXPECT_EQ(r.http, 200u) << r.body;
    EXPECT_EQ(r.body, "served /now");
}

// A tunnel peer that breaks the message rules is closed with the matching code, and the relay
// says why.
TEST_F(RelayE2E, TunnelBreakingTheMessageRulesIsClosedWithItsCode) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    // The low limit lets a 5000-byte message break the size rule. Those bytes are plain spaces,
    // valid UTF-8, while the second message is short and holds 0xFF, a byte that UTF-8 never uses,
    // so each case breaks the one rule it names.
    auto relay = start_relay(0, {"--max-message", "4096"});
    struct Case {
        const char* name;
        std::string message;
        websocket::close_code code;
        std::string logged;
    } cases[] = {
        {"too-big", std::string(5000, ' '), websocket::close_code::too_big,
         "tunnel too-big closed with code 1009: a message larger than 4096 bytes"},
        {"not-utf8", "{\"type\":\"ping\",\"x\":\"\xff\"}", websocket::close_code::bad_payload,
         "tunnel not-utf8 closed with code 1007: a text message that is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        asio::io_context ioc;
        websocket::stream<asio::ip::tcp::socket> ws(ioc);
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay_port});
        // The test speaks to the relay directly, without the client and its stored login, so it
        // must add the token to the handshake request itself.
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set("authorization", "Bearer " + TOKEN); }));
        ws.handshake("127.0.0.1", std::string("/api/tunnel?name=") + c.name);
        boost::beast::flat_buffer buffer;
        // Waiting for the relay's first message ensures that the tunnel is set up before the bad
        // one is sent.
        ws.read(buffer);  // ready
        // The UTF-8 rule holds for text messages only; a binary one could carry 0xFF freely.
        ws.text(true);
        ws.write(asio::buffer(c.message));
        boost::system::error_code ec;
        // Other messages may come before the close, so they are read and dropped. Beast reports
        // the peer's close as error::closed, and only then does reason() hold its code.
        while (!ec) {
            buffer.consume(buffer.size());
            ws.read(buffer, ec);
        }
        EXPECT_EQ(ec, websocket::error::closed) << c.name << ": " << ec.message();
        EXPECT_EQ(ws.reason().code, static_cast<std::uint16_t>(c.code)) << c.name;
        EXPECT_TRUE(relay->wait_for_output(c.logged)) << relay->out();
    }
}

// While a tunnel's client reconnects, its visitors learn so (503 with Retry-After) instead of
// "no tunnel"; names that never had a tunnel stay 404.
TEST_F(RelayE2E, VisitorsOfAReconnectingTunnelGet503) {
    auto relay = start_relay();
    login(TOKEN);
    HttpServer local([](const SeenRequest& r) { return answer("here " + r.target); });
    auto client = start_client(local.port(), "comeback");
    ASSERT_TRUE(client->wait_for_output("Forwarding ")) << client->out();
    EXPECT_EQ(curl(relay_url + "/comeback/a").body, "here /a");

    // A kill leaves the client no time to end the tunnel on purpose, so the relay sees a lost
    // connection that may come back.
    client->stop(9);
    // Until the relay has noticed the loss, a request could still be sent into the dead tunnel and
    // get a different answer.
    ASSERT_TRUE(relay->wait_for_output("tunnel comeback closed")) << relay->out();
    // "-i" puts the response headers in front of the page, so both can be searched in the `body`
    // field.
    auto waiting = curl(relay_url + "/comeback/b", {"-i"});
    EXPECT_EQ(waiting.http, 503u);
    EXPECT_NE(waiting.body.find("Retry-After: 5\r\n"), std::string::npos) << waiting.body;
    EXPECT_NE(waiting.body.find("the tunnel `comeback` is reconnecting"), std::string::npos) << waiting.body;
    EXPECT_EQ(curl(relay_url + "/never-was/").http, 404u);

    // A new process takes the name over with the same token, and visitors are served again under
    // the same URL.
    auto again = start_client(local.port(), "comeback");
    ASSERT_TRUE(again->wait_for_output("Forwarding ")) << again->out();
    EXPECT_EQ(curl(relay_url + "/comeback/c").body, "here /c");
}

TEST_F(RelayE2E, UsageErrorsExitWith2) {
    // Covers an unknown option, a bad value, a missing value and a stray word. Help and version
    // must exit with 0 although no token is given.
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--bogus"}, 2},        {{"--max-body", "lots"}, 2}, {{"--listen"}, 2},
        {{"extra-word"}, 2},     {{"--help"}, 0},             {{"--version"}, 0},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.args = c.args;
        o.env = env();
        auto r = test::run(LUMBRO_RELAY_BIN, o);
        EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.err;
    }
}

TEST_F(RelayE2E, RelayRestartedUnderLoadTheClientComesBack) {
    auto relay = start_relay();
    login(TOKEN);
    HttpServer local([](const SeenRequest& r) { return answer("ok " + r.target); });
    auto client = start_client(local.port(), "steady");
    ASSERT_TRUE(client->wait_for_output("Forwarding ")) << client->out();
    // Both are shared between the test and the load thread, hence atomic.
    std::atomic<bool> loading{true};
    std::atomic<int> served{0};
    // The load keeps its own copy of the URL: start_relay below rewrites relay_url.
    std::thread load([&, url = relay_url] {
        // Requests that fail while the relay is down are not counted and simply tried again, so
        // `served` grows only while the whole path works.
        while (loading) {
            if (curl(url + "/steady/load").http == 200) ++served;
        }
    });
    while (served < 3) std::this_thread::sleep_for(10ms);
    // The client knows only the old address, so the new relay must listen on the same port. It is
    // copied because start_relay overwrites relay_port.
    auto port = relay_port;
    EXPECT_EQ(relay->stop(15), 0);
    relay = start_relay(port);
    // The client reconnects by itself and announces the same name again.
    auto out_before = client->out();
    auto count = [](const std::string& s) {
        std::size_t n = 0;
        for (auto p = s.find("Forwarding "); p != std::string::npos; p = s.find("Forwarding ", p + 1)) ++n;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // The first Forwarding line is from the original start, so the second one marks the
    // reconnection.
    while (count(client->out()) < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(count(client->out()), 2u) << client->out();
    // Taken after the reconnection, so the old relay's answers do not count: with 7 served by now,
    // the test waits for 10.
    int before = served;
    deadline = std::chrono::steady_clock::now() + 20s;
    while (served < before + 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    loading = false;
    // Joined before the final checks; the thread first finishes the curl it is running, which can
    // take up to that command's time-out.
    load.join();
    // Checked again because the wait above also ends at its deadline.
    EXPECT_GE(served.load(), before + 3);
    EXPECT_EQ(curl(relay_url + "/steady/after").body, "ok /after");
}

TEST_F(RelayE2E, StartsOnlyWithATokenAndStopsOnSignal) {
    RunOptions o;
    // Started by hand because start_relay always passes tokens. env() leaves LUMBRO_RELAY_TOKENS
    // without a value, so none can come from the surrounding shell either.
    o.args = {"--listen", "127.0.0.1:0"};
    o.env = env();
    auto r = test::run(LUMBRO_RELAY_BIN, o);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no access token configured"), std::string::npos) << r.err;

    // The variable takes several tokens separated by commas, here with a space after the comma.
    o.env["LUMBRO_RELAY_TOKENS"] = "lmb_a, lmb_b";
    auto relay = std::make_unique<Child>(LUMBRO_RELAY_BIN, o);
    ASSERT_TRUE(relay->wait_for_output("Listening on http://127.0.0.1:")) << relay->err();
    // Signal 2 is the interrupt sent by Ctrl-C; the restart test above checks the same clean exit
    // for signal 15.
    EXPECT_EQ(relay->stop(2), 0);
}

}  // namespace
}  // namespace lumbro

#endif
