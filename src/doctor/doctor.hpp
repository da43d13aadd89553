#pragma once
// The doctor command: five connectivity probes and their report.

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"

namespace lumbro::doctor {

// Prints the report on standard output. Fails only when the server URL does not parse; every
// probe failure is part of the report.
boost::asio::awaitable<Result<>> run_doctor(config::Config config);

// A duration in the largest of s, ms, µs and ns that holds at least one whole unit, with the
// exact remainder as a fraction without trailing zeros: "2s", "1.5s", "152.837601ms", "987ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

// The token as the report shows it: "****" under 11 bytes, else the first 6 bytes, "..." and
// the last 4 bytes, each cut moved inwards to a UTF-8 character boundary.
std::string mask_token(std::string_view token);

// The WebSocket URL of the handshake probe: "https://" becomes "wss://", then "http://" becomes
// "ws://" anywhere in the text, and "/api/tunnel?name=doctor-probe" is appended.
std::string probe_websocket_url(std::string_view server_text);

}  // namespace lumbro::doctor
