#include "net/offload.hpp"

#include <algorithm>

namespace lumbro::net {

OffloadGate::OffloadGate(boost::asio::execution_context& context) : service(context) {}

void OffloadGate::finish(Shared& shared, const std::shared_ptr<Pending>& pending) {
    // Posting and dropping the work guard both happen under the lock, so the context cannot
    // shut down between them.
    std::lock_guard lock(shared.mutex);
    auto it = std::find(shared.pending.begin(), shared.pending.end(), pending);
    if (!shared.open || it == shared.pending.end()) return;
    shared.pending.erase(it);
    pending->deliver();
}

void OffloadGate::shutdown() {
    // The context is going away with work still running: its handlers and work guards go now,
    // while the context can still take them back; the results that come later are dropped.
    std::vector<std::shared_ptr<Pending>> abandoned;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->open = false;
        abandoned.swap(shared_->pending);
    }
    for (auto& pending : abandoned) pending->abandon();
}

}  // namespace lumbro::net
