// The streaming client against a real HTTP server on loopback.

#include "http/stream_client.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/http_server.hpp"

namespace lumbro::http {
namespace {

namespace asio = boost::asio;
using lumbro::test::HttpServer;

// A body that exactly fills the pieces it is read in ends with its last piece, on a connection
// the server keeps open: the client must see the end rather than wait for more bytes.
TEST(StreamClient, BodyFillingItsLastPieceExactlyEnds) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{3 * 65536}}) {
        HttpServer server([size](const test::SeenRequest&) {
            test::Reply r;
            r.body = std::string(size, 'x');
            return r;
        });
        asio::io_context io;
        auto done = asio::co_spawn(
            io,
            [&]() -> asio::awaitable<std::string> {
                StreamClient client;
                // Named, not temporaries: GCC 12 destroys temporaries of a co_await expression twice.
                std::string host = "127.0.0.1";
                StreamRequest request;
                auto exchange = co_await client.open(std::move(host), server.port(), std::move(request));
                if (!exchange) co_return "open: " + exchange.error().message;
                auto head = co_await exchange->read_head();
                if (!head) co_return "head: " + head.error().message;
                std::string body, piece;
                while (!exchange->answer_complete()) {
                    // Pieces of the size the body is a multiple of.
                    const std::size_t room = std::min<std::size_t>(size, 65536);
                    auto read = co_await exchange->read_body(piece, room);
                    if (!read) co_return "body: " + read.error().message;
                    if (piece.empty() && !exchange->answer_complete()) co_return "empty piece before the end";
                    body += piece;
                }
                co_return body.size() == size ? std::string("ok") : "got " + std::to_string(body.size());
            },
            asio::use_future);
        io.run_for(std::chrono::seconds(10));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << size << " bytes: the client waited for bytes after the body's end";
        EXPECT_EQ(done.get(), "ok") << size;
    }
}

}  // namespace
}  // namespace lumbro::http
