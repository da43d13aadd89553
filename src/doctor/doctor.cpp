// The doctor command: DNS over HTTPS, classic DNS, TCP, HTTPS and the WebSocket upgrade to the
// relay, one probe after another, each reported on one line.

#include "doctor/doctor.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/console.hpp"
#include "base/text.hpp"
#include "http/client.hpp"
#include "net/net.hpp"
#include "net/roots.hpp"
#include "url/url.hpp"

// GCC 12 pairs the class-specific operator delete of Asio's coroutine frames with the
// aligned_alloc inside their operator new once it inlines a coroutine's start, and warns about a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumbro::doctor {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TCP_PROBE_DEADLINE = 10s;
constexpr auto HTTPS_PROBE_LIMIT = 15s;
constexpr long HTTPS_PROBE_MAX_REDIRECTS = 10;

// One line of the report: the label goes out (and is flushed, so it shows while the probe
// runs) when the probe starts, the result completes the line.
class ProbeLine {
public:
    explicit ProbeLine(std::string_view label) : start_(Clock::now()) {
        console::out(label);
        (void)console::flush();  // a console that cannot be flushed still gets the report
    }

    void ok() { finish(fmt::format("OK ({})\n", elapsed())); }
    void ok(std::string_view detail) { finish(fmt::format("OK ({}): {}\n", elapsed(), detail)); }
    void fail(std::string_view message) {
        finish(fmt::format("FAIL ({}): {}\n", elapsed(), message));
    }

private:
    std::string elapsed() const { return format_elapsed(Clock::now() - start_); }
    static void finish(std::string_view text) {
        console::out(text);
        (void)console::flush();
    }
    Clock::time_point start_;
};

// Probes 1 and 2: one resolver profile; the list on success.
std::optional<net::AddressList> report_lookup(ProbeLine& line,
                                              const Result<net::AddressList>& result) {
    if (!result) {
        line.fail(result.error().message);
        return std::nullopt;
    }
    std::string first = result->empty() ? std::string() : net::format_endpoint(result->front());
    line.ok(fmt::format("{} address(es), first={}", result->size(), first));
    return *result;
}

// Probe 3: a TCP connection to the first address, closed again at once.
asio::awaitable<void> probe_tcp(const net::tcp::endpoint& address) {
    using namespace asio::experimental::awaitable_operators;
    ProbeLine line(fmt::format("[3/5] TCP connect {} ... ", net::format_endpoint(address)));
    asio::steady_timer deadline(co_await asio::this_coro::executor, TCP_PROBE_DEADLINE);
    auto outcome = co_await (net::connect_address(address) ||
                             deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) {
        line.fail(fmt::format("timeout after {}", format_elapsed(TCP_PROBE_DEADLINE)));
        co_return;
    }
    auto& socket = std::get<0>(outcome);
    if (!socket) {
        line.fail(socket.error().message);
        co_return;
    }
    line.ok();
}

bool is_address_literal(std::string_view host) {
    if (host.starts_with('[')) return true;
    boost::system::error_code ec;
    asio::ip::make_address_v4(std::string(host), ec);
    return !ec;
}

// The HTTP client of probe 4: the relay's host pinned to the first address, redirects
// followed, one limit on the whole request, TLS against the compiled-in roots only.
Result<http::Client> make_probe_client(asio::any_io_executor executor, const std::string& host,
                                       std::uint16_t port, const net::tcp::endpoint& address) {
    http::Settings settings;
    settings.max_redirects = HTTPS_PROBE_MAX_REDIRECTS;
    settings.total_timeout = HTTPS_PROBE_LIMIT;
    settings.ca_pem = std::string(net::compiled_roots_pem());
    if (!host.empty() && !is_address_literal(host)) {
        auto ip = address.address();
        std::string ip_text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
        // The URL's port, and the default ports a redirect to the same host most often uses.
        std::array<std::uint16_t, 3> ports{port, 443, 80};
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (i > 0 && ports[i] == port) continue;
            settings.resolve.push_back(fmt::format("{}:{}:{}", host, ports[i], ip_text));
        }
    }
    return http::Client::create(std::move(executor), std::move(settings));
}

// Probe 4: a GET of the server URL; any answer counts, only its status is shown.
asio::awaitable<void> probe_https(const std::string& server, const std::string& host,
                                  std::uint16_t port, const net::tcp::endpoint& address) {
    ProbeLine line(fmt::format("[4/5] HTTPS GET {} ... ", server));
    auto client = make_probe_client(co_await asio::this_coro::executor, host, port, address);
    if (!client) {
        line.fail(client.error().message);
        co_return;
    }
    http::Request request;
    request.method = "GET";
    request.url = server;
    request.head_only = true;  // the status is all the probe shows
    auto response = co_await client->send(std::move(request));
    if (!response) {
        line.fail(response.error().message);
        co_return;
    }
    line.ok(fmt::format("HTTP {}", response->status));
}

// Probe 5: the authenticated WebSocket upgrade against the first address.
asio::awaitable<void> probe_websocket(const std::string& server, const std::string& token,
                                      const net::tcp::endpoint& address) {
    ProbeLine line(fmt::format("[5/5] WebSocket handshake with token {} ... ", mask_token(token)));
    auto request = net::make_upgrade_request(probe_websocket_url(server));
    if (!request) {
        line.fail(request.error().message);
        co_return;
    }
    if (!net::is_valid_header_value(token)) {
        line.fail("token contains a control character and cannot be sent in a header");
        co_return;
    }
    request->add_header("authorization", fmt::format("Bearer {}", token));

    auto socket = co_await net::connect_address(address);
    if (!socket) {
        line.fail(socket.error().message);
        co_return;
    }
    boost::system::error_code ignored;
    socket->set_option(net::tcp::no_delay(true), ignored);

    auto handshake = co_await net::open_websocket(std::move(*request), std::move(*socket));
    if (handshake) {
        // The connection is dropped without a close message.
        line.ok("handshake OK");
        co_return;
    }
    const auto& error = handshake.error();
    if (error.rejected() && error.response) {
        const std::string& body = error.response->body;
        std::string_view text = is_valid_utf8(body) ? trim(body) : std::string_view();
        line.fail(fmt::format("HTTP {}: {}", net::status_text(error.response->status), text));
        co_return;
    }
    line.fail(error.text);
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    struct Unit {
        std::int64_t nanos;
        int digits;
        std::string_view name;
    };
    static constexpr std::array<Unit, 3> units{{
        {1'000'000'000, 9, "s"},
        {1'000'000, 6, "ms"},
        {1'000, 3, "\u00b5s"},
    }};
    const std::int64_t n = elapsed.count() < 0 ? 0 : elapsed.count();
    for (const auto& unit : units) {
        if (n < unit.nanos) continue;
        std::string text = fmt::format("{}", n / unit.nanos);
        if (std::int64_t rest = n % unit.nanos; rest != 0) {
            std::string fraction = fmt::format("{:0{}}", rest, unit.digits);
            fraction.erase(fraction.find_last_not_of('0') + 1);
            text += '.';
            text += fraction;
        }
        text += unit.name;
        return text;
    }
    return fmt::format("{}ns", n);
}

std::string mask_token(std::string_view token) {
    if (token.size() < 11) return "****";
    auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(token[i]) & 0xC0) == 0x80;
    };
    // Never split a character: the head ends and the tail starts on a character boundary.
    std::size_t head = 6;
    while (head > 0 && continuation(head)) --head;
    std::size_t tail = token.size() - 4;
    while (tail < token.size() && continuation(tail)) ++tail;
    return fmt::format("{}...{}", token.substr(0, head), token.substr(tail));
}

std::string probe_websocket_url(std::string_view server_text) {
    auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
        for (std::size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    std::string url = replace_all(std::string(server_text), "https://", "wss://");
    url = replace_all(std::move(url), "http://", "ws://");
    return url + "/api/tunnel?name=doctor-probe";
}

asio::awaitable<Result<>> run_doctor(config::Config config) {
    const std::string server = config.server.value_or(std::string(config::DEFAULT_SERVER_URL));
    const std::optional<std::string>& token = config.token;

    console::out("lumbro doctor\n");
    console::out(fmt::format("  server : {}\n", server));
    console::out(fmt::format("  token  : {}\n", token ? "set" : "<unset>"));
    console::out("\n");

    auto url = url::Url::parse(server);
    if (!url) {
        (void)console::flush();
        co_return std::unexpected(std::move(url.error()));
    }
    const std::string host = url->host();
    const std::uint16_t port = url->port().value_or(url->scheme() == "https" ? 443 : 80);

    ProbeLine doh_line(fmt::format("[1/5] DNS over HTTPS to {}:443 ... ", net::DOH_SERVER_NAME));
    auto doh = report_lookup(doh_line, co_await net::resolve_doh(host, port));
    ProbeLine classic_line("[2/5] DNS over UDP/TCP to 1.1.1.1 + 8.8.8.8 ... ");
    auto classic = report_lookup(classic_line, co_await net::resolve_classic(host, port));

    // DNS over HTTPS wins when both answered.
    const net::AddressList addresses = doh ? std::move(*doh) : classic ? std::move(*classic)
                                                                      : net::AddressList();
    if (addresses.empty()) {
        console::out("\n");
        console::out("All DNS methods failed. Your network is blocking both UDP/53 and\n");
        console::out("HTTPS to public resolvers. Try switching to mobile data, or disable\n");
        console::out("any VPN/firewall and retry.\n");
        (void)console::flush();
        co_return Result<>();
    }
    const net::tcp::endpoint first = addresses.front();

    co_await probe_tcp(first);
    co_await probe_https(server, host, port, first);
    if (token) {
        co_await probe_websocket(server, *token, first);
    } else {
        console::out("[5/5] WebSocket handshake ... SKIPPED (run `lumbro login` first)\n");
    }

    console::out("\n");
    console::out("Done. Paste this output when asking for help.\n");
    (void)console::flush();
    co_return Result<>();
}

}  // namespace lumbro::doctor
