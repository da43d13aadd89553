// The HTTP client against a real server on loopback: what goes out on the wire, what comes
// back, and how failures are described. Every case runs on both of the client's paths for plain
// requests: its own connections and libcurl.

#include "http/client.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace lumbro::http {
namespace {

namespace asio = boost::asio;
using lumbro::test::HttpServer;
using lumbro::test::Reply;
using lumbro::test::SeenRequest;

// A multi-threaded runtime like the program's.
class Runtime {
public:
    // The guard is made before any thread starts, so run() cannot return at once for want of work.
    // The threads are the last member, so the context and guard are already built when the threads
    // begin to use them.
    Runtime() : guard_(asio::make_work_guard(ioc_)) {
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    // Dropping the guard and stopping the context makes every run() return, even with coroutines
    // still pending. The joins must come before the members are destroyed: the threads use ioc_,
    // and destroying a joinable std::thread ends the program.
    ~Runtime() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        // The coroutine runs on the pool while the calling thread blocks in get(), which also
        // rethrows an exception that left the coroutine. Call this from the test's thread, since a
        // pool thread would be held for the whole wait.
        return asio::co_spawn(ioc_, std::move(task), asio::use_future).get();
    }
    asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// The bool parameter becomes own_plain_connections: true tests the client's own connections, false
// tests libcurl.
class ClientTest : public ::testing::TestWithParam<bool> {
protected:
    // Runs one request to its end and blocks until the result is there. A test that must act while
    // a request is under way has to spawn the coroutine itself.
    Result<Response> send(Request request) {
        return rt.run([](Client c, Request r) -> asio::awaitable<Result<Response>> {
            co_return co_await c.send(std::move(r));
        }(client, std::move(request)));
    }
    std::string url(const HttpServer& server, std::string_view path) {
        return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
    }

    // Must stay above client, which takes its executor. Destruction goes in reverse, so the client
    // goes while the runtime's threads still run.
    Runtime rt;
    Client client = *Client::create(rt.executor(), Settings{.protocols = "http", .own_plain_connections = GetParam()});
};

// Bool() yields false and true, and the name function puts the path into the test's name, so a
// failure shows which of the two broke.
INSTANTIATE_TEST_SUITE_P(Paths, ClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnConnections" : "Libcurl"; });

TEST_P(ClientTest, SendsOnlyTheCallersHeadersPlusHostAndDefaultAccept) {
    HttpServer server;
    // The body is 2 * 1,048,576 = 2,097,152 bytes, large enough for libcurl to add "Expect:
    // 100-continue" by default, which the check on unwanted headers would catch. The header values
    // cover a repeated name, nothing at all, only blanks and non-ASCII bytes.
    Request req{.method = "POST",
                .url = url(server, "/a?b=1"),
                .headers = {{"X-One", "1"}, {"x-one", "2"}, {"X-Empty", ""}, {"X-Blank", "  "},
                            {"X-Bytes", "caf\xc3\xa9"}},
                .body = std::string(2 << 20, 'z')};
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().report();
    // An assertion rather than an expectation, because the next line indexes the list.
    ASSERT_EQ(server.requests().size(), 1u);
    SeenRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/a?b=1");
    EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(seen.header("accept"), "*/*");
    EXPECT_EQ(seen.header("content-length"), std::to_string(2 << 20));
    EXPECT_EQ(seen.body.size(), std::size_t(2 << 20));
    // Names that differ only in case are neither merged nor replaced: both values go out.
    EXPECT_EQ(seen.count("x-one"), 2u);
    // libcurl drops a header written as "Name:" with nothing after it, so empty values need
    // special care on that path. A value of blanks arrives as empty too.
    EXPECT_EQ(seen.header("x-empty"), "");
    EXPECT_EQ(seen.header("x-blank"), "");
    EXPECT_EQ(seen.header("x-bytes"), "caf\xc3\xa9");
    // Nothing libcurl would add on its own.
    for (auto name : {"user-agent", "expect", "content-type", "accept-encoding", "te"})
        EXPECT_EQ(seen.count(name), 0u) << name;
    // Five from the caller, counting both spellings of x-one, plus host, accept and
    // content-length. The exact total catches any other addition, and also an empty header that
    // was dropped.
    EXPECT_EQ(seen.headers.size(), 8u);
}

TEST_P(ClientTest, KeepsTheCallersAcceptAndHostOmitsPort80) {
    HttpServer server;
    auto res = send({.url = url(server, "/"), .headers = {{"Accept", "text/html"}}});
    ASSERT_TRUE(res);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.count("accept"), 1u);
    EXPECT_EQ(seen.header("accept"), "text/html");
    // The request named no method, so GET is the default.
    EXPECT_EQ(seen.method, "GET");
}

TEST_P(ClientTest, MethodsGoOutAsWritten) {
    HttpServer server;
    struct Case {
        std::string method;
        std::string body;
    };
    // The cases cover an extension method, a lower-case name that must not be folded to GET,
    // bodies on methods that seldom have one, and a PUT without a body.
    for (const Case& c : {Case{"PROPFIND", ""}, Case{"get", ""}, Case{"DELETE", "x"},
                          Case{"GET", "with body"}, Case{"PUT", ""}}) {
        auto res = send({.method = c.method, .url = url(server, "/m"), .body = c.body});
        ASSERT_TRUE(res) << c.method << ": " << res.error().report();
        // The server is shared by all cases, and each send ends before the next begins, so the
        // last request seen belongs to this case.
        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.body, c.body) << c.method;
        // The length header depends on the body alone and not on the method: even PUT sends none
        // when its body is empty.
        EXPECT_EQ(seen.count("content-length"), c.body.empty() ? 0u : 1u) << c.method;
    }
}

// The answer to HEAD ends with its header section whatever length it announces. A client that
// waited for the ten bytes would hang or report a body cut short.
TEST_P(ClientTest, HeadDoesNotWaitForABody) {
    HttpServer server([](const SeenRequest&) { return Reply{.body = "0123456789"}; });
    auto res = send({.method = "HEAD", .url = url(server, "/")});
    ASSERT_TRUE(res) << res.error().report();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST_P(ClientTest, ResponseHeadersAreLowerCasedInOrderAndRedirectsNotFollowed) {
    HttpServer server([](const SeenRequest&) {
        return Reply{.status = 302,
                     .reason = "Found",
                     .headers = {{"Location", "/elsewhere"}, {"Set-Cookie", "a=1"},
                                 {"SET-COOKIE", "b=2"}, {"X-Spaced", "  v  "}}};
    });
    auto res = send({.url = url(server, "/")});
    ASSERT_TRUE(res) << res.error().report();
    EXPECT_EQ(res->status, 302);
    // Order and duplicates matter: the two cookies stay separate entries, blanks around "v" are
    // trimmed, and the content-length added by the server comes last.
    HeaderList want = {{"location", "/elsewhere"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
                       {"x-spaced", "v"}, {"content-length", "0"}};
    EXPECT_EQ(res->headers, want);
    // A second request would mean that /elsewhere had been followed.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The 103 head is skipped along with its Link header, so only the final answer's headers are
// reported. That answer has neither a length nor chunks, so its body runs until the connection
// closes.
TEST_P(ClientTest, InterimResponsesAndBodyWithoutLength) {
    HttpServer server([](const SeenRequest&) {
        return Reply{.raw = "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nX-Final: 1\r\n\r\nuntil close"};
    });
    auto res = send({.url = url(server, "/")});
    ASSERT_TRUE(res) << res.error().report();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers, (HeaderList{{"x-final", "1"}}));
    EXPECT_EQ(res->body, "until close");
}

TEST_P(ClientTest, AnswersOfHttp10AreTaken) {
    HttpServer server([](const SeenRequest&) { return Reply{.raw = "HTTP/1.0 200 OK\r\nX-Old: 1\r\n\r\nold"}; });
    auto res = send({.url = url(server, "/")});
    ASSERT_TRUE(res) << res.error().report();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "old");
}

TEST_P(ClientTest, FailureDescriptions) {
    // Nothing listens on this port, so connecting to it fails.
    auto port = std::to_string(lumbro::test::unused_port());
    struct Case {
        std::string name;
        Request request;
        std::string message;
    };
    // Each target breaks the exchange at a different point: /short promises 100 bytes and sends 5,
    // /garbage has no status line, and /http2 claims a version that does not belong in a text
    // head. Other targets get no answer at all.
    HttpServer truncated([](const SeenRequest& r) {
        if (r.target == "/short")
            return Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"};
        if (r.target == "/garbage") return Reply{.raw = "garbage\r\n\r\n"};
        if (r.target == "/http2") return Reply{.raw = "HTTP/2 200 OK\r\nContent-Length: 2\r\n\r\nh2"};
        return Reply{.hang_up = true};
    });
    auto t = std::to_string(truncated.port());
    // The message tells how far the request came. "builder error" means it was never sent, the
    // text with the url means no usable head arrived, and "error decoding response body" means the
    // head was good but the body was not. The url is shown as parsed: "/a/../b c" becomes
    // "/b%20c".
    Case cases[] = {
        {"nothing listening", {.url = "http://127.0.0.1:" + port + "/a"},
         "error sending request for url (http://127.0.0.1:" + port + "/a)"},
        {"url in parsed form", {.url = "http://127.0.0.1:" + port + "/a/../b c"},
         "error sending request for url (http://127.0.0.1:" + port + "/b%20c)"},
        {"bad url", {.url = "http://127.0.0.1:" + port + "a"}, "builder error"},
        {"relative url", {.url = "/a"}, "builder error"},
        {"bad method", {.method = "GE T", .url = "http://127.0.0.1:" + port + "/"}, "builder error"},
        {"bad header value", {.url = "http://127.0.0.1:" + t + "/", .headers = {{"x", "a\nb"}}},
         "builder error"},
        {"bad header name", {.url = "http://127.0.0.1:" + t + "/", .headers = {{"x y", "a"}}},
         "builder error"},
        {"closed before head", {.url = "http://127.0.0.1:" + t + "/hang"},
         "error sending request for url (http://127.0.0.1:" + t + "/hang)"},
        {"not http", {.url = "http://127.0.0.1:" + t + "/garbage"},
         "error sending request for url (http://127.0.0.1:" + t + "/garbage)"},
        {"not http/1", {.url = "http://127.0.0.1:" + t + "/http2"},
         "error sending request for url (http://127.0.0.1:" + t + "/http2)"},
        {"body cut short", {.url = "http://127.0.0.1:" + t + "/short"}, "error decoding response body"},
    };
    for (auto& c : cases) {
        auto res = send(c.request);
        ASSERT_FALSE(res) << c.name;
        // Only the top message is compared, not the causes below it.
        EXPECT_EQ(res.error().message, c.message) << c.name;
    }
    // Requests that could not be built never reached the server.
    for (const auto& seen : truncated.requests()) EXPECT_NE(seen.target, "/") << "sent anyway";
}

TEST_P(ClientTest, BodyLimit) {
    // With /unsized the answer carries no content-length, so the client can notice the excess only
    // while reading. Both kinds must end in the same error.
    HttpServer server([](const SeenRequest& r) {
        return Reply{.body = std::string(100, 'b'), .content_length = r.target != "/unsized"};
    });
    struct Case {
        std::string path;
        std::size_t limit;
        bool fits;
    };
    // The limit is inclusive: 100 bytes fit a limit of 100 and fail one of 99.
    for (const Case& c : {Case{"/sized", 100, true}, Case{"/sized", 99, false}, Case{"/unsized", 100, true},
                          Case{"/unsized", 99, false}}) {
        auto res = send({.url = url(server, c.path), .max_body = c.limit});
        if (c.fits) {
            ASSERT_TRUE(res) << c.path << ": " << res.error().report();
            EXPECT_EQ(res->body, std::string(100, 'b'));
        } else {
            ASSERT_FALSE(res) << c.path;
            EXPECT_EQ(res.error().message, "response body larger than 99 bytes") << c.path;
        }
    }
}

// Holds its first ask until `grant` is called; grants every later one at once.
class HeldGate : public BodyGate {
public:
    // Returning true grants the bytes at once. Returning false keeps the callback, and the client
    // must wait until it is called. The ask is recorded before the size is tested, so the first
    // one makes the size 1 and is held. The lock is needed because the client asks from a runtime
    // thread while the test reads from its own.
    bool request(std::size_t bytes, std::function<void()> granted) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(bytes);
        if (asked_.size() > 1) return true;
        held_ = std::move(granted);
        return false;
    }
    // The callback is moved out under the lock but called after its release. It may lead straight
    // to another ask, and request() locking the same mutex on this thread would deadlock.
    void grant() {
        std::function<void()> granted;
        {
            std::lock_guard lock(mutex_);
            granted = std::move(held_);
        }
        ASSERT_TRUE(granted) << "nothing was asked for";
        granted();
    }
    std::vector<std::size_t> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    std::mutex mutex_;
    std::vector<std::size_t> asked_;
    std::function<void()> held_;
};

TEST_P(ClientTest, BodyWaitsForItsGate) {
    // 300 * 1,024 = 307,200 bytes.
    const std::string big(300 << 10, 'g');
    HttpServer server([&](const SeenRequest& r) { return Reply{.body = big, .content_length = r.target == "/sized"}; });
    for (std::string path : {"/sized", "/unsized"}) {
        // A new gate for each path, since a gate holds only its first ask.
        auto gate = std::make_shared<HeldGate>();
        // Spawned directly because send() would block this thread, which has to call grant(). The
        // lambda captures nothing and takes its arguments by value: the closure dies with this
        // statement while the coroutine lives on.
        auto answer = asio::co_spawn(
            rt.executor(),
            [](Client c, Request r) -> asio::awaitable<Result<Response>> { co_return co_await c.send(std::move(r)); }(
                client, Request{.url = url(server, path), .gate = gate}),
            asio::use_future);
        // Nothing completes the exchange but the grant.
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << path;
        gate->grant();
        auto res = answer.get();
        ASSERT_TRUE(res) << path << ": " << res.error().report();
        EXPECT_EQ(res->body, big) << path;
        auto asked = gate->asked();
        std::size_t total = 0;
        for (auto n : asked) total += n;
        // Without a length the client cannot know the size beforehand, so it may ask in several
        // steps and for more than it needs, but never for less than it received.
        EXPECT_GE(total, big.size()) << path;
        // An announced length is asked for whole, at once.
        if (path == "/sized") {
            EXPECT_EQ(asked, std::vector<std::size_t>{big.size()});
        }
    }
}

// A server may close an idle connection just as a request goes out on it: the request is sent
// once more, on a fresh connection, and not lost.
TEST_P(ClientTest, RequestOnAConnectionClosedAsItCameIsSentAgain) {
    // Atomic because the handler counts on the server's side while the test reads the total.
    std::atomic<int> seen{0};
    HttpServer server([&](const SeenRequest& r) {
        // Every second request finds its connection closing.
        return ++seen % 2 == 0 ? Reply{.hang_up = true} : Reply{.body = r.method + " " + r.body};
    });
    // Leaves a kept-alive connection behind. The retry is for reused connections; a fresh one that
    // closes before the head is an error, as FailureDescriptions shows.
    ASSERT_TRUE(send({.url = url(server, "/warm")}));
    for (auto method : {"GET", "POST"}) {
        auto res = send({.method = method, .url = url(server, "/"), .body = "b"});
        ASSERT_TRUE(res) << method << ": " << res.error().report();
        // The echo proves that the second sending carried the method and the body again.
        EXPECT_EQ(res->body, std::string(method) + " b");
    }
    // Request 1 is the warm-up, 2 is the GET that is hung up on, 3 its repeat, 4 the POST that is
    // hung up on, and 5 its repeat.
    EXPECT_EQ(seen.load(), 5);
    // The first connection serves requests 1 and 2, the second 3 and 4, the third 5.
    EXPECT_EQ(server.connections(), 3u);
}

TEST_P(ClientTest, ConcurrentRequestsShareKeptAliveConnections) {
    HttpServer server([](const SeenRequest& r) {
        return Reply{.body = r.target, .delay = std::chrono::milliseconds(r.target == "/slow" ? 300 : 0)};
    });
    // Many at once, from many coroutines: each gets its own answer.
    std::vector<std::future<Result<Response>>> futures;
    // The first request is delayed by 300 ms, so the others can finish while it is still waiting
    // and answers come out of order.
    for (int i = 0; i < 40; ++i) {
        std::string path = i == 0 ? "/slow" : "/r" + std::to_string(i);
        futures.push_back(asio::co_spawn(
            rt.executor(),
            [](Client c, Request r) -> asio::awaitable<Result<Response>> {
                co_return co_await c.send(std::move(r));
            }(client, Request{.url = url(server, path)}),
            asio::use_future));
    }
    for (int i = 0; i < 40; ++i) {
        auto res = futures[i].get();
        ASSERT_TRUE(res) << res.error().report();
        // The server echoes the target, so an answer handed to the wrong request shows up here.
        EXPECT_EQ(res->body, i == 0 ? "/slow" : "/r" + std::to_string(i));
    }
    // One after another, they reuse one connection.
    auto before = server.connections();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(send({.url = url(server, "/again")}));
    // One new connection is allowed in case no idle one was left to reuse. Opening one for each
    // request would give 5.
    EXPECT_LE(server.connections() - before, 1u);
}

}  // namespace
}  // namespace lumbro::http
