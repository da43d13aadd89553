#pragma once
// A relay stand-in on loopback for tests: a WebSocket server that records every upgrade request
// and every message the client sends (up to 64 MiB each), and sends whatever the test tells it
// to.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumbro::test {

class LoopbackServer;

struct Upgrade {
    std::string target;
    // Names in lower case, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::steady_clock::time_point at;
    std::optional<std::string> header(std::string_view name) const;
};

// How the relay treats one connection, chosen when its upgrade arrives.
struct ConnectionPlan {
    // Answer the upgrade with this status and body instead of accepting it.
    std::optional<unsigned> reject_status;
    std::string reject_body;
    // Text messages sent right after the upgrade.
    std::vector<std::string> greeting;
    // After the greeting: close the connection (Close frame), or just drop it.
    bool close_after_greeting = false;
    bool drop_after_greeting = false;
    // Never read from the connection (so pings get no answer): a relay that has died
    // without closing.
    bool silent = false;
};

// What the client sent on a connection.
struct Received {
    enum class Kind { text, binary, ping, pong, close, ended };
    Kind kind;
    // The message, the control frame's payload, for a close "{code} {reason}", for an end the
    // read's error.
    std::string payload;
    std::chrono::steady_clock::time_point at;
};

// One accepted connection; it must not outlive its ScriptedRelay.
class RelayConnection {
public:
    struct State;
    explicit RelayConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void send_text(std::string text);
    void send_binary(std::string data);
    void send_ping(std::string payload);
    // A Close frame; the client's answer ends the connection.
    void close();
    // Closes the TCP connection without a Close frame.
    void drop();
    // Aborts the TCP connection: the client's next read fails with "connection reset".
    void reset();

    // The next thing the client sent (in order), waiting for it.
    std::optional<Received> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next text message, skipping control frames.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until the client's side has ended (close or end of stream).
    bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    std::shared_ptr<State> state_;
};

class ScriptedRelay {
public:
    using Planner = std::function<ConnectionPlan(std::size_t index, const Upgrade& upgrade)>;
    // Without a planner every upgrade is accepted and nothing is sent.
    explicit ScriptedRelay(Planner planner = {});
    ~ScriptedRelay();
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    std::uint16_t port() const { return port_; }
    // "ws://127.0.0.1:{port}".
    std::string url() const;

    // Upgrade requests received so far (rejected ones included).
    std::vector<Upgrade> upgrades();
    bool wait_for_upgrades(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The index-th accepted connection, waiting for it.
    std::optional<RelayConnection> connection(std::size_t index,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

    struct State;

private:
    std::unique_ptr<LoopbackServer> loop_;
    std::shared_ptr<State> state_;
    std::uint16_t port_ = 0;
};

}  // namespace lumbro::test
