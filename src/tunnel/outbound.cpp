#include "tunnel/outbound.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumbro::tunnel {

namespace asio = boost::asio;

namespace detail {

// `last` marks the end: it is queued behind everything the senders put in, once the last
// sending handle is gone or when a sender finishes the queue.
struct Item {
    OutMessage message;
    bool last = false;
};

// Owned by the receiving end alone (senders hold it only while a send is under way), so what
// is still buffered when the receiver goes is released with it, however long senders live.
struct QueueState {
    explicit QueueState(asio::any_io_executor executor) : channel(executor, OUTBOUND_QUEUE_CAPACITY) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code, Item)> channel;

    void close() {
        // Senders waiting for room are woken first: close() alone leaves them waiting.
        channel.cancel();
        channel.close();
    }
};

asio::awaitable<void> send_last(std::shared_ptr<QueueState> state) {
    // Operands of co_await are kept free of temporaries with destructors: GCC 12 may destroy
    // those twice.
    Item last{{}, true};
    co_await state->channel.async_send(boost::system::error_code{}, std::move(last),
                                       asio::as_tuple(asio::use_awaitable));
}

void queue_end(const std::weak_ptr<QueueState>& weak) {
    // May wait for room, so it runs on its own.
    if (auto state = weak.lock()) asio::co_spawn(state->channel.get_executor(), send_last(state), asio::detached);
}

struct SenderToken {
    explicit SenderToken(std::weak_ptr<QueueState> s) : state(std::move(s)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    ~SenderToken() { queue_end(state); }
    std::weak_ptr<QueueState> state;
};

}  // namespace detail

asio::awaitable<bool> Outbound::send(OutMessage message) const {
    auto state = token_->state.lock();
    if (!state) co_return false;
    detail::Item item{std::move(message), false};
    auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::move(item),
                                                   asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

void Outbound::finish() const { detail::queue_end(token_->state); }

void Outbound::close() const {
    if (auto state = token_->state.lock()) state->close();
}

OutboundQueue::~OutboundQueue() { close(); }

asio::awaitable<std::optional<OutMessage>> OutboundQueue::receive() {
    if (!state_) co_return std::nullopt;
    auto [ec, item] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || item.last) co_return std::nullopt;
    co_return std::move(item.message);
}

void OutboundQueue::close() {
    if (!state_) return;
    state_->close();
    state_.reset();
}

std::pair<Outbound, OutboundQueue> make_outbound_queue(asio::any_io_executor executor) {
    auto state = std::make_shared<detail::QueueState>(executor);
    return {Outbound(std::make_shared<detail::SenderToken>(state)), OutboundQueue(state)};
}

}  // namespace lumbro::tunnel
