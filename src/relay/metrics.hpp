#pragma once
// Private to src/relay: the relay's counters, shown by /metrics (Prometheus text format) and by
// the dashboard. Every worker thread adds to them, so they are relaxed atomics; nothing here
// holds a token or a visitor's address.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumbro::relay {

// One tunnel's public traffic.
struct TunnelStats {
    std::chrono::system_clock::time_point connected_since = std::chrono::system_clock::now();
    std::atomic<std::uint64_t> requests{0};
    // Answers of status 500 and above, the relay's own 502, 503 and 504 included.
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> bytes_in{0};   // request bodies
    std::atomic<std::uint64_t> bytes_out{0};  // response bodies
    // Milliseconds since the Unix epoch of the last request; 0 before the first.
    std::atomic<std::int64_t> last_request_ms{0};

    void record(unsigned status, std::size_t in, std::size_t out);
};

// Why a tunnel upgrade was refused.
enum class Refusal { invalid_token, invalid_name, reserved_name, name_taken, no_free_name, not_websocket };

class Metrics {
public:
    // Upper bounds, in seconds, of the request duration histogram.
    static constexpr std::array<double, 12> DURATION_BUCKETS{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                             0.5,   1,    2.5,   5,    10,  30};

    void request_started() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
    // A request answered after request_started.
    void request_finished(unsigned status, std::chrono::steady_clock::duration took, std::size_t in,
                          std::size_t out);
    // A request answered with an error before it was read whole (400, 413, 431).
    void request_refused(unsigned status);
    void upgrade_refused(Refusal reason);

    // The Prometheus text exposition of every counter, with `tunnels` connected now.
    std::string render(std::size_t tunnels) const;

private:
    void count_status(unsigned status);

    std::array<std::atomic<std::uint64_t>, 5> by_class_{};  // 1xx .. 5xx
    std::array<std::atomic<std::uint64_t>, DURATION_BUCKETS.size() + 1> buckets_{};  // last: +Inf
    std::atomic<std::uint64_t> duration_micros_{0};
    std::atomic<std::uint64_t> bytes_in_{0};
    std::atomic<std::uint64_t> bytes_out_{0};
    std::atomic<std::int64_t> in_flight_{0};
    std::array<std::atomic<std::uint64_t>, 6> refused_{};
};

}  // namespace lumbro::relay
