#pragma once
// Private to src/net: runs blocking work (c-ares, curl) on a thread of its own and resumes the
// awaiting coroutine on its executor with the result.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

namespace lumbro::net {

// The meeting point of an execution context and the threads that run work for it. A thread
// whose work ends after the context has shut down must not touch the context any more: a
// lookup that hangs may outlive the whole runtime. It takes a lock, not a strand: the other
// side is a plain thread that no executor runs.
class OffloadGate : public boost::asio::execution_context::service {
public:
    using key_type = OffloadGate;
    static inline boost::asio::execution_context::id id;

    // What a thread holds while its work runs: the awaiting side's handler and work guard,
    // taken away when the context shuts down first.
    struct Pending {
        virtual ~Pending() = default;
        virtual void deliver() = 0;  // posts the result; called under the gate's lock
        virtual void abandon() = 0;  // drops the handler and guard while the context lives
    };
    struct Shared {
        std::mutex mutex;
        bool open = true;
        std::vector<std::shared_ptr<Pending>> pending;
    };

    explicit OffloadGate(boost::asio::execution_context& context);
    std::shared_ptr<Shared> shared() const { return shared_; }

    // Hands the result over (or drops it when the context has shut down) and forgets `pending`.
    static void finish(Shared& shared, const std::shared_ptr<Pending>& pending);

private:
    void shutdown() override;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

template <class T>
boost::asio::awaitable<T> on_own_thread(std::function<T()> work) {
    namespace asio = boost::asio;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [](auto handler, std::function<T()> work) {
            using Handler = decltype(handler);
            auto executor = asio::get_associated_executor(handler);
            using Guard = asio::executor_work_guard<decltype(executor)>;
            struct Call : OffloadGate::Pending {
                std::optional<Handler> handler;
                std::optional<Guard> guard;
                std::optional<T> result;
                void deliver() override {
                    asio::post(guard->get_executor(),
                               [handler = std::move(*handler),
                                result = std::move(*result)]() mutable {
                                   std::move(handler)(std::move(result));
                               });
                    guard.reset();
                }
                void abandon() override {
                    handler.reset();
                    guard.reset();
                }
            };
            auto call = std::make_shared<Call>();
            call->guard.emplace(executor);
            call->handler.emplace(std::move(handler));
            auto shared =
                asio::use_service<OffloadGate>(asio::query(executor, asio::execution::context))
                    .shared();
            {
                std::lock_guard lock(shared->mutex);
                shared->pending.push_back(call);
            }
            std::thread([work = std::move(work), call, shared]() mutable {
                call->result.emplace(work());
                // TLS leaves OpenSSL state on this thread (its error queue, its random
                // generators). Free it before the result goes out: the thread's own exit may
                // come only after the caller, or the whole process, has ended.
                OPENSSL_thread_stop();
                OffloadGate::finish(*shared, call);
            }).detach();
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace lumbro::net
