#pragma once
// A session's outbound queue: every message that leaves for the relay passes through it, from
// the session itself and from any number of forwarding tasks, to the session's single writer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace lumbro::tunnel {

inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 64;

class AnswerRoom;

// One WebSocket message: a text message (a frame), a binary stream message, a ping control
// frame, or the close frame that ends the connection.
struct OutMessage {
    enum class Kind { text, binary, ping, close };
    Kind kind = Kind::text;
    // The text, the binary message's body, the ping's payload or the close reason.
    std::string payload;
    // The answer's share of the memory budget; given back when the message has been written or
    // discarded.
    std::shared_ptr<AnswerRoom> room = nullptr;
    // A binary message goes out as `header` then `payload` (a DATA chunk is never copied).
    std::string header = {};
    // The close frame's status code.
    std::uint16_t close_code = 1000;
};

namespace detail {
struct QueueState;
struct SenderToken;
}  // namespace detail

// A sending handle. Copies are further handles to the same queue; the queue counts as
// abandoned once the last handle is gone.
class Outbound {
public:
    // Waits while the queue is full. Returns false, dropping the message, once the receiving
    // side has closed the queue.
    boost::asio::awaitable<bool> send(OutMessage message) const;
    // Ends the queue without waiting for the other handles: the receiver gets what is queued
    // now (and what senders already wait to put in), then the end. Does not wait itself.
    void finish() const;
    // Closes the queue from the sending side: what is queued is discarded and the receiver
    // sees the end (for a connection that is known to be dead).
    void close() const;

private:
    friend std::pair<Outbound, class OutboundQueue> make_outbound_queue(boost::asio::any_io_executor);
    explicit Outbound(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
    std::shared_ptr<detail::SenderToken> token_;
};

// The receiving end; closing it (or destroying it) makes later sends fail and discards what
// is still queued.
class OutboundQueue {
public:
    OutboundQueue(OutboundQueue&&) noexcept = default;
    OutboundQueue& operator=(OutboundQueue&&) noexcept = default;
    ~OutboundQueue();

    // The next message, in the order sent. Nothing once the queue has ended (every sending
    // handle gone, or finish() called) and what came before the end is drained, or once the
    // queue is closed.
    boost::asio::awaitable<std::optional<OutMessage>> receive();
    // Discards what is queued; waiting and later sends fail.
    void close();

private:
    friend std::pair<Outbound, OutboundQueue> make_outbound_queue(boost::asio::any_io_executor);
    explicit OutboundQueue(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::QueueState> state_;
};

// A queue of OUTBOUND_QUEUE_CAPACITY messages, safe to use from any thread.
std::pair<Outbound, OutboundQueue> make_outbound_queue(boost::asio::any_io_executor executor);

}  // namespace lumbro::tunnel
