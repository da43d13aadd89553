#pragma once
// One connection to the relay, from the WebSocket URL to the end of the connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/client.hpp"
#include "http/stream_client.hpp"
#include "tunnel/answer_budget.hpp"

namespace lumbro::tunnel {

// The keepalive period; the relay counts as gone after SILENCE_PERIODS periods without a byte.
inline constexpr std::chrono::milliseconds KEEPALIVE_PERIOD{25'000};
inline constexpr int SILENCE_PERIODS = 3;

// Hidden knob for tests: LUMBRO_KEEPALIVE_MS replaces the 25 s keepalive period (and with it
// the silence limit of three periods). Nothing else reads it; it is not documented for users.
inline constexpr const char* KEEPALIVE_VARIABLE = "LUMBRO_KEEPALIVE_MS";
std::chrono::milliseconds keepalive_period();

// How a session ended.
struct SessionEnd {
    // A clean end (the relay closed, the connection ended, or the writer is gone) carries the
    // tunnel id of the last `ready` frame, if any; anything else is an error.
    Result<std::optional<std::string>> outcome;
    // The relay sent `ready`: the tunnel was up, whatever the outcome.
    bool was_ready = false;
};

// Serves one relay connection. Its end waits for the answers already queued, never for local
// requests still under way: their answers are dropped, and streams are stopped. Runs on a
// strand of its own, with its streams.
boost::asio::awaitable<SessionEnd> run_session(std::string server_url, std::string token,
                                               std::optional<std::string> name, std::string local_host,
                                               std::uint16_t local_port, http::Client client,
                                               std::shared_ptr<AnswerBudget> budget,
                                               http::StreamClient stream_client);

// "server rejected handshake: HTTP {status}\n  {body}{hint}".
std::string rejection_message(unsigned status, std::string_view body);

}  // namespace lumbro::tunnel
