/*
 * Runs one accept loop on a background thread and offers a blocking raw client for the same
 * loopback address. The constructor already listens, so clients can connect before start(); they
 * wait in the backlog until the loop accepts them.
 */
#include "support/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

namespace lumbro::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackServer::LoopbackServer() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(asio::awaitable<void> accept_loop) {
    asio::co_spawn(ioc_, std::move(accept_loop), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
}

// May run twice, by an explicit call and from the destructor: the second finds no joinable thread.
void LoopbackServer::stop() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(bytes), ec);
    std::string out;
    char chunk[4096];
    for (;;) {
        // A reset ends the loop as a normal close does, and the bytes read so far are returned.
        auto n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) break;
        out.append(chunk, n);
    }
    return out;
}

}  // namespace lumbro::test
