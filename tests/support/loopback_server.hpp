#pragma once
// What the loopback test servers share: an io_context served by a thread of its own and a
// socket listening on 127.0.0.1 at a port the system picks.

#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lumbro::test {

class LoopbackServer {
public:
    // Binds and listens; nothing runs before start().
    LoopbackServer();
    // Stops the thread, then destroys the io_context, and with it every coroutine still suspended
    // on it. The state a server's coroutines share must therefore not own this object: their
    // frames would keep it, and so themselves, alive.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    boost::asio::io_context& context() { return ioc_; }
    boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
    std::uint16_t port() const { return port_; }

    // Spawns the accept loop and serves it on the thread.
    void start(boost::asio::awaitable<void> accept_loop);
    // Stops serving and joins the thread; suspended coroutines stay until the object goes.
    void stop();

private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Writes raw bytes to a loopback port and reads whatever comes back until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes);

}  // namespace lumbro::test
