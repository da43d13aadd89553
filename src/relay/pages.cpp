/*
 * Answers the requests that the relay handles itself instead of sending down a tunnel. relay_page
 * fills one response object: common headers first, then a single branch chosen by method and path,
 * then a shared ending that sets the payload headers. The branches read the relay's state through
 * the const references in RelayView, so serving a page changes no tunnel or setting. The welcome
 * page is built here from the base URL, while the live dashboard's page, script and JSON come from
 * helper functions.
 */
#include "relay/pages.hpp"

#include <fmt/format.h>

#include "relay/dashboard.hpp"

namespace lumbro::relay {

namespace {

// Works in one pass over the input, so the "&" of an entity it has just written is not escaped
// again: "a&<" becomes "a&amp;&lt;". Both quote characters are covered, so the result also fits
// inside a quoted attribute value.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string dashboard_page(std::string_view public_base) {
    auto base = html_escape(public_base);
    // The text is a fmt format string: literal braces in the CSS must be doubled, and {0} puts the
    // same escaped base in two places. A single brace added to the page would be read as a
    // replacement field.
    return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>lumbro relay</title>
<style>body{{font-family:sans-serif;max-width:40em;margin:3em auto;line-height:1.5}}code{{background:#eee;padding:0 .2em}}</style>
</head>
<body>
<h1>lumbro relay</h1>
<p>This relay publishes web servers running on their owners' machines: a tunnel called
<code>NAME</code> answers under <code>{0}/NAME</code>.</p>
<h2>Getting a token</h2>
<p>Access tokens are issued by the operator of this relay, not by this page. Ask the person
who runs it for one, then log in and publish a local server:</p>
<pre><code>lumbro login --server {0} --token YOUR_TOKEN
lumbro http 3000 --name my-app</code></pre>
<p>Names are 2 to 32 characters of a-z, 0-9 and "-".</p>
<h2>Running a relay</h2>
<p>Operators start <code>lumbro-relay</code> with their tokens
(<code>--token</code>, <code>--tokens-file</code> or <code>LUMBRO_RELAY_TOKENS</code>);
<code>lumbro-relay --help</code> lists the settings.</p>
</body>
</html>
)",
                       base);
}

PublicResponse relay_page(const RelayView& relay, const PublicRequest& request, std::string_view target) {
    // Without a "?" find gives npos and substr keeps the whole target, so "/healthz?x=1" and
    // "/healthz" select the same branch.
    auto path = target.substr(0, target.find('?'));
    PublicResponse res{http::status::ok, request.version()};
    res.set(http::field::server, "lumbro-relay");
    res.set("X-Content-Type-Options", "nosniff");
    auto text = [&](http::status status, std::string body) {
        res.result(status);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::move(body) + "\n";
    };
    // The method is tested before the path, so a POST to an unknown path gets 405 rather than 404.
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        text(http::status::method_not_allowed, "method not allowed");
    } else if (path == "/") {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        res.body() = dashboard_page(relay.routing.base);
    } else if (path == "/healthz") {
        if (relay.accepting) text(http::status::ok, "ok");
        else text(http::status::service_unavailable, "stopping");
        res.set(http::field::cache_control, "no-store");
    } else if (path == "/metrics") {
        res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
        res.set(http::field::cache_control, "no-store");
        res.body() = relay.metrics.render(relay.registry.size());
    } else if (path == "/dashboard") {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        // The default is to load nothing, so this page needs more than the welcome page does:
        // 'self' under script-src admits /dashboard/dashboard.js, and under connect-src it lets a
        // script fetch from the relay's own origin, where tunnels.json lives.
        res.set("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; script-src 'self'; connect-src 'self'");
        res.body() = live_dashboard_page(relay.routing.base_path);
    } else if (path == "/dashboard/dashboard.js") {
        res.set(http::field::content_type, "text/javascript; charset=utf-8");
        res.body() = std::string(live_dashboard_script());
    } else if (path == "/dashboard/tunnels.json") {
        res.set(http::field::content_type, "application/json");
        res.set(http::field::cache_control, "no-store");
        res.body() = tunnels_json(relay.routing, relay.registry.all());
    } else {
        text(http::status::not_found, "not found");
    }
    // The order matters for HEAD: prepare_payload takes Content-Length from the full body, and the
    // body is dropped afterwards, so the headers match those of the same GET.
    res.prepare_payload();
    if (request.method() == http::verb::head) res.body().clear();
    return res;
}

}  // namespace lumbro::relay
