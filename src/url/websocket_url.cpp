/*
 * Parses the server URL, then edits that one Url in place, so href() carries each change and any
 * failure returns before a string is built.
 */
#include "url/websocket_url.hpp"

#include "url/url.hpp"

namespace lumbro::url {

namespace {

// The WebSocket scheme that stands for the server URL's scheme, or nothing.
std::optional<std::string_view> websocket_scheme(const Url& url) {
    auto scheme = url.scheme();
    if (scheme == "https" || scheme == "wss") return "wss";
    if (scheme == "http" || scheme == "ws" || scheme == "ftp") return "ws";
    if (scheme == "file" && !url.host().empty()) return "ws";
    return std::nullopt;
}

}  // namespace

Result<std::string> tunnel_websocket_url(std::string_view server_url,
                                         const std::optional<std::string>& name) {
    auto url = Url::parse(server_url);
    if (!url) return std::unexpected(std::move(url.error()));
    auto scheme = websocket_scheme(*url);
    if (!scheme) return fail("bad server url scheme");
    url->set_scheme(*scheme);
    // The setter's result cannot be tested instead: it is also false when "wss" stays "wss".
    if (url->scheme() != *scheme) return fail("bad server url scheme");
    url->set_path("/api/tunnel");
    if (name) url->append_query_pair("name", *name);
    return url->href();
}

}  // namespace lumbro::url
