#pragma once
// Forwarding: one relayed request replayed against the local server, and the writer that sends
// every outgoing message of a session.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "net/websocket.hpp"
#include "proto/frame.hpp"
#include "tunnel/answer_budget.hpp"
#include "tunnel/outbound.hpp"

namespace lumbro::tunnel {

// Request headers never passed to the local server (compared in lower case).
inline constexpr std::array<std::string_view, 5> DROPPED_REQUEST_HEADERS = {
    "host", "connection", "content-length", "transfer-encoding", "accept-encoding"};

// The largest body whose frame still fits in one message of `message_limit` bytes, leaving
// `reserve` bytes for the frame's other members.
constexpr std::size_t largest_body_in_message(std::size_t message_limit, std::size_t reserve) {
    return (message_limit - reserve) / 4 * 3;
}
// The largest local response body that is read: its `response` frame fits in the largest
// message a WebSocket peer accepts, with 1 MiB for the request id and the headers. A larger
// body is answered with an `error` frame.
inline constexpr std::size_t MAX_RESPONSE_BODY = largest_body_in_message(net::MAX_MESSAGE_SIZE, 1u << 20);

// Everything one forwarding task owns.
struct ForwardJob {
    std::string host;
    std::uint16_t port = 0;
    std::string req_id;
    std::string method;
    std::string path;
    proto::Headers headers;
    std::string body_b64;
    http::Client client;
    Outbound outbound;
    // Where the answer takes its room.
    std::shared_ptr<AnswerBudget> budget;
};

// Sends the request to the local server and queues exactly one answer frame (`response` or
// `error`); a closed queue drops it. The answer holds its room in the budget from its first
// body byte until its frame has been written or dropped. Never fails, never logs above DEBUG.
boost::asio::awaitable<void> forward_request(ForwardJob job);

// Sends queued messages until the queue ends (every sender gone, or finished) and what came
// before the end is sent, or until a send fails; then closes the queue. Never sends a Close of
// its own.
boost::asio::awaitable<void> writer_task(OutboundQueue queue, std::shared_ptr<net::WebSocket> ws);

// The method sent: the relayed one when it is a token, GET otherwise.
std::string effective_method(std::string_view method);
// The request as the local server gets it; an unusable path or header makes the client fail
// with "builder error".
http::Request local_request(const ForwardJob& job);
// The answer's headers as a frame carries them: visible-ASCII values only, last one wins.
proto::Headers response_headers(const http::HeaderList& headers);
// The text of the answer frame for a finished local exchange.
std::string answer_frame(std::string_view req_id, const Result<http::Response>& result);

}  // namespace lumbro::tunnel
