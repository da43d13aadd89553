/*
 * Charges the bytes that answers hold against one capacity and lines up the requests that do not
 * fit. A request tries try_take first, on the caller's thread; when refused, wait moves it to the
 * strand, where dispatch serves the line from the front. Bytes come back through finished, which
 * replaces the estimate with the frame's size, and through the room's destructor. The counters are
 * atomics, while waiters_ and dispatch belong to the strand.
 */
#include "tunnel/answer_budget.hpp"

#include <boost/asio/post.hpp>

namespace lumbro::tunnel {

namespace asio = boost::asio;

namespace {

// The length of the padded base64 text of `n` bytes.
std::size_t base64_size(std::size_t n) { return (n + 2) / 3 * 4; }

}  // namespace

AnswerBudget::AnswerBudget(asio::any_io_executor executor, std::size_t capacity)
    : strand_(asio::make_strand(std::move(executor))), capacity_(capacity) {}

std::shared_ptr<AnswerBudget> AnswerBudget::create(asio::any_io_executor executor, std::size_t capacity) {
    return std::make_shared<AnswerBudget>(std::move(executor), capacity);
}

std::shared_ptr<AnswerRoom> AnswerBudget::room() {
    return std::make_shared<AnswerRoom>(shared_from_this(), next_id_.fetch_add(1));
}

bool AnswerBudget::try_take(std::uint64_t room_id, std::size_t bytes) {
    // The room beyond the budget skips both the line and the limit, since the others may be
    // waiting for it to finish.
    if (overdraft_.load() == room_id) {
        used_.fetch_add(bytes);
        return true;
    }
    // Behind those already waiting.
    if (queued_.load()) return false;
    std::size_t used = used_.load();
    while (used + bytes <= capacity_)
        if (used_.compare_exchange_weak(used, used + bytes)) return true;
    return false;
}

void AnswerBudget::wait(Waiter waiter) {
    asio::post(strand_, [self = shared_from_this(), waiter = std::move(waiter)]() mutable {
        self->waiters_.push_back(std::move(waiter));
        // Set before dispatch looks at what is used: a release from now on sees it and calls
        // dispatch again.
        self->queued_.store(true);
        self->dispatch();
    });
}

void AnswerBudget::dispatch() {
    while (!waiters_.empty()) {
        Waiter& first = waiters_.front();
        auto room = first.room.lock();
        if (!room) {
            // Its answer has ended without the room.
            waiters_.pop_front();
            continue;
        }
        bool granted = false;
        if (overdraft_.load() == room->id_) {
            used_.fetch_add(first.bytes);
            granted = true;
        } else {
            std::size_t used = used_.load();
            while (!granted && used + first.bytes <= capacity_)
                granted = used_.compare_exchange_weak(used, used + first.bytes);
            // Nothing is on its way back and no one else is beyond the budget: this answer
            // goes on regardless, or every answer could wait for room held by the others.
            if (!granted && overdraft_.load() == 0 && outgoing_.load() == 0) {
                // With capacity 100, 80 held by unfinished answers and 30 asked for, used_ becomes
                // 110.
                overdraft_.store(room->id_);
                used_.fetch_add(first.bytes);
                granted = true;
            }
        }
        // Stops at the first that does not fit, so a smaller request behind it cannot overtake.
        if (!granted) break;
        room->held_ += first.bytes;
        // Moved out first, because pop_front destroys the element that `first` refers to.
        auto resume = std::move(first.granted);
        waiters_.pop_front();
        resume();
    }
    queued_.store(!waiters_.empty());
}

void AnswerBudget::wake() {
    // Posted even from the strand: dispatch may drop the last reference to a room, whose
    // destructor must not re-enter the loop.
    asio::post(strand_, [self = shared_from_this()] { self->dispatch(); });
}

void AnswerBudget::give_back(std::uint64_t room_id, std::size_t bytes, bool finished) {
    // Lowered before queued_ is read, so that either this call sees the waiter or its dispatch
    // sees the freed bytes.
    used_.fetch_sub(bytes);
    if (finished) outgoing_.fetch_sub(bytes);
    std::uint64_t id = room_id;
    bool was_overdraft = overdraft_.compare_exchange_strong(id, 0);
    if (was_overdraft || queued_.load()) wake();
}

AnswerRoom::AnswerRoom(std::shared_ptr<AnswerBudget> budget, std::uint64_t id)
    : budget_(std::move(budget)), id_(id) {}

AnswerRoom::~AnswerRoom() { budget_->give_back(id_, held_, finished_); }

bool AnswerRoom::request(std::size_t bytes, std::function<void()> granted) {
    // Charging the growth of the whole text counts padding once: a first byte costs 4, two more
    // cost 0, a fourth costs 4.
    std::size_t cost = base64_size(body_bytes_ + bytes) - base64_size(body_bytes_);
    // Counted even when the request must wait, so the same bytes must not be asked for again after
    // false.
    body_bytes_ += bytes;
    if (budget_->try_take(id_, cost)) {
        held_ += cost;
        return true;
    }
    budget_->wait({weak_from_this(), cost, std::move(granted)});
    return false;
}

void AnswerRoom::finished(std::size_t frame_bytes) {
    // The captured self keeps the room alive until the swap is done, so its destructor gives back
    // the frame's size.
    asio::post(budget_->strand_, [self = shared_from_this(), frame_bytes] {
        auto& budget = *self->budget_;
        if (frame_bytes >= self->held_)
            budget.used_.fetch_add(frame_bytes - self->held_);
        else
            budget.used_.fetch_sub(self->held_ - frame_bytes);
        self->held_ = frame_bytes;
        self->finished_ = true;
        budget.outgoing_.fetch_add(frame_bytes);
        std::uint64_t id = self->id_;
        budget.overdraft_.compare_exchange_strong(id, 0);
        budget.dispatch();
    });
}

}  // namespace lumbro::tunnel
