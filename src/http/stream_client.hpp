#pragma once
// A streaming HTTP/1.1 client for the local server, on Beast: the request body goes out as it
// arrives, the answer comes back head first and then its body in pieces, and an upgraded
// connection is handed over raw. Plain TCP only, no proxies, no redirects.
//
// One `StreamClient` is a cheap, copyable handle to a pool of idle keep-alive connections
// (kept up to `max_idle`), which the exchanges of any session may reuse.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "http/client.hpp"

namespace lumbro::http {

// The request head as it goes out, before Host and the body's framing are added.
struct StreamRequest {
    std::string method = "GET";
    // Origin form: starts with "/".
    std::string target = "/";
    // Written in order, as given; must not hold Host or Transfer-Encoding.
    HeaderList headers;
    // No body at all (nothing is framed); otherwise the body is sent with the Content-Length
    // found in `headers`, or chunked when there is none.
    bool has_body = false;
};

// The answer's head.
struct AnswerHead {
    std::uint16_t status = 0;
    // Names as sent, in order, repeated names kept.
    HeaderList headers;
    // No body follows (a HEAD request, 1xx, 204, 304, or a length of 0).
    bool no_body = false;
};

class StreamPool;

// One request on one connection. Body writes and answer reads may run at the same time.
// Failure messages, the same as Client's:
//   "error sending request for url ({href})"  connecting, sending the head, or the answer head
//   "error decoding response body"            the answer body could not be read to its end
class StreamExchange {
public:
    StreamExchange(StreamExchange&&) noexcept;
    StreamExchange& operator=(StreamExchange&&) noexcept;
    ~StreamExchange();

    // Sends body bytes (as one chunk when the body is chunked).
    boost::asio::awaitable<Result<>> write_body(std::string_view bytes);
    // Ends the body (the last chunk when chunked).
    boost::asio::awaitable<Result<>> end_body();
    // The final answer head; interim 1xx answers other than 101 are skipped.
    boost::asio::awaitable<Result<AnswerHead>> read_head();
    // The next piece of the answer body, at most `max` bytes, into `out`; empty at its end.
    boost::asio::awaitable<Result<>> read_body(std::string& out, std::size_t max);
    // The same, appended to what `out` holds.
    boost::asio::awaitable<Result<>> append_body(std::string& out, std::size_t max);
    // The body bytes that came with the head, at most `max`, into `out`, without waiting for
    // more; empty when none came.
    Result<> take_buffered_body(std::string& out, std::size_t max);
    // The answer has been read to its end.
    bool answer_complete() const;
    // The exchange failed on a kept-alive connection that ended before any byte of an answer
    // came: the server may have closed it as the request went out, and the request may be tried
    // once more on a fresh connection.
    bool may_retry() const;
    // After a 101: the raw connection, and the bytes that came after the head.
    boost::asio::ip::tcp::socket take_upgraded(std::string& leftover);
    // Closes the connection at once; pending operations end with an error.
    void abort();

    // The request's URL, for error texts.
    const std::string& href() const;

    struct State;

private:
    friend class StreamClient;
    explicit StreamExchange(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

class StreamClient {
public:
    explicit StreamClient(std::chrono::seconds max_idle = std::chrono::seconds(90));

    // Connects (or takes an idle connection, unless `reuse` is false) and sends the request
    // head. An unusable method, target or header fails with "builder error".
    boost::asio::awaitable<Result<StreamExchange>> open(const std::string& host, std::uint16_t port,
                                                        const StreamRequest& request, bool reuse = true) const;

private:
    std::shared_ptr<StreamPool> pool_;
};

// Whether the proxy variables libcurl honours (http_proxy, all_proxy, ALL_PROXY, minus
// no_proxy / NO_PROXY) send requests to http://{host} through a proxy.
bool proxy_applies(std::string_view host);

}  // namespace lumbro::http
