#pragma once
// The async runtime: one io_context driven by a pool of worker threads.

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace lumbro::runtime {

namespace asio = boost::asio;

inline constexpr const char* WORKER_THREADS_VARIABLE = "LUMBRO_WORKER_THREADS";

// LUMBRO_WORKER_THREADS when set (a positive decimal integer, else the process stops),
// otherwise the number of logical processors, or 1 when unknown.
std::size_t worker_count();

// Runs `main` on a fresh runtime with `workers` threads until it finishes and returns its value.
// When the threads cannot all be started it says so on standard error and returns 101 at once.
int run(std::size_t workers, std::function<asio::awaitable<int>()> main);

}  // namespace lumbro::runtime
