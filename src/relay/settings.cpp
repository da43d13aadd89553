// The relay's command line and its token sources.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "base/console.hpp"
#include "base/text.hpp"
#include "relay/relay.hpp"
#include "relay/routing.hpp"
#include "url/url.hpp"

namespace lumbro::relay {

namespace {

// Tokens travel in an HTTP header, so only visible ASCII can ever match.
bool valid_token(std::string_view token) {
    // The length limit is inclusive: 4096 characters pass and 4097 fail. A byte of 0x80 or more is
    // refused whether char is signed (it is negative, so below 0x20) or unsigned (it is above
    // 0x7f).
    if (token.empty() || token.size() > 4096) return false;
    for (char c : token)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

// The flags, the environment and the file all add their tokens through here. The error names the
// origin and never repeats the token, which keeps a secret out of the output. Duplicates are
// appended as they come.
Result<> add_token(Settings& settings, std::string_view token, std::string_view origin) {
    if (!valid_token(token))
        return fail("{}: a token must be visible ASCII characters without spaces", origin);
    settings.tokens.emplace_back(token);
    return {};
}

// "HOST:PORT", "[V6]:PORT" or ":PORT".
Result<> parse_listen(Settings& settings, std::string_view text) {
    // The last colon splits the text, so those inside an IPv6 address stay with the host:
    // "[::1]:8080" gives "[::1]" and "8080".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("--listen: expected HOST:PORT, got \"{}\"", text);
    auto host = text.substr(0, colon);
    auto port = text.substr(colon + 1);
    // The size test comes first because front() and back() need a non-empty view. Brackets come
    // off only as a pair.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // ":8080" therefore listens on every IPv4 interface, while leaving --listen out keeps to
    // loopback.
    if (host.empty()) host = "0.0.0.0";
    unsigned long value = 0;
    // Five digits at most keep the value under 100000, so strtoul cannot overflow; "65536" gets
    // this far and fails the range test below. The digit test also refuses the signs and leading
    // spaces that strtoul would accept.
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) ok = ok && ascii_isdigit(c);
    // The copy is needed for its terminating null, which a string_view does not promise.
    if (ok) value = std::strtoul(std::string(port).c_str(), nullptr, 10);
    if (!ok || value > 65535) return fail("--listen: invalid port \"{}\"", port);
    // Written only once both parts are known to be good, so a failure leaves the settings as they
    // were.
    settings.listen_host = std::string(host);
    settings.listen_port = static_cast<std::uint16_t>(value);
    return {};
}

std::chrono::milliseconds seconds_to_ms(double seconds) {
    // 2.5 gives 2500. Rounding, where a cast would truncate, saves a millisecond when the product
    // lands just below a whole number.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

}  // namespace

// Stops at the first bad token, and those added before it stay in the settings: a caller that gets
// an error has a partial list. Text that is empty or all separators succeeds and adds nothing.
Result<> add_tokens_text(Settings& settings, std::string_view text, std::string_view origin) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto is_sep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        while (i < text.size() && is_sep(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_sep(text[j])) ++j;
        // The two are equal only when separators ran to the end of the text; without this test a
        // trailing newline would be refused as an empty token.
        if (j > i)
            if (auto r = add_token(settings, text.substr(i, j - i), origin); !r) return r;
        i = j;
    }
    return {};
}

// Appends to the tokens already there and clears none. A file without tokens is no error here; one
// that cannot be opened is.
Result<> add_tokens_file(Settings& settings, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(os_error(errno).context(fmt::format("reading {}", path)));
    std::string line;
    // Blank and comment lines count too, so the number in an error is the line's place in the
    // file.
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The whole line is one token, unlike in add_tokens_text: "a b" is refused here and "a,b"
        // is a single token with a comma in it.
        auto token = trim(line);
        if (token.empty() || token.starts_with('#')) continue;
        if (auto r = add_token(settings, token, fmt::format("{} line {}", path, number)); !r) return r;
    }
    return {};
}

// Returns the settings to run with, or the exit code for the process to end with: 0 after help or
// version, 2 after an error.
std::variant<Settings, int> parse_command_line(int argc, char** argv) {
    Settings settings;
    CLI::App app{"lumbro-relay: a self-hostable relay for `lumbro http`.\n"
                 "Publishes each connected tunnel NAME under PUBLIC-URL/NAME, or at NAME.DOMAIN when\n"
                 "PUBLIC-URL is https://*.DOMAIN (one origin per tunnel: use it for web apps).",
                 "lumbro-relay"};
    app.set_version_flag("-V,--version", std::string("lumbro-relay ") + LUMBRO_VERSION);

    std::string listen = "127.0.0.1:8080";
    std::string public_url;
    std::vector<std::string> tokens;
    std::string tokens_file;
    double request_timeout = 60, head_timeout = 10, body_timeout = 60, idle_timeout = 60;
    // Starting from the defaults in Settings makes the help text show them, as capture_default_str
    // reads each variable when its option is added.
    std::uint64_t max_body = settings.max_body, max_header = settings.max_header,
                  max_message = settings.max_message, max_in_flight = settings.max_in_flight,
                  max_held_answers = settings.max_held_answers;

    app.add_option("--listen", listen, "Address to listen on, HOST:PORT (port 0: any free port)")
        ->capture_default_str();
    app.add_option("--public-url", public_url,
                   "Base of the public URLs, or https://*.DOMAIN for a host name per tunnel "
                   "(default: derived from the listen address)");
    app.add_option("--token", tokens, "An access token that tunnels may use (repeatable)");
    app.add_option("--tokens-file", tokens_file, "A file of access tokens, one per line (re-read on SIGHUP)")
        ->check(CLI::ExistingFile);
    // CLI11 keeps references to the variables and writes to them during parse, so they all have to
    // outlive that call.
    app.add_option("--tls-cert", settings.tls_cert, "Certificate chain (PEM) to serve HTTPS and WSS")
        ->check(CLI::ExistingFile);
    app.add_option("--tls-key", settings.tls_key, "Private key (PEM) of --tls-cert")->check(CLI::ExistingFile);
    app.add_option("--request-timeout", request_timeout,
                   "Seconds a public request waits for the tunnel's answer (then 504)")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--head-timeout", head_timeout,
                   "Seconds a client has to send a request head (and keep-alive idle time)")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--body-timeout", body_timeout, "Seconds a client has to send a request body")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--idle-timeout", idle_timeout,
                   "Seconds of silence after which a tunnel is dropped (pinged at half of it)")
        ->capture_default_str()->check(CLI::PositiveNumber);
    // With false, kb and kib both mean 1024 bytes: "64kb" gives 65536.
    app.add_option("--max-body", max_body, "Largest public request body (413 above)")
        ->capture_default_str()->transform(CLI::AsSizeValue(false));
    app.add_option("--max-header", max_header, "Largest public request head (431 above)")
        ->capture_default_str()->transform(CLI::AsSizeValue(false));
    app.add_option("--max-in-flight", max_in_flight, "Public requests waiting per tunnel (503 above)")
        ->capture_default_str()->check(CLI::PositiveNumber);
    app.add_option("--max-message", max_message, "Largest WebSocket message accepted from a tunnel")
        ->capture_default_str()->transform(CLI::AsSizeValue(false));
    app.add_option("--max-held-answers", max_held_answers,
                   "Bytes of answers held for visitors still reading them, relay-wide (503 above)")
        ->capture_default_str()->transform(CLI::AsSizeValue(false));
    bool no_streams = false;
    app.add_flag("--no-streams", no_streams,
                 "Do not offer clients the streams extension: every request goes as a base frame");
    app.footer(fmt::format("Tokens come from --token, --tokens-file and {} (separated by commas or "
                           "spaces); at least one is required.",
                           TOKENS_VARIABLE));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version end with 0; every usage error with 2, as for `lumbro`.
        return app.exit(e) == 0 ? 0 : 2;
    }

    auto usage_error = [](const Error& error) {
        console::err(fmt::format("Error: {}\n", error.report()));
        return 2;
    };
    if (auto r = parse_listen(settings, listen); !r) return usage_error(r.error());
    if (!public_url.empty()) {
        auto base = parse_public_url(public_url);
        if (!base) return usage_error(base.error());
        settings.public_url = *base;
    }
    // True when exactly one of the two is given.
    if (settings.tls_cert.empty() != settings.tls_key.empty())
        return usage_error(Error("--tls-cert and --tls-key go together"));
    for (const auto& token : tokens)
        if (auto r = add_token(settings, token, "--token"); !r) return usage_error(r.error());
    if (const char* env = std::getenv(TOKENS_VARIABLE))
        if (auto r = add_tokens_text(settings, env, TOKENS_VARIABLE); !r) return usage_error(r.error());
    // Counted before the file is read, so the first fixed_tokens entries are those from the flags
    // and the environment. With two --token flags, one token in the variable and four in the file,
    // this is 3 of 7.
    settings.fixed_tokens = settings.tokens.size();
    if (!tokens_file.empty()) {
        // Made absolute: a reload must find the same file whatever the working folder is then.
        std::error_code ec;
        // The error_code overload does not throw on a filesystem error; the path is then kept as
        // it was typed.
        auto absolute = std::filesystem::absolute(tokens_file, ec);
        settings.tokens_file = ec ? tokens_file : absolute.string();
        if (auto r = add_tokens_file(settings, settings.tokens_file); !r) return usage_error(r.error());
    }
    // Tested after all the sources, so a tokens file holding only comments ends here unless a flag
    // or the variable gave a token.
    if (settings.tokens.empty())
        return usage_error(Error(fmt::format(
            "no access token configured: give --token, --tokens-file or {}", TOKENS_VARIABLE)));

    settings.request_timeout = seconds_to_ms(request_timeout);
    settings.head_timeout = seconds_to_ms(head_timeout);
    settings.body_timeout = seconds_to_ms(body_timeout);
    settings.idle_timeout = seconds_to_ms(idle_timeout);
    settings.max_body = max_body;
    settings.max_header = max_header;
    settings.max_message = max_message;
    settings.max_in_flight = max_in_flight;
    settings.max_held_answers = max_held_answers;
    settings.streams = !no_streams;
    return settings;
}

}  // namespace lumbro::relay
