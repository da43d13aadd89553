/*
 * Checks how a server address and an optional app name become the WebSocket URL of the tunnel
 * endpoint. Each row of one table goes through tunnel_websocket_url, and success and failure are
 * both flattened into a single string, so one comparison covers either outcome. The rows pin down
 * scheme mapping, default ports, the replaced path and the query handling.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "url/websocket_url.hpp"

namespace {

using lumbro::url::tunnel_websocket_url;

struct Row {
    const char* name;
    const char* server;
    // With nullopt no name parameter is added to the query.
    std::optional<std::string> app;
    const char* expected;  // the URL, or the failure message after "fails: "
};

TEST(TunnelWebsocketUrl, Table) {
    // A port is dropped only if it is the default of the final scheme: https with port 80 becomes
    // wss and keeps :80, although 80 is the default for ws. "abc:8080" parses as a URL with scheme
    // abc, so it fails on the scheme, whereas a bare address already fails in parsing.
    const Row rows[] = {
        {"https with name", "https://203.0.113.10", "demo", "wss://203.0.113.10/api/tunnel?name=demo"},
        {"http keeps port, drops path", "http://203.0.113.10:8080/base/", "demo",
         "ws://203.0.113.10:8080/api/tunnel?name=demo"},
        {"query stays, no name", "https://203.0.113.10/x?k=v", std::nullopt,
         "wss://203.0.113.10/api/tunnel?k=v"},
        {"name joins query, form-encoded", "https://203.0.113.10/?k=v", "my app",
         "wss://203.0.113.10/api/tunnel?k=v&name=my+app"},
        {"non-special scheme", "abc:8080", "demo", "fails: bad server url scheme"},
        {"no scheme", "203.0.113.10", "demo", "fails: relative URL without a base"},
        {"wss default port disappears", "wss://relay.example:443", std::nullopt,
         "wss://relay.example/api/tunnel"},
        {"https port equal to ws default stays", "https://relay.example:80/", std::nullopt,
         "wss://relay.example:80/api/tunnel"},
        {"http port equal to wss default stays", "http://relay.example:443", std::nullopt,
         "ws://relay.example:443/api/tunnel"},
        {"ws stays ws", "ws://relay.example/p", "a", "ws://relay.example/api/tunnel?name=a"},
        {"ftp becomes ws", "ftp://relay.example/", std::nullopt, "ws://relay.example/api/tunnel"},
        {"file with host becomes ws", "file://relay.example/x", std::nullopt,
         "ws://relay.example/api/tunnel"},
        {"file without host", "file:///etc/x", "demo", "fails: bad server url scheme"},
        {"credentials and fragment stay", "https://u:p@relay.example/x#f", "n",
         "wss://u:p@relay.example/api/tunnel?name=n#f"},
        {"empty query gets the pair alone", "https://relay.example/?", "n",
         "wss://relay.example/api/tunnel?name=n"},
        {"name bytes percent-encoded", "https://relay.example", "a/b&c=é*-._~",
         "wss://relay.example/api/tunnel?name=a%2Fb%26c%3D%C3%A9*-._%7E"},
        {"host normalised", "HTTPS://Relay.EXAMPLE.", std::nullopt, "wss://relay.example./api/tunnel"},
        {"ipv6 host", "http://[::1]:3000", std::nullopt, "ws://[::1]:3000/api/tunnel"},
        {"bad port", "https://relay.example:99999", std::nullopt, "fails: invalid port number"},
        {"empty host", "https://", std::nullopt, "fails: empty host"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = tunnel_websocket_url(row.server, row.app);
        // The "fails: " prefix keeps an error message from being mistaken for a URL, and makes an
        // unexpected failure show its reason in the comparison.
        std::string text = got ? *got : "fails: " + got.error().message;
        EXPECT_EQ(text, row.expected);
    }
}

}  // namespace
