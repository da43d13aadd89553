#pragma once
// The memory that answers from the local server may take together: the body bytes read and
// the frames they become, until each frame has been written to the relay (or dropped).
//
// An answer asks for room before it keeps body bytes: the whole announced length at once when
// the local server gave one, more as the body grows otherwise. Room is granted in the order it
// was asked for while it fits in the budget; an answer that does not fit waits, and its local
// response is not read meanwhile.
//
// Waiting cannot hang the tunnel: when the first waiting answer does not fit and no finished
// answer holds room (nothing is about to be written and given back), that answer may go beyond
// the budget until its body is read. One answer at a time does so, which bounds the memory by
// the budget plus one largest answer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include "http/client.hpp"

namespace lumbro::tunnel {

// The default budget: room for about 48 answers of 1 MiB on their way to the relay.
inline constexpr std::size_t ANSWER_BUDGET = 64u << 20;

class AnswerRoom;

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
public:
    // Safe to use from any thread; its waiting list lives on a strand of `executor`.
    static std::shared_ptr<AnswerBudget> create(boost::asio::any_io_executor executor,
                                                std::size_t capacity = ANSWER_BUDGET);

    // A new answer's share, empty at first.
    std::shared_ptr<AnswerRoom> room();

    std::size_t capacity() const { return capacity_; }
    // Bytes granted and not yet given back.
    std::size_t used() const { return used_.load(); }

    AnswerBudget(boost::asio::any_io_executor executor, std::size_t capacity);

private:
    friend class AnswerRoom;

    struct Waiter {
        std::weak_ptr<AnswerRoom> room;
        std::size_t bytes = 0;
        std::function<void()> granted;
    };

    // Takes `bytes` at once when the rules allow it without waiting.
    bool try_take(std::uint64_t room_id, std::size_t bytes);
    void wait(Waiter waiter);
    // On the strand: grants what the rules allow, in order.
    void dispatch();
    void wake();
    void give_back(std::uint64_t room_id, std::size_t bytes, bool finished);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    const std::size_t capacity_;
    std::atomic<std::size_t> used_{0};
    // Held by finished answers, whose frames are on their way out.
    std::atomic<std::size_t> outgoing_{0};
    // Someone waits: new requests go behind.
    std::atomic<bool> queued_{false};
    // The answer allowed beyond the budget, 0 when none.
    std::atomic<std::uint64_t> overdraft_{0};
    std::atomic<std::uint64_t> next_id_{1};
    // Touched on the strand only.
    std::deque<Waiter> waiters_;
};

// One answer's share of the budget. The HTTP client asks for it while reading the body (as the
// request's body gate); once the answer is encoded it becomes the size of the frame; it is
// given back when the last owner (the forwarding task, then the queued message) lets go.
class AnswerRoom : public http::BodyGate, public std::enable_shared_from_this<AnswerRoom> {
public:
    AnswerRoom(std::shared_ptr<AnswerBudget> budget, std::uint64_t id);
    ~AnswerRoom() override;
    AnswerRoom(const AnswerRoom&) = delete;
    AnswerRoom& operator=(const AnswerRoom&) = delete;

    // Room for `bytes` more body bytes, counted as the base64 text they become.
    bool request(std::size_t bytes, std::function<void()> granted) override;
    // The answer is complete: from now on it holds exactly its frame's size.
    void finished(std::size_t frame_bytes);

private:
    friend class AnswerBudget;
    std::shared_ptr<AnswerBudget> budget_;
    const std::uint64_t id_;
    // Body bytes asked for so far.
    std::size_t body_bytes_ = 0;
    // Granted and not given back. Changed by one party at a time: the HTTP client while it
    // reads, the budget's strand while the client waits for it, then the strand once finished.
    std::size_t held_ = 0;
    bool finished_ = false;
};

}  // namespace lumbro::tunnel
