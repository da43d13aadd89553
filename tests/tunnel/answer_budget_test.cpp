// The answer budget: room granted in order while it fits, waiting otherwise, the one answer that
// goes beyond the budget when nothing is on its way out, and everything given back at the end.

#include "tunnel/answer_budget.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace lumbro::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runtime {
public:
    Runtime() : guard_(asio::make_work_guard(ioc_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Asks for room for `bytes` body bytes (4 bytes of room per 3 bytes of body); ready once granted.
std::shared_future<void> ask(AnswerRoom& room, std::size_t bytes) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> granted = done->get_future().share();
    if (room.request(bytes, [done] { done->set_value(); })) done->set_value();
    return granted;
}

bool granted_now(const std::shared_future<void>& f) { return f.wait_for(0ms) == std::future_status::ready; }
bool granted_soon(const std::shared_future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }
// For what must not happen: a while to show it does not.
bool still_waiting(const std::shared_future<void>& f) { return f.wait_for(200ms) == std::future_status::timeout; }

// Waits until the strand has settled what a room gave back.
bool used_becomes(const AnswerBudget& budget, std::size_t bytes) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (budget.used() == bytes) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(AnswerBudget, GrantsInOrderWhileItFitsAndWaitersGoOnWhenFramesAreGiven) {
    Runtime rt;
    auto budget = AnswerBudget::create(rt.executor(), 4000);
    auto a = budget->room(), b = budget->room(), c = budget->room(), d = budget->room();
    EXPECT_TRUE(granted_now(ask(*a, 1500)));  // 2000 of room
    EXPECT_TRUE(granted_now(ask(*b, 1500)));  // the budget is full
    a->finished(2000);                        // a's frame is on its way out

    auto c_waits = ask(*c, 300);
    EXPECT_TRUE(still_waiting(c_waits)) << "the budget is full and a frame is about to be given back";
    // Behind c, although it would fit once c has its room.
    auto d_waits = ask(*d, 3);
    EXPECT_TRUE(still_waiting(d_waits));

    a.reset();  // the frame has been written
    EXPECT_TRUE(granted_soon(c_waits));
    EXPECT_TRUE(granted_soon(d_waits));
    EXPECT_TRUE(used_becomes(*budget, 2000 + 400 + 4));

    b.reset(), c.reset(), d.reset();
    EXPECT_TRUE(used_becomes(*budget, 0));
}

TEST(AnswerBudget, AnswersThatAllWaitForEachOtherLetTheFirstGoBeyondTheBudget) {
    Runtime rt;
    auto budget = AnswerBudget::create(rt.executor(), 4000);
    auto a = budget->room(), b = budget->room();
    ASSERT_TRUE(granted_now(ask(*a, 1500)));
    ASSERT_TRUE(granted_now(ask(*b, 1500)));

    // Both bodies go on and nothing is on its way out: waiting would be for ever.
    auto a_more = ask(*a, 3000);
    EXPECT_TRUE(granted_soon(a_more)) << "the first waiter goes beyond the budget";
    EXPECT_TRUE(granted_now(ask(*a, 300))) << "and on, until its body is read";
    auto b_more = ask(*b, 300);
    EXPECT_TRUE(still_waiting(b_more)) << "one answer at a time goes beyond the budget";

    a->finished(8000);
    EXPECT_TRUE(still_waiting(b_more)) << "a's frame is on its way out";
    a.reset();
    EXPECT_TRUE(granted_soon(b_more));
    EXPECT_TRUE(used_becomes(*budget, 2400));

    // A single answer larger than the whole budget goes when nothing else holds room.
    b.reset();
    auto huge = budget->room();
    EXPECT_TRUE(granted_soon(ask(*huge, 30000)));
}

TEST(AnswerBudget, AnswerThatEndsWhileWaitingHoldsNothingUp) {
    Runtime rt;
    auto budget = AnswerBudget::create(rt.executor(), 4000);
    auto a = budget->room(), b = budget->room(), c = budget->room();
    ASSERT_TRUE(granted_now(ask(*a, 1500)));
    a->finished(2000);
    auto b_waits = ask(*b, 3000);
    ASSERT_TRUE(still_waiting(b_waits));
    b.reset();  // its local request failed meanwhile

    EXPECT_TRUE(granted_soon(ask(*c, 1500)));
    EXPECT_TRUE(used_becomes(*budget, 4000));
    a.reset(), c.reset();
    EXPECT_TRUE(used_becomes(*budget, 0));
}

}  // namespace
}  // namespace lumbro::tunnel
