/*
 * Keeps an HTTP tunnel up: it settles the name, port, server and token once, then runs one session
 * after another. Setup errors are returned to the caller, whereas the loop has no exit of its own,
 * so a session's end leads to a pause and a new session. The local client, the budget and the
 * stream client outlive the sessions, so bytes still held by an earlier session's answers count
 * against the next one.
 */
#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "http/stream_client.hpp"
#include "tunnel/answer_budget.hpp"
#include "tunnel/session.hpp"

namespace lumbro::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds FIRST_DELAY{500};
constexpr std::chrono::milliseconds MAX_DELAY{10'000};

// A decimal number from 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Catches both an empty text and a lone "+".
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (!ascii_isdigit(c)) return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        // Checked after each digit, so value never passes 655359 and cannot overflow: "70000" is
        // refused at its last digit, while "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// The client for the local server: redirects passed back, no time limits, no decoding.
http::Settings local_client_settings() {
    http::Settings settings;
    settings.max_redirects = 0;
    settings.protocols = "http";
    settings.max_idle = std::chrono::seconds(90);
    return settings;
}

}  // namespace

asio::awaitable<Result<>> run_http(Http http, config::Config config) {
    std::string name;
    if (http.name) {
        name = *http.name;
    } else {
        auto answer = console::prompt("App name (2-32 chars, lowercase a-z 0-9 -, e.g. my-app): ");
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (answer->empty()) co_return fail("app name is required");
        name = std::move(*answer);
    }

    std::uint16_t port = 0;
    if (http.port) {
        port = *http.port;
    } else {
        auto answer = console::prompt("Local port (e.g. 3000): ");
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        auto parsed = parse_port(*answer);
        if (!parsed) co_return fail("invalid port");
        port = *parsed;
    }

    auto server = config::server_url(config);
    if (!server) co_return std::unexpected(std::move(server.error()));
    if (!config.token) co_return fail("not logged in. Run: lumbro login");
    const std::string token = *config.token;

    auto executor = co_await asio::this_coro::executor;
    auto local_client = http::Client::create(executor, local_client_settings());
    if (!local_client) co_return std::unexpected(std::move(local_client.error()));

    auto budget = AnswerBudget::create(executor);
    // Streams reach the local server through a client of their own, with the same idle limit.
    http::StreamClient stream_client(local_client_settings().max_idle);

    auto delay = FIRST_DELAY;
    asio::steady_timer sleep(executor);
    for (;;) {
        auto ended = co_await run_session(*server, token, name, http.host, port, *local_client, budget,
                                          stream_client);
        // An error is logged, a string becomes the name for the following sessions, and an empty
        // outcome changes nothing; all three reconnect.
        if (!ended.outcome) {
            log::write(log::Level::warn, "lumbro::tunnel", "session ended, will reconnect",
                       {{"error", ended.outcome.error().report()}});
        } else if (*ended.outcome) {
            name = std::move(**ended.outcome);
        }
        // A tunnel that was up comes back quickly, however it ended; attempts that never got
        // that far back off.
        if (ended.outcome || ended.was_ready) delay = FIRST_DELAY;
        // While attempts keep failing the pauses run 500 ms, 1 s, 2 s, 4 s, 8 s and then 10 s; a
        // session that had been ready puts the next pause back to 500 ms.
        sleep.expires_after(delay);
        // as_tuple hands a timer error back as a value instead of throwing it.
        co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
        delay = std::min(delay * 2, MAX_DELAY);
    }
}

}  // namespace lumbro::tunnel
