#pragma once
// Private to src/http: waits until a socket that libcurl owns is ready, on the client's strand,
// one implementation per platform (socket_watch_posix.cpp, socket_watch_windows.cpp). The
// socket is only borrowed: a watch never reads, writes or closes it. Beside it, the one
// question the Beast path asks of a socket's state.

#include <functional>
#include <memory>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace lumbro::http {

class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
public:
    // Told what is ready, as CURL_CSELECT_IN, CURL_CSELECT_OUT and CURL_CSELECT_ERR bits.
    using Ready = std::function<void(int select)>;
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    // A watch of the socket, or nullptr when the socket cannot be watched.
    static std::shared_ptr<SocketWatch> create(const Strand& strand, curl_socket_t socket,
                                               Ready ready);

    // What libcurl waits for now (CURL_POLL_IN, CURL_POLL_OUT or both). `ready` is called on
    // the strand each time the socket is so, as poll(2) would say, until `want` changes.
    void want(int what);
    // libcurl is done with the socket (it is still open): no call of `ready` after this.
    void stop();
    // The client goes away and the socket may be closed already: as stop, without touching it.
    void forget();

    ~SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    struct State;

private:
    explicit SocketWatch(std::unique_ptr<State> state);
    void arm();
    std::unique_ptr<State> state_;
};

// Whether a socket has nothing to read at this moment, not even its end, and no error: asked
// without waiting and without changing the socket's mode (an idle kept-alive connection before
// it is used again).
bool nothing_to_read(curl_socket_t socket);

}  // namespace lumbro::http
