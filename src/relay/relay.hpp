#pragma once
// `lumbro-relay`: the self-hostable relay. It accepts tunnels from `lumbro http` on
// /api/tunnel (a WebSocket with a bearer token) and passes every public request for
// NAME.DOMAIN or /NAME/... down the tunnel called NAME as a `request` frame, answering with the
// frame that comes back.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace lumbro::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::string_view LOG_TARGET = "lumbro::relay";
inline constexpr const char* TOKENS_VARIABLE = "LUMBRO_RELAY_TOKENS";

// Everything the relay is configured with; the defaults are the safe ones.
struct Settings {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 8080;
    // Base of the public URLs handed to tunnels, without a trailing "/"; "SCHEME://*.DOMAIN"
    // gives each tunnel a host name of its own; empty means derived from the address actually
    // listened on.
    std::string public_url;
    std::vector<std::string> tokens;
    // Re-read on reload_tokens(); its tokens are the last ones of `tokens`, after the first
    // `fixed_tokens` (from --token and the environment), which a reload keeps.
    std::string tokens_file;
    std::size_t fixed_tokens = 0;
    // Both set: serve HTTPS and WSS with this certificate chain and key (PEM files).
    std::string tls_cert;
    std::string tls_key;

    // A public request waits at most this long for the tunnel's answer (then 504).
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
    // A client must send a complete request head within this time (also the keep-alive idle time).
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // The request body must arrive within this time.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // A tunnel that sends nothing (not even a pong to our pings) for this long is dropped.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
    std::size_t max_body = 10u << 20;       // bytes of a public request body (413)
    std::size_t max_header = 16u << 10;     // bytes of a public request head (431)
    std::size_t max_in_flight = 256;        // public requests waiting per tunnel (503)
    std::size_t max_message = 64u << 20;    // bytes of one WebSocket message from a tunnel
    // Bytes of answers held, relay-wide, for visitors still reading them; above it new public
    // requests get 503 until slow readers catch up.
    std::size_t max_held_answers = 128u << 20;
    // Offer our own client the streams extension in `ready` (off: base frames only).
    bool streams = true;
};

// The command line: either settings to run with, or an exit status (help, version, usage error).
std::variant<Settings, int> parse_command_line(int argc, char** argv);

// Adds the tokens of a tokens file (one per line; blank lines and lines starting with "#" are
// skipped) and of the LUMBRO_RELAY_TOKENS value (separated by commas or white space).
Result<> add_tokens_file(Settings& settings, const std::string& path);
Result<> add_tokens_text(Settings& settings, std::string_view text, std::string_view origin);

// A relay bound to its listening socket; serves on the io_context's threads once started.
class Server {
public:
    // Binds the listening socket and loads the TLS files; nothing is served before start().
    static Result<std::shared_ptr<Server>> create(asio::io_context& ioc, Settings settings);
    virtual ~Server() = default;

    virtual tcp::endpoint local_endpoint() const = 0;
    // The relay's own base URL ("http://127.0.0.1:8080"), where tunnels connect.
    virtual const std::string& public_base() const = 0;
    // The public URL of the tunnel NAME ("http://127.0.0.1:8080/NAME", "https://NAME.example.com").
    virtual std::string public_url(std::string_view name) const = 0;
    virtual void start() = 0;
    // Stops accepting and closes every tunnel; public requests still waiting get 502.
    virtual void stop() = 0;
    // Tunnels currently open.
    virtual std::size_t tunnel_count() const = 0;
    // Reads the tokens file again: from now on only its tokens and the fixed ones open tunnels,
    // and open tunnels of a token no longer accepted are closed. Gives how many tokens are
    // accepted; on failure (the file unreadable or no token left) the tokens stay as they were.
    virtual Result<std::size_t> reload_tokens() = 0;
};

// The program: serves until SIGINT or SIGTERM, re-reading the tokens file on SIGHUP; returns
// the exit status.
int run(Settings settings);

}  // namespace lumbro::relay
