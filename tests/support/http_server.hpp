#pragma once
// A small HTTP/1.1 server on loopback for tests: records every request exactly as it arrived
// and answers with whatever the test scripts, byte for byte.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumbro::test {

class LoopbackServer;

struct SeenRequest {
    std::string method;
    std::string target;
    // Names as sent (case kept), in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, names compared without case.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

struct Reply {
    unsigned status = 200;
    std::string reason = "OK";
    // Written in order, as given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A Content-Length header is added unless this is false (then the body ends with the
    // connection, unless the status has no body).
    bool content_length = true;
    // Waits this long before answering (other connections are served meanwhile).
    std::chrono::milliseconds delay{0};
    // When set, these bytes are the whole answer and the connection is closed after them.
    std::optional<std::string> raw;
    // Closes the connection without answering.
    bool hang_up = false;
};

class HttpServer {
public:
    using Handler = std::function<Reply(const SeenRequest&)>;

    // The default handler answers 200 with the body "ok".
    explicit HttpServer(Handler handler = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<SeenRequest> requests();
    // Connections accepted so far.
    std::size_t connections();
    // Waits until at least `n` requests have arrived.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    struct State;

private:
    std::unique_ptr<LoopbackServer> loop_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_port();

}  // namespace lumbro::test
