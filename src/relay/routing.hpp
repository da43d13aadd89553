#pragma once
// Private to src/relay: which tunnel a public request is for, and what a tunnel's answer needs
// so that it reads right under its public URL.
//
// Two modes, chosen by --public-url:
// - host mode ("https://*.tunnel.example.com"): every tunnel is its own origin,
//   NAME.tunnel.example.com, and the app sees the path unchanged. Meant for real web apps.
// - path mode (any URL without "*"): every tunnel lives under /NAME of the relay's one origin,
//   as behind a reverse proxy mounted under a prefix; absolute redirects and cookie paths of
//   the answer get the prefix.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "relay/forwarding.hpp"

namespace lumbro::relay {

struct Routing {
    enum class Mode { path, host };
    Mode mode = Mode::path;
    // The relay's own base URL without a trailing "/": where tunnels connect and its pages
    // live ("https://tunnel.example.com" in host mode).
    std::string base;
    // Host mode: the lower-case domain under which tunnels get one name each, and what follows
    // the host in their URLs (":8080" or "").
    std::string domain;
    std::string port_suffix;
    std::string scheme;  // "http" or "https"
    // Path mode: the path of the base ("" or "/tunnels"), which a reverse proxy in front strips.
    std::string base_path;

    // The public URL of the tunnel NAME.
    std::string public_url(std::string_view name) const;
};

// Parses --public-url: "SCHEME://*.DOMAIN[:PORT]" for host mode, any other http or https URL
// (path allowed) for path mode. Gives the normalised text that routing_of reads back.
Result<std::string> parse_public_url(std::string_view text);
// The routing of a normalised public URL, or path mode under `derived_base` when it is empty.
Routing routing_of(std::string_view public_url, std::string derived_base);

// Where a public request goes.
struct Route {
    enum class Kind {
        relay,     // the relay's own pages; `path` is the target
        tunnel,    // down the tunnel `name`; `path` is what the app sees
        redirect,  // 308 to `location`
        bad,       // not an origin-form target: 400
    };
    Kind kind = Kind::bad;
    std::string name;
    std::string path;
    std::string location;
};
Route route_request(const Routing& routing, std::string_view host_header, std::string_view target);
// Whether the Host header names a tunnel (host mode only).
bool tunnel_host(const Routing& routing, std::string_view host_header);

// The path prefix of a tunnel in path mode ("/NAME"), "" in host mode.
std::string tunnel_prefix(const Routing& routing, std::string_view name);

// Adjusts a tunnel's answer to its public URL: a Location that is an absolute path or points
// at the local server (a loopback host) is rewritten under the tunnel's prefix (path mode) or to
// its public origin (host mode), and a Set-Cookie Path gets the prefix.
void mount_response(const Routing& routing, std::string_view name, PublicResponse& response);

// Each piece of mount_response, for one header value.
std::string mount_location(const Routing& routing, std::string_view name, std::string_view location);
std::string mount_set_cookie(std::string_view prefix, std::string_view set_cookie);

}  // namespace lumbro::relay
