#include "relay/tunnel.hpp"

#include <charconv>

#include "base/log.hpp"

namespace lumbro::relay {

Tunnel::Tunnel(asio::any_io_executor strand, std::string name, const Settings& settings, EndHandler on_end)
    : strand_(std::move(strand)),
      name_(std::move(name)),
      settings_(settings),
      on_end_(std::move(on_end)),
      wake_(strand_),
      expiry_(strand_),
      idle_(strand_) {}

void Tunnel::close(websocket::close_code code, std::string reason) {
    asio::dispatch(strand_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
        if (!self->close_request_ && !self->closed_)
            self->close_request_ = websocket::close_reason(code, reason);
        self->finish();
    });
}

void Tunnel::complete(ReplyHandler handler, Reply reply) {
    // Resumes the waiting request on its own executor, never inline on the tunnel's strand.
    asio::post(handler.executor, [resume = std::move(handler.resume), slot = handler.cancellation,
                                  reply = std::move(reply)]() mutable {
        if (slot.is_connected()) slot.clear();
        resume(std::move(reply));
    });
}

void Tunnel::abandon_exchange(std::uint64_t id) {
    auto it = pending_.find(id);
    // Already answered (the answer is on its way) or already ended.
    if (it == pending_.end()) return;
    auto handler = std::move(it->second.handler);
    pending_.erase(it);
    complete(std::move(handler), Reply{Reply::Kind::abandoned, {}, {}});
}

void Tunnel::begin_exchange(std::uint64_t id, std::string frame, ReplyHandler handler) {
    if (closed_) return complete(std::move(handler), Reply{Reply::Kind::gone, {}, {}});
    if (pending_.size() >= settings_.max_in_flight)
        return complete(std::move(handler), Reply{Reply::Kind::overloaded, {}, {}});
    auto deadline = std::chrono::steady_clock::now() + settings_.request_timeout;
    bool was_empty = pending_.empty();
    pending_.emplace(id, Pending{deadline, std::move(handler)});
    if (was_empty) expiry_.cancel();
    send(std::move(frame));
}

void Tunnel::send(std::string text) {
    if (closed_) return;
    outbound_.push_back(std::move(text));
    if (writer_waiting_) wake_.cancel();
}

bool Tunnel::on_message(std::string_view text) {
    auto frame = proto::decode_frame(text);
    if (!frame) {
        LOG_WARN(LOG_TARGET, "tunnel {} sent a malformed frame, closing it: {}", name_,
                 frame.error().report());
        return false;
    }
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
    closed_ = true;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) complete(std::move(entry.handler), Reply{Reply::Kind::gone, {}, {}});
    wake_.cancel();
    expiry_.cancel();
    idle_.cancel();
    if (on_end_) std::exchange(on_end_, nullptr)(*this);
}

asio::awaitable<void> Tunnel::expiry_task() {
    auto self = shared_from_this();
    while (!closed_) {
        if (pending_.empty())
            expiry_.expires_at(std::chrono::steady_clock::time_point::max());
        else
            expiry_.expires_at(pending_.begin()->second.deadline);
        co_await expiry_.async_wait(asio::as_tuple(asio::use_awaitable));
        auto now = std::chrono::steady_clock::now();
        while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
            auto handler = std::move(pending_.begin()->second.handler);
            pending_.erase(pending_.begin());
            complete(std::move(handler), Reply{Reply::Kind::timeout, {}, {}});
        }
    }
}

}  // namespace lumbro::relay
