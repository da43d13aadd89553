/*
 * Counts public traffic and refused tunnel upgrades, and prints the totals as Prometheus text. A
 * served request is bracketed by request_started and request_finished, while one refused early
 * goes to request_refused alone. Atomic adds lose no counts between threads, but relaxed order
 * ties no two counters together, so text rendered during traffic may show one already updated and
 * another not yet.
 */
#include "relay/metrics.hpp"

#include <fmt/format.h>

namespace lumbro::relay {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// Indexed by the value of Refusal, so the order must match the enum. A new reason needs an entry
// here and a larger refused_ array.
constexpr std::array<const char*, 6> REFUSAL_NAMES{"invalid_token", "invalid_name", "reserved_name",
                                                   "name_taken",    "no_free_name", "not_websocket"};

}  // namespace

void TunnelStats::record(unsigned status, std::size_t in, std::size_t out) {
    requests.fetch_add(1, relaxed);
    if (status >= 500) errors.fetch_add(1, relaxed);
    bytes_in.fetch_add(in, relaxed);
    bytes_out.fetch_add(out, relaxed);
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    last_request_ms.store(now.count(), relaxed);
}

void Metrics::count_status(unsigned status) {
    // Status 404 gives 404 / 100 - 1 = 3, the 4xx slot. The range test keeps the index inside the
    // five slots; 999 is counted in no class.
    if (status >= 100 && status < 600) by_class_[status / 100 - 1].fetch_add(1, relaxed);
}

void Metrics::request_finished(unsigned status, std::chrono::steady_clock::duration took, std::size_t in,
                               std::size_t out) {
    // Takes back the add made by request_started; a call without that start would push the gauge
    // below zero.
    in_flight_.fetch_sub(1, relaxed);
    count_status(status);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
    double seconds = static_cast<double>(micros) / 1e6;
    // The bounds are inclusive, as Prometheus's "le" label requires: 0.005 s stays in bucket 0,
    // 0.03 s passes three bounds and lands in bucket 3 (0.05), and 31 s runs off the end into the
    // +Inf slot.
    std::size_t bucket = 0;
    while (bucket < DURATION_BUCKETS.size() && seconds > DURATION_BUCKETS[bucket]) ++bucket;
    buckets_[bucket].fetch_add(1, relaxed);
    // Summed as whole microseconds so that an integer atomic suffices; render divides by 1e6.
    duration_micros_.fetch_add(static_cast<std::uint64_t>(micros), relaxed);
    bytes_in_.fetch_add(in, relaxed);
    bytes_out_.fetch_add(out, relaxed);
}

void Metrics::request_refused(unsigned status) { count_status(status); }

void Metrics::upgrade_refused(Refusal reason) { refused_[static_cast<std::size_t>(reason)].fetch_add(1, relaxed); }

std::string Metrics::render(std::size_t tunnels) const {
    std::string out;
    auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    };
    family("lumbro_relay_tunnels", "gauge", "Tunnels connected now.");
    out += fmt::format("lumbro_relay_tunnels {}\n", tunnels);

    family("lumbro_relay_requests_total", "counter", "Public requests answered, by status class.");
    for (std::size_t i = 0; i < by_class_.size(); ++i)
        out += fmt::format("lumbro_relay_requests_total{{code=\"{}xx\"}} {}\n", i + 1, by_class_[i].load(relaxed));

    family("lumbro_relay_requests_in_flight", "gauge", "Public requests waiting for their answer.");
    out += fmt::format("lumbro_relay_requests_in_flight {}\n", in_flight_.load(relaxed));

    family("lumbro_relay_request_duration_seconds", "histogram",
           "Time from a public request's head to its answer, in seconds.");
    // Each stored bucket holds only its own range, while the text format wants running totals, so
    // they are added up here.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < DURATION_BUCKETS.size(); ++i) {
        cumulative += buckets_[i].load(relaxed);
        out += fmt::format("lumbro_relay_request_duration_seconds_bucket{{le=\"{}\"}} {}\n", DURATION_BUCKETS[i],
                           cumulative);
    }
    cumulative += buckets_.back().load(relaxed);
    out += fmt::format("lumbro_relay_request_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
    out += fmt::format("lumbro_relay_request_duration_seconds_sum {}\n",
                       static_cast<double>(duration_micros_.load(relaxed)) / 1e6);
    // Printed from the running total, so it equals the +Inf bucket even when requests finish
    // during rendering.
    out += fmt::format("lumbro_relay_request_duration_seconds_count {}\n", cumulative);

    family("lumbro_relay_received_bytes_total", "counter", "Bytes of public request bodies.");
    out += fmt::format("lumbro_relay_received_bytes_total {}\n", bytes_in_.load(relaxed));
    family("lumbro_relay_sent_bytes_total", "counter", "Bytes of public response bodies.");
    out += fmt::format("lumbro_relay_sent_bytes_total {}\n", bytes_out_.load(relaxed));

    family("lumbro_relay_upgrades_refused_total", "counter", "Tunnel upgrades refused, by reason.");
    for (std::size_t i = 0; i < refused_.size(); ++i)
        out += fmt::format("lumbro_relay_upgrades_refused_total{{reason=\"{}\"}} {}\n", REFUSAL_NAMES[i],
                           refused_[i].load(relaxed));
    return out;
}

}  // namespace lumbro::relay
