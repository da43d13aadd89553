/*
 * Carries public requests down one WebSocket tunnel and brings the client's answers back, as text
 * frames matched by request id or, once the client has accepted the extension, as binary streams
 * with credit in both directions. Messages from the reader enter at on_message and on_binary,
 * which look up the waiting request or open stream and pass the result on; outgoing messages queue
 * in outbound_ for the writer coroutine. The tables and the queue have no lock, so work on them
 * belongs on the strand, and close, grant_credit and reset_stream dispatch themselves there.
 * Waiting callers are resumed by a post to their own executor. finish ends it all: it fails what
 * still waits and wakes the sleeping coroutines so that they see closed_.
 */
#include "relay/tunnel.hpp"

#include <charconv>

#include "base/log.hpp"
#include "proto/streams_negotiation.hpp"

namespace lumbro::relay {

// The timers are built from the member strand_, since the parameter has been moved from by then;
// this needs strand_ to stay declared before them. settings_ is a reference, so the caller's
// Settings must outlive the tunnel.
Tunnel::Tunnel(asio::any_io_executor strand, std::string name, const Settings& settings, EndHandler on_end)
    : strand_(std::move(strand)),
      name_(std::move(name)),
      settings_(settings),
      on_end_(std::move(on_end)),
      wake_(strand_),
      expiry_(strand_),
      idle_(strand_),
      streams_offered_(settings.streams) {}

void Tunnel::close(websocket::close_code code, std::string reason) {
    asio::dispatch(strand_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
        // The first close wins: a later one, or one after finish, leaves the recorded reason
        // alone. It must be set before finish wakes the writer, which sends a WebSocket close if
        // it finds a reason and otherwise just drops the socket.
        if (!self->close_request_ && !self->closed_)
            self->close_request_ = websocket::close_reason(code, reason);
        self->finish();
    });
}

void Tunnel::complete(ReplyHandler handler, Reply reply) {
    // Resumes the waiting request on its own executor, never inline on the tunnel's strand.
    asio::post(handler.executor, [resume = std::move(handler.resume), slot = handler.cancellation,
                                  reply = std::move(reply)]() mutable {
        // Cleared before resuming, because the resumed code may start another operation on the
        // same slot, and clearing afterwards would remove that operation's cancellation handler.
        if (slot.is_connected()) slot.clear();
        resume(std::move(reply));
    });
}

void Tunnel::abandon_exchange(std::uint64_t id) {
    auto it = pending_.find(id);
    // Already answered (the answer is on its way) or already ended.
    if (it == pending_.end()) return;
    // The handler is moved out first, as erasing the entry destroys it.
    auto handler = std::move(it->second.handler);
    pending_.erase(it);
    complete(std::move(handler), Reply{Reply::Kind::abandoned, {}, {}});
}

void Tunnel::begin_exchange(std::uint64_t id, std::string frame, ReplyHandler handler) {
    if (closed_) return complete(std::move(handler), Reply{Reply::Kind::gone, {}, {}});
    // Waiting requests and open streams share one limit: with max_in_flight at 100, 60 requests
    // and 40 streams leave no room for another of either kind.
    if (pending_.size() + streams_.size() >= settings_.max_in_flight)
        return complete(std::move(handler), Reply{Reply::Kind::overloaded, {}, {}});
    auto deadline = std::chrono::steady_clock::now() + settings_.request_timeout;
    bool was_empty = pending_.empty();
    // The id must not be in use: emplace leaves an existing entry as it is, and the new handler
    // would not be stored.
    pending_.emplace(id, Pending{deadline, std::move(handler)});
    // With an empty table expiry_task sleeps without a deadline and has to be woken to take up
    // this one. Otherwise it already waits for an earlier entry, as the timeout is the same for
    // all.
    if (was_empty) expiry_.cancel();
    send(std::move(frame));
}

void Tunnel::send(std::string text) {
    if (closed_) return;
    outbound_.push_back(Outbound{std::move(text), false});
    // A writer that is busy needs no wake-up; it looks at the queue again after its current write.
    if (writer_waiting_) wake_.cancel();
}

void Tunnel::send_binary(std::string bytes) {
    if (closed_) return;
    outbound_.push_back(Outbound{std::move(bytes), true});
    if (writer_waiting_) wake_.cancel();
}

// False is kept for malformed text, on which the reader closes with a policy error. A streams
// fault returns true, because protocol_fault has already closed the tunnel with its own code.
bool Tunnel::on_message(std::string_view text) {
    auto frame = proto::decode_frame(text, proto::Utf8Checked::by_websocket);
    // Not a base frame: perhaps the client's acceptance of the streams we offered.
    if (!frame && streams_offered_) {
        if (auto version = proto::accepted_streams_version(text)) {
            if (streams_accepted_.load(std::memory_order_relaxed))
                protocol_fault("the streams extension was accepted twice");
            else if (*version < 1 || *version > proto::STREAMS_VERSION)
                protocol_fault(fmt::format("streams version {} was not offered", *version));
            else {
                // In force before it is logged: whoever reads the line may send a request at once.
                streams_version_ = *version;
                // Pairs with the acquire load in streams_accepted(), which other threads call. The
                // strand's own reads can be relaxed, since the flag is written here on the strand.
                streams_accepted_.store(true, std::memory_order_release);
                LOG_INFO(LOG_TARGET, "tunnel {} speaks streams version {}", name_, *version);
            }
            return true;
        }
    }
    if (!frame) {
        LOG_WARN(LOG_TARGET, "tunnel {} sent a malformed frame, closing it: {}", name_,
                 frame.error().report());
        return false;
    }
    // Takes the waiting request out of the table, so a second answer with the same id finds
    // nothing. The whole text must be a number: "12x" stops before the x and is ignored, as are an
    // empty id and one too large for 64 bits.
    auto answer = [&](const std::string& req_id) -> std::optional<ReplyHandler> {
        std::uint64_t id = 0;
        auto [end, ec] = std::from_chars(req_id.data(), req_id.data() + req_id.size(), id);
        if (ec != std::errc() || end != req_id.data() + req_id.size()) return std::nullopt;
        auto it = pending_.find(id);
        // Unknown ids are answers that came too late.
        if (it == pending_.end()) return std::nullopt;
        auto handler = std::move(it->second.handler);
        pending_.erase(it);
        return handler;
    };
    if (auto* response = std::get_if<proto::Frame::Response>(&frame->kind)) {
        if (auto handler = answer(response->req_id))
            complete(std::move(*handler), Reply{Reply::Kind::response, std::move(*response), {}});
    } else if (auto* error = std::get_if<proto::Frame::Error>(&frame->kind)) {
        if (auto handler = answer(error->req_id))
            complete(std::move(*handler), Reply{Reply::Kind::error, {}, std::move(error->message)});
    } else if (std::holds_alternative<proto::Frame::Ping>(frame->kind)) {
        send(proto::encode_frame(proto::Frame{proto::Frame::Pong{}}));
    }
    // `ready`, `request` and `pong` from a client need no answer.
    return true;
}

void Tunnel::finish() {
    if (closed_) return;
    // Set before anything is completed, so that finish runs once and later sends and requests are
    // turned away.
    closed_ = true;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) complete(std::move(entry.handler), Reply{Reply::Kind::gone, {}, {}});
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) {
        // A sender still waiting for credit learns that its bytes will not all go out; the inbox
        // gets its own event, for the coroutine reading the answer.
        if (stream.sending) stream.sending->waiter(false);
        deliver(stream, StreamEvent::of(StreamEvent::Kind::gone));
    }
    wake_.cancel();
    expiry_.cancel();
    idle_.cancel();
    // Runs last, when the tables are already empty. Taking the handler out of the member first
    // also releases what it captured once the call is over.
    if (on_end_) std::exchange(on_end_, nullptr)(*this);
}

void Tunnel::protocol_fault(std::string reason) {
    LOG_WARN(LOG_TARGET, "tunnel {} broke the streams protocol, closing it: {}", name_, reason);
    // A close reason holds at most 123 bytes; cut on a character boundary.
    if (reason.size() > 123) {
        // The byte at the cut is the first one dropped. If a three-byte character fills bytes 122
        // to 124, byte 123 is a continuation byte, so the cut moves back to 122 and the whole
        // character goes.
        std::size_t cut = 123;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
        reason.resize(cut);
    }
    close(websocket::close_code::protocol_error, std::move(reason));
}

// The inbox has no lock, so the push is posted to its executor. The lambda shares ownership of the
// inbox, which lets callers erase the stream right after.
void Tunnel::deliver(const OpenStream& stream, StreamEvent event) {
    asio::post(stream.inbox->executor(),
               [inbox = stream.inbox, event = std::move(event)]() mutable { inbox->push(std::move(event)); });
}

void Tunnel::on_binary(std::string_view bytes) {
    if (!streams_accepted_.load(std::memory_order_relaxed))
        return protocol_fault("a binary message before the streams extension was accepted");
    auto message = proto::decode_stream_message(bytes, streams_version_);
    if (!message) return protocol_fault(message.error().message);
    auto it = streams_.find(message->stream);
    bool end = (message->flags & proto::stream_flags::END) != 0;
    auto* open = std::get_if<proto::StreamMessage::Open>(&message->kind);
    if (open) return protocol_fault("OPEN from the client: streams are opened by the relay");
    // Messages for streams that ended (a RESET may cross them) or never were are dropped.
    if (it == streams_.end()) return;
    auto& stream = it->second;
    auto* head = std::get_if<proto::StreamMessage::Head>(&message->kind);
    auto* data = std::get_if<proto::StreamMessage::Data>(&message->kind);
    if (head || data) {
        // Once the client has sent END, further HEAD or DATA is dropped without being charged to
        // the credit.
        if (stream.received_end) return;
        // Body bytes count against the credit, whether DATA carries them or (from version 2) HEAD.
        const std::string_view body = head ? head->body : data->bytes;
        // Checked before the subtraction, which is unsigned and would wrap. With a credit of 1000,
        // a body of 1000 leaves 0 and one of 1001 closes the tunnel.
        if (body.size() > stream.receive_credit)
            return protocol_fault(fmt::format("{} of {} bytes on stream {} with a credit of {}",
                                              head ? "HEAD body" : "DATA", body.size(), message->stream,
                                              stream.receive_credit));
        stream.receive_credit -= body.size();
        stream.received_end = end;
        deliver(stream, head ? StreamEvent{StreamEvent::Kind::head, end, head->status, std::move(head->headers),
                                           std::string(body), {}}
                             : StreamEvent{StreamEvent::Kind::data, end, 0, {}, std::string(body), {}});
        // May erase the stream, so neither `stream` nor `it` may be used after this call.
        forget_if_done(it);
    } else if (auto* credit = std::get_if<proto::StreamMessage::Credit>(&message->kind)) {
        stream.send_credit += credit->bytes;
        if (stream.sending) pump_sending(it->first, stream);
    } else if (auto* reset = std::get_if<proto::StreamMessage::Reset>(&message->kind)) {
        // The waiter and the inbox live in the stream's entry, so both are served before it is
        // erased.
        if (stream.sending) stream.sending->waiter(false);
        deliver(stream, StreamEvent{StreamEvent::Kind::reset, false, 0, {}, {}, std::move(reset->reason)});
        streams_.erase(it);
    }
}

void Tunnel::open_stream(proto::StreamMessage::Open open, std::uint8_t flags, std::shared_ptr<StreamInbox> inbox,
                         Waiter<StreamOpening> waiter) {
    if (closed_) return waiter(StreamOpening{StreamOpening::Result::gone, 0, {}});
    if (pending_.size() + streams_.size() >= settings_.max_in_flight)
        return waiter(StreamOpening{StreamOpening::Result::overloaded, 0, {}});
    auto id = next_stream_;
    auto bytes = proto::encode_stream_message(proto::StreamMessage{id, flags, std::move(open)});
    if (!bytes) return waiter(StreamOpening{StreamOpening::Result::refused, 0, bytes.error().message});
    // The number is used up only when the OPEN could be encoded; a refused one leaves it for the
    // next stream.
    ++next_stream_;
    OpenStream stream;
    stream.inbox = std::move(inbox);
    // END on the OPEN means the request has no body to follow: send_data then answers false, and
    // the stream is done when the client's half ends.
    stream.sent_end = (flags & proto::stream_flags::END) != 0;
    streams_.emplace(id, std::move(stream));
    send_binary(std::move(*bytes));
    waiter(StreamOpening{StreamOpening::Result::opened, id, {}});
}

void Tunnel::send_data(std::uint32_t id, std::string bytes, bool end, Waiter<bool> waiter) {
    auto it = streams_.find(id);
    // One send at a time per stream: a second one is refused with false while the first still
    // waits for credit, and so is any after END.
    if (it == streams_.end() || it->second.sent_end || it->second.sending) return waiter(false);
    it->second.sending = OpenStream::Sending{std::move(bytes), 0, end, std::move(waiter)};
    pump_sending(id, it->second);
}

// Sends the waiting bytes in chunks limited by the credit and by MAX_STREAM_DATA, and returns with
// the rest in place when credit runs out; on_binary calls it again on CREDIT. If the chunk limit
// allows, 100 bytes with a credit of 60 send 60 and wait, and a CREDIT of 50 then sends the other
// 40 and leaves 10. `sending` must be set on entry.
void Tunnel::pump_sending(std::uint32_t id, OpenStream& stream) {
    auto& sending = *stream.sending;
    for (;;) {
        std::size_t rest = sending.bytes.size() - sending.offset;
        // With nothing left to send, zero credit does not stop the loop, so a lone END still goes
        // out.
        if (rest > 0 && stream.send_credit == 0) return;  // the rest waits for CREDIT
        auto n = std::min<std::size_t>({rest, static_cast<std::size_t>(std::min<std::uint64_t>(stream.send_credit, SIZE_MAX)),
                                        proto::MAX_STREAM_DATA});
        bool last = n == rest;
        // A chunk ends the relay's half only as the last of the bytes; an empty one carries just END.
        if (n > 0 || (last && sending.end)) {
            std::uint8_t flags = last && sending.end ? proto::stream_flags::END : 0;
            auto message = proto::encode_data_header(id, flags);
            message.append(sending.bytes, sending.offset, n);
            send_binary(std::move(message));
            sending.offset += n;
            stream.send_credit -= n;
        }
        if (last) break;
    }
    stream.sent_end = sending.end;
    // `sending` refers into the optional, so its end flag and waiter are taken before reset
    // destroys them.
    auto waiter = std::move(sending.waiter);
    stream.sending.reset();
    waiter(true);
    // Looked up again by id because forgetting needs an iterator. The stream may be gone
    // afterwards, so callers must not touch their reference to it.
    forget_if_done(streams_.find(id));
}

// Drops the unsent bytes, while chunks already queued still go out. The stream stays open with its
// sending half unfinished.
void Tunnel::abandon_send(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end() || !it->second.sending) return;
    auto waiter = std::move(it->second.sending->waiter);
    it->second.sending.reset();
    waiter(false);
}

void Tunnel::forget_if_done(std::map<std::uint32_t, OpenStream>::iterator it) {
    if (it != streams_.end() && it->second.sent_end && it->second.received_end && !it->second.sending)
        streams_.erase(it);
}

void Tunnel::grant_credit(std::uint32_t id, std::uint32_t bytes) {
    if (bytes == 0) return;
    asio::dispatch(strand_, [self = shared_from_this(), id, bytes] {
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return;
        // Raised by the same amount that the CREDIT message announces, so the check in on_binary
        // agrees with what the client may send.
        it->second.receive_credit += bytes;
        auto message = proto::encode_stream_message(proto::StreamMessage{id, 0, proto::StreamMessage::Credit{bytes}});
        if (message) self->send_binary(std::move(*message));
    });
}

// Unlike a RESET from the client, this puts no event in the inbox; a waiting send still completes
// with false. With the stream erased, messages the client sent before seeing the RESET are dropped
// in on_binary.
void Tunnel::reset_stream(std::uint32_t id, std::string reason) {
    asio::dispatch(strand_, [self = shared_from_this(), id, reason = std::move(reason)]() mutable {
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) return;
        if (it->second.sending) it->second.sending->waiter(false);
        self->streams_.erase(it);
        auto message = proto::encode_stream_message(proto::StreamMessage{id, 0, proto::StreamMessage::Reset{std::move(reason)}});
        if (message) self->send_binary(std::move(*message));
    });
}

asio::awaitable<void> Tunnel::expiry_task() {
    // Keeps the tunnel alive until this coroutine has left its loop.
    auto self = shared_from_this();
    while (!closed_) {
        if (pending_.empty())
            expiry_.expires_at(std::chrono::steady_clock::time_point::max());
        else
            expiry_.expires_at(pending_.begin()->second.deadline);
        // The result is ignored: whether the timer fired or was cancelled, the table is examined
        // afresh. With a 30 s timeout, requests begun at 0 s and 5 s and the first answered at 2
        // s, the timer still fires at 30 s, finds nothing due and is set for 35 s.
        co_await expiry_.async_wait(asio::as_tuple(asio::use_awaitable));
        auto now = std::chrono::steady_clock::now();
        // Stopping at the first entry not yet due relies on ids growing in the order requests
        // begin, so that deadlines follow the map's order.
        while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
            auto handler = std::move(pending_.begin()->second.handler);
            pending_.erase(pending_.begin());
            complete(std::move(handler), Reply{Reply::Kind::timeout, {}, {}});
        }
    }
}

}  // namespace lumbro::relay
