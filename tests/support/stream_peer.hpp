#pragma once
// The relay's side of streams for tests: stream messages sent over a scripted relay's
// connection and the client's messages read back decoded.

#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "proto/frame.hpp"
#include "proto/stream_message.hpp"
#include "support/scripted_relay.hpp"

namespace lumbro::test {

// A `ready` frame's text that offers streams up to `version`.
std::string ready_offering_streams(std::string tunnel_id, std::string public_url, int version);

// One stream message from the client; a DATA message's bytes point into `raw`.
struct GotStream {
    std::shared_ptr<const std::string> raw;
    proto::StreamMessage message;
    std::chrono::steady_clock::time_point at;

    bool is_head() const { return std::holds_alternative<proto::StreamMessage::Head>(message.kind); }
    bool is_data() const { return std::holds_alternative<proto::StreamMessage::Data>(message.kind); }
    bool is_credit() const { return std::holds_alternative<proto::StreamMessage::Credit>(message.kind); }
    bool is_reset() const { return std::holds_alternative<proto::StreamMessage::Reset>(message.kind); }
    bool ends() const { return message.flags & proto::stream_flags::END; }
    const proto::StreamMessage::Head& head() const { return std::get<proto::StreamMessage::Head>(message.kind); }
    std::string_view data() const { return std::get<proto::StreamMessage::Data>(message.kind).bytes; }
    // Body bytes: a DATA message's, or those a HEAD carries.
    std::string_view body() const { return is_head() ? head().body : data(); }
    std::uint32_t credit() const { return std::get<proto::StreamMessage::Credit>(message.kind).bytes; }
    const std::string& reason() const { return std::get<proto::StreamMessage::Reset>(message.kind).reason; }
};

class StreamPeer {
public:
    // `version`: the version of the extension the client accepts, which its messages follow.
    StreamPeer(RelayConnection conn, int version) : conn_(std::move(conn)), version_(version) {}

    void send(const proto::StreamMessage& message);
    void open(std::uint32_t stream, std::string method, std::string target, proto::HeaderList headers,
              std::uint8_t flags);
    void data(std::uint32_t stream, std::string_view bytes, bool end = false);
    void credit(std::uint32_t stream, std::uint32_t bytes);
    void reset(std::uint32_t stream, std::string reason);

    // The client's next stream message; text frames are kept apart (texts()), control frames
    // skipped. Nothing on a time-out or once the connection has ended.
    std::optional<GotStream> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The client's next text frame, stream messages kept apart for next().
    std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // How the connection ended ("{code} {reason}" for a close), waiting for it.
    std::optional<Received> ending(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    RelayConnection& connection() { return conn_; }

private:
    // Reads one more thing from the connection into the right list; false when nothing came.
    bool pull(std::chrono::steady_clock::time_point deadline);
    RelayConnection conn_;
    int version_;
    std::deque<GotStream> streams_;
    std::deque<std::string> texts_;
    std::optional<Received> end_;
};

}  // namespace lumbro::test
