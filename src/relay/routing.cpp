/*
 * Maps between the public address space and the tunnels, in both directions. At configuration time
 * parse_public_url checks and normalises the setting, and routing_of splits that text into a
 * Routing. For a request, route_request uses the Routing with the Host header and target to choose
 * the relay, a tunnel, a redirect or a refusal. For the answer, mount_response rewrites Location
 * and cookie paths so that they hold under the public URL. The functions share no mutable state;
 * everything they need is in the Routing passed in.
 */
#include "relay/routing.hpp"

#include <vector>

#include "base/text.hpp"
#include "relay/registry.hpp"
#include "url/url.hpp"

namespace lumbro::relay {

namespace {

// The "*" sits at offset 3 of this text, which parse_public_url relies on when it compares
// positions.
constexpr std::string_view WILDCARD = "://*.";

// The host of a Host header in lower case, without its port and a final dot.
std::string host_name(std::string_view header) {
    // A bracketed IPv6 address is handled first because its colons are not port separators:
    // "[::1]:8080" gives "[::1]". For other hosts the port goes before the dot, since the dot is
    // last only then: "Demo.Example.com.:443" gives "demo.example.com".
    auto host = ascii_lowercase(trim(header));
    if (host.starts_with('[')) {
        auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    if (host.ends_with('.')) host.pop_back();
    return host;
}

bool loopback_host(std::string_view host) {
    return host == "localhost" || host.starts_with("127.") || host == "[::1]";
}

// "HOST[:PORT]" of a URL, the way two URLs of the same server compare equal.
std::string authority(const url::Url& url) {
    auto port = url.port();
    return port ? fmt::format("{}:{}", url.host(), *port) : url.host();
}

// The path, query and fragment of a URL.
std::string path_and_rest(const url::Url& url) {
    std::string out = url.path();
    if (auto q = url.query()) out += fmt::format("?{}", *q);
    if (auto f = url.fragment()) out += fmt::format("#{}", *f);
    return out;
}

// Whether `path` is already under `prefix` ("/demo" or "/demo/..."): an app that reads
// X-Forwarded-Prefix builds its links with it, and they must not get it twice.
bool under_prefix(std::string_view path, std::string_view prefix) {
    // The size comparison comes first so that path[prefix.size()] is read only when it exists. The
    // following character must end the segment: "/demo?x" is under "/demo", but "/demonstration"
    // is not.
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/' ||
                                        path[prefix.size()] == '?' || path[prefix.size()] == '#');
}

}  // namespace

std::string Routing::public_url(std::string_view name) const {
    if (mode == Mode::host) return fmt::format("{}://{}.{}{}", scheme, name, domain, port_suffix);
    return fmt::format("{}/{}", base, name);
}

// Accepts the setting in either form and returns text with no trailing slash. The position of "*"
// is checked on the raw text, everything else on the parsed URL, so a pattern that turns up in the
// user name or path instead of the host is still refused by the later checks.
Result<std::string> parse_public_url(std::string_view text) {
    auto star = text.find('*');
    auto wildcard = text.find(WILDCARD);
    if (star != std::string_view::npos && (wildcard == std::string_view::npos || star != wildcard + 3 ||
                                           text.find('*', star + 1) != std::string_view::npos))
        return fail("--public-url: \"*\" may only stand as the first label of the host (https://*.example.com)");
    bool host_mode = star != std::string_view::npos;

    // The wildcard is parsed as an ordinary label, "x", and put back after.
    std::string input(text);
    if (host_mode) input[star] = 'x';
    auto url = url::Url::parse(input);
    if (!url) return std::unexpected(url.error().context("--public-url"));
    if (url->scheme() != "http" && url->scheme() != "https")
        return fail("--public-url: the scheme must be http or https");
    if (url->query() || url->fragment()) return fail("--public-url: a base URL has no query or fragment");
    if (!url->username().empty() || !url->password().empty())
        return fail("--public-url: a base URL has no user name or password");
    if (!host_mode) {
        // Public URLs are made by adding "/NAME" to the base, so a slash left here would be
        // doubled.
        std::string base = url->href();
        while (base.ends_with('/')) base.pop_back();
        return base;
    }
    auto host = url->host();
    if (!host.starts_with("x.") || host.size() < 3)
        return fail("--public-url: expected https://*.DOMAIN");
    if (url->path() != "/") return fail("--public-url: a base URL with \"*\" has no path");
    auto port = url->port();
    return fmt::format("{}://*.{}{}", url->scheme(), host.substr(2), port ? fmt::format(":{}", *port) : "");
}

Routing routing_of(std::string_view public_url, std::string derived_base) {
    Routing routing;
    if (public_url.empty()) {
        routing.base = std::move(derived_base);
    } else if (auto wildcard = public_url.find(WILDCARD); wildcard != std::string_view::npos) {
        routing.mode = Routing::Mode::host;
        auto rest = public_url.substr(wildcard + WILDCARD.size());
        auto colon = rest.find(':');
        routing.domain = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) routing.port_suffix = std::string(rest.substr(colon));
        routing.base = fmt::format("{}://{}{}", public_url.substr(0, wildcard), routing.domain, routing.port_suffix);
    } else {
        routing.base = std::string(public_url);
    }
    // Read from the base, so this has to come after the branches above, each of which sets it.
    routing.scheme = routing.base.starts_with("https:") ? "https" : "http";
    if (routing.mode == Routing::Mode::path)
        if (auto base = url::Url::parse(routing.base)) {
            routing.base_path = base->path();
            while (routing.base_path.ends_with('/')) routing.base_path.pop_back();
        }
    return routing;
}

namespace {

Route make_route(Route::Kind kind, std::string name = {}, std::string path = {}, std::string location = {}) {
    return Route{kind, std::move(name), std::move(path), std::move(location)};
}

}  // namespace

namespace {

// The host's part before ".DOMAIN", or "" when the host is not under the domain.
std::string label_under(const Routing& routing, const std::string& host) {
    const auto& domain = routing.domain;
    // The size test guarantees at least one character before the dot and keeps the index from
    // wrapping below zero. With the domain "example.com", "demo.example.com" has its dot at 16 -
    // 11 - 1 = 4 and gives "demo"; "myexample.com" has "y" at that place and is not under the
    // domain.
    bool under = host.size() > domain.size() + 1 && host.ends_with(domain) &&
                 host[host.size() - domain.size() - 1] == '.';
    return under ? host.substr(0, host.size() - domain.size() - 1) : std::string();
}

}  // namespace

// Uses the same label test as route_request, so the two agree on which hosts belong to tunnels. In
// path mode the answer is false whatever the host.
bool tunnel_host(const Routing& routing, std::string_view host_header) {
    return routing.mode == Routing::Mode::host && !label_under(routing, host_name(host_header)).empty();
}

// In host mode the Host header decides and the target passes through whole. In path mode the
// header is ignored and the first path segment decides.
Route route_request(const Routing& routing, std::string_view host_header, std::string_view target) {
    if (target.empty() || target.front() != '/') return make_route(Route::Kind::bad);
    if (routing.mode == Routing::Mode::host) {
        auto label = label_under(routing, host_name(host_header));
        // The bare domain, and any host that is not a tunnel's (an address), is the relay's.
        if (label.empty()) return make_route(Route::Kind::relay, {}, std::string(target));
        // One label under the domain: "a.b.DOMAIN" is no tunnel's, and gets the tunnel 404.
        return make_route(Route::Kind::tunnel, std::move(label), std::string(target));
    }
    auto split = split_public_target(target);
    if (!split) return make_route(Route::Kind::bad);
    std::string name(split->name);
    // An empty name is the relay's root page. Reserved names are caught before any tunnel is
    // considered, so the relay's own pages cannot be shadowed.
    if (name.empty() || reserved_tunnel_name(name)) return make_route(Route::Kind::relay, {}, std::string(target));
    // "/NAME" serves what "/NAME/" serves only if relative links resolve under the prefix:
    // send the browser to the URL with the slash first.
    auto after = target.substr(1 + name.size());
    // For "/demo?x=1" the remainder is "?x=1" and the redirect goes to "/demo/?x=1", keeping the
    // query. For "/demo/a" the remainder starts with "/", so the request goes down the tunnel.
    if (valid_tunnel_name(name) && (after.empty() || after.front() == '?'))
        return make_route(Route::Kind::redirect, name, {}, fmt::format("{}/{}", tunnel_prefix(routing, name), after));
    return make_route(Route::Kind::tunnel, std::move(name), std::move(split->path));
}

std::string tunnel_prefix(const Routing& routing, std::string_view name) {
    if (routing.mode == Routing::Mode::host) return {};
    // The base path is included because browsers see it, even though a proxy strips it from the
    // requests that arrive here. The empty result in host mode tells the mount functions that
    // paths need no change.
    return fmt::format("{}/{}", routing.base_path, name);
}

std::string mount_location(const Routing& routing, std::string_view name, std::string_view location) {
    auto prefix = tunnel_prefix(routing, name);
    // A value starting with "//" names another host rather than a path, so it must not get the
    // prefix and goes on to the URL check.
    if (location.starts_with('/') && !location.starts_with("//")) {
        if (prefix.empty() || under_prefix(location, prefix)) return std::string(location);
        return prefix + std::string(location);
    }
    // An absolute URL of the local server: the app built it from the address it was reached on.
    auto url = url::Url::parse(location);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !loopback_host(url->host()))
        return std::string(location);
    auto own = url::Url::parse(routing.base);
    // A relay may itself listen on a loopback address. A URL with the relay's own host and port is
    // already public, so it stays as it is.
    if (own && authority(*own) == authority(*url)) return std::string(location);
    if (prefix.empty()) return routing.public_url(name) + path_and_rest(*url);
    auto rest = path_and_rest(*url);
    return under_prefix(rest, prefix) ? rest : prefix + rest;
}

// Walks the header piece by piece between semicolons and rewrites only a Path attribute: with the
// prefix "/demo", "id=1; Path=/; HttpOnly" becomes "id=1; Path=/demo; HttpOnly". A cookie without
// a Path attribute comes out unchanged.
std::string mount_set_cookie(std::string_view prefix, std::string_view set_cookie) {
    if (prefix.empty()) return std::string(set_cookie);
    std::string out;
    std::string_view rest = set_cookie;
    bool first = true;
    while (true) {
        auto semi = rest.find(';');
        auto part = rest.substr(0, semi);
        if (!first) out.push_back(';');
        auto attribute = trim(part);
        auto eq = attribute.find('=');
        auto value = eq == std::string_view::npos ? std::string_view() : trim(attribute.substr(eq + 1));
        // The first piece is the cookie's own name and value, so a cookie that happens to be
        // called "path" is not mistaken for the attribute. A path already under the prefix is left
        // alone, which avoids adding it twice.
        if (!first && eq != std::string_view::npos && ascii_iequals(trim(attribute.substr(0, eq)), "path") &&
            value.starts_with('/') && !under_prefix(value, prefix)) {
            out += fmt::format(" Path={}{}", prefix, value == "/" ? std::string_view() : value);
        } else {
            // Copies the untrimmed piece, so other attributes keep their exact spelling and
            // spacing.
            out += part;
        }
        first = false;
        // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and
        // repeat the last piece without end.
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return out;
}

void mount_response(const Routing& routing, std::string_view name, PublicResponse& response) {
    if (auto it = response.find(http::field::location); it != response.end())
        response.set(http::field::location, mount_location(routing, name, it->value()));
    auto prefix = tunnel_prefix(routing, name);
    if (prefix.empty() || response.count(http::field::set_cookie) == 0) return;
    std::vector<std::string> cookies;
    // A response may carry several Set-Cookie fields. All are rewritten into a separate list
    // first, because erase removes every field of that name and would invalidate the range being
    // read. insert then adds one field per cookie, where set would leave only the last.
    for (auto [it, end] = response.equal_range(http::field::set_cookie); it != end; ++it)
        cookies.push_back(mount_set_cookie(prefix, it->value()));
    response.erase(http::field::set_cookie);
    for (auto& cookie : cookies) response.insert(http::field::set_cookie, cookie);
}

}  // namespace lumbro::relay
