#pragma once
// Private to src/net: runs blocking work (c-ares, curl) on a thread of its own and resumes the
// awaiting coroutine on its executor with the result.

#include <functional>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

namespace lumbro::net {

template <class T>
boost::asio::awaitable<T> on_own_thread(std::function<T()> work) {
    namespace asio = boost::asio;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [](auto handler, std::function<T()> work) {
            auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
            std::thread([work = std::move(work), handler = std::move(handler),
                         guard = std::move(guard)]() mutable {
                T result = work();
                // TLS leaves OpenSSL state on this thread (its error queue, its random
                // generators). Free it before the result goes out: the thread's own exit may
                // come only after the caller, or the whole process, has ended.
                OPENSSL_thread_stop();
                auto executor = guard.get_executor();
                asio::post(executor, [handler = std::move(handler),
                                      result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            }).detach();
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace lumbro::net
