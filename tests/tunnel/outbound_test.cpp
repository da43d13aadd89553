// The outbound queue: order, backpressure at 64 messages, the end once every sender is gone or
// the queue is finished, and quiet drops once the receiver has closed.

#include "tunnel/outbound.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tunnel/forward.hpp"

namespace lumbro::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs coroutines on three threads of its own, so the test's thread can block on their futures.
class Runtime {
public:
    // The guard exists before the threads start; without it run() would return at once for lack of
    // work.
    Runtime() : guard_(asio::make_work_guard(ioc_)) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        // Abandons what is still suspended, so the joins do not wait for a receive that would not
        // complete.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        // The future also carries an exception out of the task, which get() throws in the test.
        return asio::co_spawn(ioc_, std::move(task), asio::use_future);
    }
    asio::any_io_executor executor() { return ioc_.get_executor(); }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Takes its arguments by value, since the coroutine may still be suspended after the caller's
// expression is over. False means that the message was dropped.
asio::awaitable<bool> send_text(Outbound out, std::string text) {
    OutMessage message{OutMessage::Kind::text, std::move(text)};
    co_return co_await out.send(std::move(message));
}

// Takes a pointer, so the queue has to outlive the coroutine.
asio::awaitable<std::optional<OutMessage>> receive(OutboundQueue* queue) { co_return co_await queue->receive(); }

TEST(OutboundQueue, FullQueueMakesSendersWaitAndKeepsOrder) {
    Runtime rt;
    auto [out, queue] = make_outbound_queue(rt.executor());
    for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i)
        ASSERT_TRUE(rt.spawn(send_text(out, std::to_string(i))).get());
    // The loop has filled the queue with "0" to "63", so this message finds no free place.
    auto waiting = rt.spawn(send_text(out, "65th"));
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "a full queue must make the sender wait";

    auto first = rt.spawn(receive(&queue)).get();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "0");
    // Taking "0" out freed one place, which lets the waiting send finish.
    EXPECT_TRUE(waiting.get());
    for (std::size_t i = 1; i < OUTBOUND_QUEUE_CAPACITY; ++i)
        EXPECT_EQ(rt.spawn(receive(&queue)).get()->payload, std::to_string(i));
    // The sender that had to wait comes last, behind "1" to "63".
    EXPECT_EQ(rt.spawn(receive(&queue)).get()->payload, "65th");
}

// Two handles are dropped one at a time, to show that the end depends on the last one and not on
// the first.
TEST(OutboundQueue, EndsOnceEverySenderIsGoneAndTheQueueIsDrained) {
    Runtime rt;
    auto [out, queue] = make_outbound_queue(rt.executor());
    Outbound copy = out;
    ASSERT_TRUE(rt.spawn(send_text(out, "a")).get());
    { auto gone = std::move(out); }
    auto next = rt.spawn(receive(&queue)).get();
    EXPECT_EQ(next->payload, "a");
    // One handle is still there: the queue has not ended.
    auto pending = rt.spawn(receive(&queue));
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    // The receive that is already waiting gets this message; no new receive is needed.
    ASSERT_TRUE(rt.spawn(send_text(copy, "b")).get());
    EXPECT_EQ(pending.get()->payload, "b");
    { auto gone = std::move(copy); }
    // With the last handle gone and nothing queued, receive returns no value instead of waiting.
    EXPECT_FALSE(rt.spawn(receive(&queue)).get());
}

TEST(OutboundQueue, ClosedQueueDropsWaitingAndLaterSends) {
    Runtime rt;
    auto [out, queue] = make_outbound_queue(rt.executor());
    for (std::size_t i = 0; i < OUTBOUND_QUEUE_CAPACITY; ++i) ASSERT_TRUE(rt.spawn(send_text(out, "x")).get());
    auto waiting = rt.spawn(send_text(out, "blocked"));
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    // Closes while one sender is blocked on the full queue: that send has to finish with false,
    // not hang.
    queue.close();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(rt.spawn(send_text(out, "later")).get());
}

TEST(OutboundQueue, FinishEndsTheQueueBehindWhatIsQueuedWhileHandlesRemain) {
    Runtime rt;
    auto [out, queue] = make_outbound_queue(rt.executor());
    Outbound still_held = out;
    ASSERT_TRUE(rt.spawn(send_text(out, "queued")).get());
    // The end takes its place behind "queued", so that message is still delivered first.
    out.finish();
    EXPECT_EQ(rt.spawn(receive(&queue)).get()->payload, "queued");
    EXPECT_FALSE(rt.spawn(receive(&queue)).get()) << "the end, although a handle is still held";
    queue.close();
    // After the close a remaining handle can still be used, but its send reports false.
    EXPECT_FALSE(rt.spawn(send_text(still_held, "late")).get());
}

TEST(OutboundQueue, ClosedQueueGivesBackTheRoomOfWhatIsStillQueued) {
    Runtime rt;
    auto budget = AnswerBudget::create(rt.executor(), 1000);
    auto [out, queue] = make_outbound_queue(rt.executor());
    auto room = budget->room();
    // Takes 600 of the 1000 bytes without a request. The room then moves into the message, so
    // destroying the message is what gives the bytes back.
    room->finished(600);
    OutMessage message{OutMessage::Kind::text, "frame", std::move(room)};
    // The handle and message are passed as parameters, which are kept in the coroutine's frame;
    // captures would stay behind in the lambda object.
    ASSERT_TRUE(rt.spawn([](Outbound o, OutMessage m) -> asio::awaitable<bool> {
                    co_return co_await o.send(std::move(m));
                }(out, std::move(message)))
                    .get());
    // A forwarding task that never answers keeps its handle; the queue's content goes anyway.
    queue.close();
    // The room may be given back on another thread after close() returns, so the test polls for up
    // to 10 s.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (budget->used() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(budget->used(), 0u);
}

TEST(Forwarding, ResponseHeadersKeepVisibleAsciiAndTheLastValue) {
    http::HeaderList in = {{"set-cookie", "a=1"}, {"x-tab", "a\tb"},      {"set-cookie", "b=2"},
                           {"x-utf8", "caf\xc3\xa9"}, {"x-ctl", "a\x01"}, {"x-del", "a\x7f"}};
    // Of the two set-cookie values the later "b=2" remains. The tab is allowed, while a byte above
    // ASCII, 0x01 or 0x7F drops the whole header, not just the byte.
    proto::Headers want = {{"set-cookie", "b=2"}, {"x-tab", "a\tb"}};
    EXPECT_EQ(response_headers(in), want);
}

// A method made of HTTP token characters passes unchanged, so "get" stays in lower case. An empty
// one, or one with a space, line break or non-ASCII byte, becomes GET as a whole.
TEST(Forwarding, MethodRule) {
    struct Case {
        std::string in, out;
    } cases[] = {{"PROPFIND", "PROPFIND"}, {"get", "get"}, {"", "GET"},           {"GE T", "GET"},
                 {"GET\r\n", "GET"},       {"M!#$%&'*+-.^_`|~9", "M!#$%&'*+-.^_`|~9"}, {"caf\xc3\xa9", "GET"}};
    for (const auto& c : cases) EXPECT_EQ(effective_method(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumbro::tunnel
