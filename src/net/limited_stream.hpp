#pragma once
// Private to src/net: the layer under Beast's WebSocket stream.
//
// - Hand-over: the upgrade is done by our own code (the request must be written exactly as we
//   want it and the response checked in our order). Beast's client stream only becomes open
//   through its own handshake, so during that handshake this layer swallows Beast's request
//   and answers with a 101 made for Beast's key, followed by the bytes that already arrived
//   behind the relay's real answer. Those bytes stay in Beast's read buffer and are the start
//   of the stream's input.
// - Limits: Beast limits whole messages only. This layer reads the frame headers as the bytes
//   pass and fails the read when a data frame is larger than MAX_FRAME_SIZE or a message grows
//   beyond MAX_MESSAGE_SIZE, recording the sizes for the error text.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "base/text.hpp"

namespace lumbro::net {

namespace beast = boost::beast;

// The error category of the size limits.
const boost::system::error_category& limit_category();
inline beast::error_code too_long_error() { return {1, limit_category()}; }

// The answer Beast's handshake receives, accepting the key found in its request.
std::string synthetic_accept_response(std::string_view beast_request);

// Follows the frame headers of a server's byte stream (frames are not masked).
class FrameScanner {
public:
    FrameScanner(std::uint64_t max_frame, std::uint64_t max_message)
        : max_frame_(max_frame), max_message_(max_message) {}

    // Looks at the next `n` bytes; returns how many may be delivered. Fewer than `n` means a
    // limit was broken by the frame whose header starts there (see violated()).
    std::size_t scan(const unsigned char* data, std::size_t n) {
        std::size_t i = 0;
        start_in_piece_ = false;  // a header left unfinished began in an earlier piece
        while (i < n) {
            if (skip_ > 0) {
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - i));
                skip_ -= take;
                i += take;
                continue;
            }
            if (have_ == 0) {
                start_ = i;
                start_in_piece_ = true;
            }
            header_[have_++] = data[i++];
            if (have_ < 2) continue;
            unsigned len7 = header_[1] & 0x7F;
            std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
            if (have_ < need) continue;
            std::uint64_t length = len7;
            if (len7 == 126) length = (std::uint64_t(header_[2]) << 8) | header_[3];
            if (len7 == 127) {
                length = 0;
                for (int k = 0; k < 8; ++k) length = (length << 8) | header_[2 + k];
            }
            unsigned opcode = header_[0] & 0x0F;
            bool fin = header_[0] & 0x80;
            have_ = 0;
            if (opcode < 8) {  // data frame
                if (length > max_frame_) return violate(length, max_frame_);
                if (message_ + length > max_message_)
                    return violate(message_ + length, max_message_);
                message_ = fin ? 0 : message_ + length;
            }
            skip_ = length;
        }
        return n;
    }

    bool violated() const { return violated_; }
    std::uint64_t size() const { return size_; }
    std::uint64_t limit() const { return limit_; }

private:
    std::size_t violate(std::uint64_t size, std::uint64_t limit) {
        violated_ = true;
        size_ = size;
        limit_ = limit;
        // Deliver what came before the offending header when it began in this piece.
        return start_in_piece_ ? start_ : 0;
    }

    std::uint64_t max_frame_, max_message_;
    unsigned char header_[14] = {};
    std::size_t have_ = 0;
    std::size_t start_ = 0;
    bool start_in_piece_ = false;
    std::uint64_t skip_ = 0;
    std::uint64_t message_ = 0;
    bool violated_ = false;
    std::uint64_t size_ = 0, limit_ = 0;
};

template <class Next>
class LimitedStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    // `leftover`: bytes that arrived behind the relay's answer to the upgrade.
    LimitedStream(Next&& next, std::string leftover, std::uint64_t max_frame,
                  std::uint64_t max_message)
        : next_(std::move(next)), leftover_(std::move(leftover)), scanner_(max_frame, max_message) {}

    LimitedStream(LimitedStream&&) = default;

    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }
    executor_type get_executor() { return next_.get_executor(); }
    const FrameScanner& scanner() const { return scanner_; }
    // After Beast's handshake: writes go to the peer from now on.
    void handed_over() { handing_over_ = false; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (!handing_over_) {
                    next_.async_write_some(buffers, std::move(handler));
                    return;
                }
                // Beast's own upgrade request is not sent: remember it for its key.
                std::size_t n = boost::asio::buffer_size(buffers);
                std::string piece(n, '\0');
                boost::asio::buffer_copy(boost::asio::buffer(piece), buffers);
                swallowed_ += piece;
                complete(std::move(handler), {}, n);
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& buffers) {
                if (handing_over_ && !replayed_) {
                    replayed_ = true;
                    replay_ = synthetic_accept_response(swallowed_);
                }
                if (!replay_.empty()) {
                    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(replay_));
                    replay_.erase(0, n);
                    complete(std::move(handler), {}, n);
                    return;
                }
                if (scanner_.violated()) {
                    complete(std::move(handler), too_long_error(), 0);
                    return;
                }
                if (!leftover_.empty()) {
                    std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(leftover_));
                    std::size_t ok = scanner_.scan(
                        reinterpret_cast<const unsigned char*>(leftover_.data()), n);
                    leftover_.erase(0, n);
                    if (ok == 0 && n > 0) complete(std::move(handler), too_long_error(), 0);
                    else complete(std::move(handler), {}, ok);
                    return;
                }
                auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
                next_.async_read_some(
                    buffers,
                    boost::asio::bind_executor(
                        executor, [this, buffers, handler = std::move(handler)](
                                      beast::error_code ec, std::size_t n) mutable {
                            std::size_t ok = scan(buffers, n);
                            if (ok == 0 && n > 0) ec = too_long_error();
                            std::move(handler)(ec, ok);
                        }));
            },
            token, buffers);
    }

private:
    template <class Handler>
    void complete(Handler&& handler, beast::error_code ec, std::size_t n) {
        auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
        boost::asio::post(executor, beast::bind_front_handler(std::move(handler), ec, n));
    }

    template <class Buffers>
    std::size_t scan(const Buffers& buffers, std::size_t n) {
        std::size_t done = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && done < n; ++it) {
            boost::asio::const_buffer piece = *it;
            std::size_t len = std::min(piece.size(), n - done);
            std::size_t ok = scanner_.scan(static_cast<const unsigned char*>(piece.data()), len);
            done += ok;
            if (ok < len) break;
        }
        return done;
    }

    Next next_;
    std::string leftover_;
    FrameScanner scanner_;
    bool handing_over_ = true;
    bool replayed_ = false;
    std::string swallowed_;
    std::string replay_;
};

// Closing the WebSocket closes the layer beneath.
template <class Next>
void teardown(beast::role_type role, LimitedStream<Next>& stream, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, LimitedStream<Next>& stream, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace lumbro::net
