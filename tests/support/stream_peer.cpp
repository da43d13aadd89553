/*
 * Speaks the relay's end of the stream protocol over one connection. Sending encodes a message
 * into a binary frame; receiving goes through pull, which sorts what arrives into stream messages,
 * texts or the ending. The three waiting methods pull until their own place is filled, so what one
 * passes over stays for the others. There is no locking, so a peer belongs to one thread at a
 * time.
 */
#include "support/stream_peer.hpp"

#include <gtest/gtest.h>

#include "proto/streams_negotiation.hpp"

namespace lumbro::test {

using Clock = std::chrono::steady_clock;

std::string ready_offering_streams(std::string tunnel_id, std::string public_url, int version) {
    return proto::encode_ready_offering_streams(proto::Frame::Ready{std::move(tunnel_id), std::move(public_url)},
                                                version);
}

void StreamPeer::send(const proto::StreamMessage& message) {
    auto bytes = proto::encode_stream_message(message);
    if (bytes) conn_.send_binary(std::move(*bytes));
}

void StreamPeer::open(std::uint32_t stream, std::string method, std::string target, proto::HeaderList headers,
                      std::uint8_t flags) {
    send(proto::StreamMessage{stream, flags,
                              proto::StreamMessage::Open{std::move(method), std::move(target), std::move(headers)}});
}

// Puts the raw bytes straight behind an encoded header instead of going through send().
void StreamPeer::data(std::uint32_t stream, std::string_view bytes, bool end) {
    conn_.send_binary(proto::encode_data_header(stream, end ? proto::stream_flags::END : 0) + std::string(bytes));
}

void StreamPeer::credit(std::uint32_t stream, std::uint32_t bytes) {
    send(proto::StreamMessage{stream, 0, proto::StreamMessage::Credit{bytes}});
}

void StreamPeer::reset(std::uint32_t stream, std::string reason) {
    send(proto::StreamMessage{stream, 0, proto::StreamMessage::Reset{std::move(reason)}});
}

// True means that something was taken from the connection, not that a list grew: a ping also gives
// true. Callers therefore loop and check their own list again.
bool StreamPeer::pull(Clock::time_point deadline) {
    // Nothing follows the end, so callers get their answer at once instead of waiting for the
    // deadline.
    if (end_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto got = conn_.next(left);
    if (!got) return false;
    switch (got->kind) {
        case Received::Kind::text: texts_.push_back(std::move(got->payload)); break;
        case Received::Kind::binary: {
            // Moved to its final, shared place before decoding, because a decoded DATA message
            // points into this string and must stay valid when the GotStream is moved.
            auto raw = std::make_shared<const std::string>(std::move(got->payload));
            auto decoded = proto::decode_stream_message(*raw, version_);
            if (!decoded) {
                // Marks the test as failed but goes on, so later messages can still be read.
                ADD_FAILURE() << "the client sent a stream message that does not decode: " << decoded.error().message;
                break;
            }
            streams_.push_back(GotStream{raw, std::move(*decoded), got->at});
            break;
        }
        case Received::Kind::close:
        case Received::Kind::ended: end_ = std::move(*got); break;
        case Received::Kind::ping:
        case Received::Kind::pong: break;
    }
    return true;
}

// The deadline is checked in pull alone, so a message already queued is returned even with a zero
// timeout or after the end.
std::optional<GotStream> StreamPeer::next(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (streams_.empty())
        if (!pull(deadline)) return std::nullopt;
    GotStream got = std::move(streams_.front());
    streams_.pop_front();
    return got;
}

std::optional<std::string> StreamPeer::next_text(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (texts_.empty())
        if (!pull(deadline)) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return text;
}

std::optional<Received> StreamPeer::ending(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!end_)
        if (!pull(deadline)) return std::nullopt;
    // A copy: the ending stays stored, and asking again gives the same answer at once.
    return end_;
}

}  // namespace lumbro::test
