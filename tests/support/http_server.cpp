/*
 * Serves scripted HTTP answers to tests from coroutines on the LoopbackServer's single thread.
 * accept_loop starts one serve coroutine per connection, which parses a request, asks the handler
 * for a Reply, records the request and then writes the answer. The shared State carries the
 * requests and the connection count from that thread to the test's thread, under its mutex. The
 * handler is stored before the loop starts, because serve reads it without the lock.
 */
#include "support/http_server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/text.hpp"
#include "support/loopback_server.hpp"

namespace lumbro::test {
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::optional<std::string> SeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (ascii_iequals(n, name)) return v;
    return std::nullopt;
}

// Shows the repeats that header() hides: with "Accept: a" and "accept: b", header("ACCEPT") gives
// "a" and count("ACCEPT") gives 2.
std::size_t SeenRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [h, v] : headers) n += ascii_iequals(h, name) ? 1 : 0;
    return n;
}

// Shared by the coroutines; the io_context lives apart, in the LoopbackServer.
struct HttpServer::State {
    Handler handler;
    // Guards requests and connections, which the server's thread writes while the test's thread
    // reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SeenRequest> requests;
    std::size_t connections = 0;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<HttpServer::State> state, tcp::socket socket) {
    // Lives across requests: a read may already take in the start of the next request, which the
    // next round must find here.
    beast::flat_buffer buffer;
    for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        // These limits, 1 MiB of header and 1 GiB of body, replace Beast's much smaller defaults;
        // a request beyond them fails the read and closes the connection.
        parser.header_limit(1 << 20);
        parser.body_limit(std::uint64_t(1) << 30);
        auto [ec, n] = co_await beast::http::async_read(socket, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto& msg = parser.get();
        SeenRequest seen;
        seen.method = std::string(msg.method_string());
        seen.target = std::string(msg.target());
        for (const auto& field : msg) seen.headers.emplace_back(field.name_string(), field.value());
        seen.body = msg.body();
        // Runs on the server's thread without the lock, so a handler may call requests(), which
        // does not hold the current request yet. A handler that blocks stalls every connection;
        // Reply::delay does not.
        Reply reply = state->handler ? state->handler(seen) : Reply{.body = "ok"};
        {
            std::lock_guard lock(state->mutex);
            // Recorded before the delay and the answer, so a client that has its answer finds its
            // request in requests().
            state->requests.push_back(seen);
        }
        state->changed.notify_all();

        if (reply.delay.count() > 0) {
            asio::steady_timer timer(socket.get_executor(), reply.delay);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        // Tested after the delay, so the two combine: wait, then close.
        if (reply.hang_up) co_return;
        // The head, then the body as it is (large bodies are not copied).
        std::string head;
        // A view into reply, which lives in this coroutine's frame until the write is done; it
        // stays empty for raw answers and HEAD.
        std::string_view body;
        if (reply.raw) {
            head = *reply.raw;
        } else {
            head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
            for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
            if (reply.content_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            head += "\r\n";
            if (seen.method != "HEAD") body = reply.body;
        }
        std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body.data(), body.size())};
        auto [wec, wn] = co_await asio::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
        // A body without a length ends with the connection; a 204 or 304 answer has none, and
        // closing after it would race the client's next request on the connection.
        const bool ends_with_close = !reply.content_length && reply.status != 204 && reply.status != 304;
        if (wec || reply.raw || ends_with_close || !msg.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<HttpServer::State> state) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        {
            std::lock_guard lock(state->mutex);
            ++state->connections;
        }
        asio::co_spawn(acceptor.get_executor(), serve(state, std::move(socket)), asio::detached);
    }
}

}  // namespace

HttpServer::HttpServer(Handler handler)
    : loop_(std::make_unique<LoopbackServer>()), state_(std::make_shared<State>()), port_(loop_->port()) {
    state_->handler = std::move(handler);
    loop_->start(accept_loop(loop_->acceptor(), state_));
}

// The loop goes first: its io_context takes the suspended coroutines, and their hold on the
// state, with it.
HttpServer::~HttpServer() { loop_.reset(); }

std::vector<SeenRequest> HttpServer::requests() {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t HttpServer::connections() {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before waiting, so requests that came earlier count: n is the total
    // since the start, not the number of new ones.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// Port 0 lets the system choose a free port, which local_endpoint() then tells; the acceptor
// closes on return.
std::uint16_t unused_port() {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

}  // namespace lumbro::test
