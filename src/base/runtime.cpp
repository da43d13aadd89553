#include "base/runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "base/text.hpp"

namespace lumbro::runtime {

std::size_t worker_count() {
    const char* value = std::getenv(WORKER_THREADS_VARIABLE);
    if (!value) {
        auto n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : n;
    }
    std::string_view text = value;
    std::size_t n = 0;
    bool ok = !text.empty() && text.size() <= 9;
    for (char c : text) ok = ok && ascii_isdigit(c);
    if (ok)
        for (char c : text) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (!ok || n == 0) {
        std::fprintf(stderr, "%s must be a positive integer, got \"%s\"\n", WORKER_THREADS_VARIABLE,
                     value);
        std::exit(101);
    }
    return n;
}

namespace {

// Frames and bodies of a megabyte or more are allocated and freed for every request. By default
// glibc serves such blocks with mmap and hands freed memory at the top of a heap back to the
// kernel, so every large request paid for hundreds of page faults; this keeps that memory
// for reuse, up to a bound.
void keep_large_blocks() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace

int run(std::size_t workers, std::function<asio::awaitable<int>()> main) {
    keep_large_blocks();
    asio::io_context ioc(static_cast<int>(workers));
    auto guard = asio::make_work_guard(ioc);
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        try {
            threads.emplace_back([&ioc] { ioc.run(); });
        } catch (const std::system_error& e) {
            // Too many workers for the system: stop before anything runs.
            std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
            guard.reset();
            ioc.stop();
            for (auto& t : threads) t.join();
            return 101;
        }
    }

    auto result = asio::co_spawn(ioc, main(), asio::use_future);
    int status = result.get();  // the main coroutine catches everything it can fail with
    guard.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    return status;
}

}  // namespace lumbro::runtime
