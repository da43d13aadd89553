// Blocking work on a thread of its own: the result resumes the caller, and work that outlives
// its io_context leaves that context alone.

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/offload.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lumbro::net::on_own_thread;

namespace {

// Says when the result it is part of has been destroyed.
struct Marker {
    std::promise<void>* destroyed;
    ~Marker() { destroyed->set_value(); }
};
using Result = std::shared_ptr<Marker>;

}  // namespace

TEST(Offload, TheResultResumesTheCallerOnItsContext) {
    asio::io_context ioc;
    std::promise<void> destroyed;
    bool resumed = false;
    std::function<Result()> work = [&] { return std::make_shared<Marker>(&destroyed); };
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            Result result = co_await on_own_thread(std::move(work));
            resumed = result != nullptr;
        },
        asio::detached);
    ioc.run();  // returns once the result is in: the work kept the context busy until then
    EXPECT_TRUE(resumed);
}

TEST(Offload, WorkThatOutlivesItsContextDropsItsResultWithoutTouchingTheContext) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> destroyed;
    bool resumed = false;
    {
        asio::io_context ioc;
        std::function<Result()> work = [released, &destroyed] {
            released.wait();
            return std::make_shared<Marker>(&destroyed);
        };
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                co_await on_own_thread(std::move(work));
                resumed = true;
            },
            asio::detached);
        ioc.poll();  // the coroutine now waits for the thread
    }
    // The context is gone; the work ends only now. Under AddressSanitizer a post to the dead
    // context, or its work count dropped, shows here as a use after free.
    release.set_value();
    EXPECT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(resumed);
}
