// Routing of public requests: host mode (a host name per tunnel) and path mode (a prefix per
// tunnel, with the answer's redirects and cookie paths put under it). Pure pieces as tables, then
// both modes through a relay on loopback with a scripted tunnel.
#include <future>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "relay/routing.hpp"
#include "relay_fixture.hpp"

namespace lumbro::relay::test {
namespace {

// The URL is dereferenced unchecked, so it has to be one that parse_public_url accepts;
// ParsesBothModes holds the same string as an accepted row. Its mixed case is deliberate: the
// lower-case base and URLs expected from this routing rest on the parser's normalising.
Routing host_routing() { return routing_of(*parse_public_url("https://*.Tunnel.Example.com"), {}); }
// With no public URL the second argument becomes the base, and names go into the path. The
// loopback base matters in the Location table, where the relay's own origin has to be told apart
// from an app's local origin.
Routing path_routing() { return routing_of({}, "http://127.0.0.1:8080"); }

// Accepted input loses its final slash and its default port and gets a lower-case host, so port
// 443 under https goes while 8080 stays. A star has to be the whole first label, appear once and
// have no path after it. A query or a scheme such as ftp is refused.
TEST(PublicUrl, ParsesBothModes) {
    struct Case {
        const char* input;
        const char* normalised;  // nullptr: refused
    } cases[] = {
        {"https://relay.example.com/", "https://relay.example.com"},
        {"https://relay.example.com/tunnels/", "https://relay.example.com/tunnels"},
        {"https://*.Tunnel.Example.com", "https://*.tunnel.example.com"},
        {"http://*.localhost:8080/", "http://*.localhost:8080"},
        {"https://*.example.com:443", "https://*.example.com"},
        {"https://*.example.com/app", nullptr},
        {"https://a.*.example.com", nullptr},
        {"https://*example.com", nullptr},
        {"https://*.*.example.com", nullptr},
        {"ftp://*.example.com", nullptr},
        {"https://relay.example.com/?x", nullptr},
    };
    for (const auto& c : cases) {
        auto r = parse_public_url(c.input);
        if (c.normalised) {
            // ASSERT rather than EXPECT, because the next line reads *r and that needs a value.
            // The error report is built just when the assertion fails, which is when there is an
            // error to read.
            ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().report();
            EXPECT_EQ(*r, c.normalised) << c.input;
        } else {
            // Streaming *r is sound here: gtest evaluates the message on failure alone, and
            // failure means that r holds a value.
            EXPECT_FALSE(r.has_value()) << c.input << " gave " << *r;
        }
    }
}

TEST(PublicUrl, TunnelUrlsAndRelayBase) {
    auto host = host_routing();
    // The base is the public URL without the star label, and public_url puts the tunnel's name
    // where the star stood. A port that is not the default stays in both, as the localhost case
    // shows.
    EXPECT_EQ(host.base, "https://tunnel.example.com");
    EXPECT_EQ(host.public_url("demo"), "https://demo.tunnel.example.com");
    auto local = routing_of(*parse_public_url("http://*.localhost:8080"), {});
    EXPECT_EQ(local.base, "http://localhost:8080");
    EXPECT_EQ(local.public_url("demo"), "http://demo.localhost:8080");
    auto path = routing_of(*parse_public_url("https://relay.example.com/tunnels"), {});
    EXPECT_EQ(path.public_url("demo"), "https://relay.example.com/tunnels/demo");
    // The prefix includes the base URL's own path, so it is /tunnels/demo and not /demo. Paths put
    // under a tunnel need both parts to lead back to it.
    EXPECT_EQ(tunnel_prefix(path, "demo"), "/tunnels/demo");
    EXPECT_EQ(path_routing().public_url("demo"), "http://127.0.0.1:8080/demo");
}

// The name is what stands before the base domain once case, port and a final dot are set aside,
// and the target goes on whole, query included. The dot before the domain is part of the match:
// demo.eviltunnel.example.com ends in the same letters as the domain but belongs to the relay. A
// refused target leaves name and path empty.
TEST(RouteRequest, HostMode) {
    auto routing = host_routing();
    struct Case {
        const char* what;
        const char* host;
        const char* target;
        Route::Kind kind;
        const char* name;
        const char* path;
    } cases[] = {
        {"tunnel, path unchanged", "demo.tunnel.example.com", "/style.css?v=2", Route::Kind::tunnel, "demo", "/style.css?v=2"},
        {"name in upper case", "DeMo.Tunnel.Example.COM", "/", Route::Kind::tunnel, "demo", "/"},
        {"port ignored", "demo.tunnel.example.com:8443", "/a", Route::Kind::tunnel, "demo", "/a"},
        {"final dot", "demo.tunnel.example.com.", "/a", Route::Kind::tunnel, "demo", "/a"},
        {"no redirect without slash", "demo.tunnel.example.com", "/demo", Route::Kind::tunnel, "demo", "/demo"},
        {"two labels", "a.b.tunnel.example.com", "/", Route::Kind::tunnel, "a.b", "/"},
        {"bare domain", "tunnel.example.com", "/dashboard", Route::Kind::relay, "", "/dashboard"},
        {"bare domain, port", "tunnel.example.com:443", "/", Route::Kind::relay, "", "/"},
        {"an address", "127.0.0.1:8080", "/demo/", Route::Kind::relay, "", "/demo/"},
        {"no host", "", "/", Route::Kind::relay, "", "/"},
        {"look-alike domain", "demo.eviltunnel.example.com", "/", Route::Kind::relay, "", "/"},
        {"absolute form", "demo.tunnel.example.com", "http://x/", Route::Kind::bad, "", ""},
    };
    for (const auto& c : cases) {
        auto r = route_request(routing, c.host, c.target);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.path, c.path) << c.what;
    }
}

// The first path segment is the name and is cut from what the tunnel gets: /demo/?a=1 becomes
// /?a=1. A bare /demo is redirected, since a browser would resolve a relative style.css there to
// /style.css, outside the tunnel. The slash goes before the query, so /demo?a=1&b becomes
// /demo/?a=1&b. The relay's own pages are matched ahead of tunnel names.
TEST(RouteRequest, PathMode) {
    auto routing = path_routing();
    struct Case {
        const char* what;
        const char* target;
        Route::Kind kind;
        const char* name;
        // Holds the expected location for redirect rows and the expected path for all other kinds;
        // the last check in the loop picks the field by kind.
        const char* path_or_location;
    } cases[] = {
        {"under the name", "/demo/style.css", Route::Kind::tunnel, "demo", "/style.css"},
        {"the name's root", "/demo/", Route::Kind::tunnel, "demo", "/"},
        {"query", "/demo/?a=1", Route::Kind::tunnel, "demo", "/?a=1"},
        {"name alone", "/demo", Route::Kind::redirect, "demo", "/demo/"},
        {"name alone with query", "/demo?a=1&b", Route::Kind::redirect, "demo", "/demo/?a=1&b"},
        {"root", "/", Route::Kind::relay, "", "/"},
        {"dashboard", "/dashboard", Route::Kind::relay, "", "/dashboard"},
        {"metrics", "/metrics", Route::Kind::relay, "", "/metrics"},
        {"healthz", "/healthz", Route::Kind::relay, "", "/healthz"},
        {"not a name", "/favicon.ico", Route::Kind::tunnel, "favicon.ico", "/"},
        {"absolute form", "http://x/demo/", Route::Kind::bad, "", ""},
    };
    for (const auto& c : cases) {
        // The host differs from the base's host on purpose: in path mode the target alone decides
        // the route.
        auto r = route_request(routing, "relay.example.com", c.target);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        EXPECT_EQ(r.name, c.name) << c.what;
        EXPECT_EQ(r.kind == Route::Kind::redirect ? r.location : r.path, c.path_or_location) << c.what;
    }
}

// A path counts as under the prefix only at a segment boundary, so /demo/login stays while /demos
// becomes /demo/demos. A loopback origin is taken for the app's own and replaced by the prefix or
// the tunnel's host. In path mode the relay's base is itself on loopback, port 8080, so that
// origin must be recognised first and left alone; in host mode the same location is just another
// local app.
TEST(MountResponse, Location) {
    auto path = path_routing();
    auto host = host_routing();
    struct Case {
        const char* what;
        const char* location;
        const char* in_path_mode;
        const char* in_host_mode;
    } cases[] = {
        {"absolute path", "/login", "/demo/login", "/login"},
        {"absolute path with query", "/login?next=/a#top", "/demo/login?next=/a#top", "/login?next=/a#top"},
        {"already under the prefix", "/demo/login", "/demo/login", "/demo/login"},
        {"the prefix alone", "/demo", "/demo", "/demo"},
        {"a look-alike of the prefix", "/demos", "/demo/demos", "/demos"},
        {"relative", "login", "login", "login"},
        {"scheme-relative", "//elsewhere.example/x", "//elsewhere.example/x", "//elsewhere.example/x"},
        {"local origin", "http://127.0.0.1:3000/login?a=1", "/demo/login?a=1", "https://demo.tunnel.example.com/login?a=1"},
        {"localhost", "http://localhost:3000/", "/demo/", "https://demo.tunnel.example.com/"},
        {"IPv6 loopback", "http://[::1]:3000/x", "/demo/x", "https://demo.tunnel.example.com/x"},
        {"elsewhere", "https://example.org/login", "https://example.org/login", "https://example.org/login"},
        {"the relay itself", "http://127.0.0.1:8080/other/", "http://127.0.0.1:8080/other/", "https://demo.tunnel.example.com/other/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mount_location(path, "demo", c.location), c.in_path_mode) << c.what;
        EXPECT_EQ(mount_location(host, "demo", c.location), c.in_host_mode) << c.what;
    }
}

// Only a Path attribute is rewritten, never the cookie's value: next=Path=/x is a name and value
// pair and stays. The root path becomes /demo without a final slash. A cookie without a path is
// left, because browsers derive its default from the request URL, which already lies under the
// prefix. The rewritten attribute is always spelled "; Path=", whatever its spacing or case was,
// and the rest keeps its form.
TEST(MountResponse, SetCookiePath) {
    struct Case {
        const char* what;
        const char* cookie;
        const char* mounted;
    } cases[] = {
        {"root path", "sid=1; Path=/; HttpOnly", "sid=1; Path=/demo; HttpOnly"},
        {"sub path", "sid=1; path=/app; Secure", "sid=1; Path=/demo/app; Secure"},
        {"already under", "sid=1; Path=/demo/app", "sid=1; Path=/demo/app"},
        {"no path", "sid=1; Max-Age=60", "sid=1; Max-Age=60"},
        {"path in the value", "next=Path=/x", "next=Path=/x"},
        {"spaces kept", "sid=1;Path=/;SameSite=Lax", "sid=1; Path=/demo;SameSite=Lax"},
    };
    for (const auto& c : cases) EXPECT_EQ(mount_set_cookie("/demo", c.cookie), c.mounted) << c.what;
    EXPECT_EQ(mount_set_cookie("", "sid=1; Path=/"), "sid=1; Path=/") << "host mode leaves it";
}

// Answers with what the app saw and a redirect and a cookie, as a small web app does.
std::string app(const proto::Frame::Request& req) {
    // Echoing the path in x-path lets a test see what reached the app after routing. The location
    // and cookie are rooted at / so that any mounting by the relay shows in the answer.
    proto::Headers headers{{"x-path", req.path}, {"location", "/login"}, {"set-cookie", "sid=1; Path=/"}};
    // Set only if the request carried the header, so a missing x-prefix in the answer shows that
    // the relay sent none.
    if (auto it = req.headers.find("X-Forwarded-Prefix"); it != req.headers.end())
        headers["x-prefix"] = it->second;
    return response_text(req.req_id, 302, headers, "");
}

TEST(Routing, HostModeThroughTheRelay) {
    auto settings = test_settings();
    // Has to be set before the relay is constructed from these settings.
    settings.public_url = "http://*.tunnel.test";
    RelayUnderTest relay(settings);
    ScriptedTunnel tunnel(relay.port(), TOKEN, "demo");
    EXPECT_EQ(tunnel.ready.public_url, "http://demo.tunnel.test");
    EXPECT_EQ(relay.server().public_base(), "http://tunnel.test");
    tunnel.serve(app);

    // The connection goes to the relay's port while the Host header alone picks the tunnel, so the
    // test name needs no DNS. Upper case and a foreign port check the normalising end to end.
    auto r = http_get(relay.port(), "/style.css", {{"Host", "Demo.tunnel.test:8080"}});
    EXPECT_EQ(r.status, 302u);
    EXPECT_EQ(r.header("x-path"), "/style.css");
    EXPECT_EQ(r.header("x-prefix"), std::nullopt);
    EXPECT_EQ(r.header("location"), "/login");
    EXPECT_EQ(r.header("set-cookie"), "sid=1; Path=/");

    // The tunnel endpoint's path is the app's on the app's host.
    auto app_path = http_get(relay.port(), "/api/tunnel?name=x", {{"Host", "demo.tunnel.test"}});
    EXPECT_EQ(app_path.status, 302u);
    EXPECT_EQ(app_path.header("x-path"), "/api/tunnel?name=x");

    auto unknown = http_get(relay.port(), "/", {{"Host", "nobody.tunnel.test"}});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_NE(unknown.body.find("no tunnel named `nobody`"), std::string::npos);
    // Routing yields the name a.b for this host, and no such tunnel is connected.
    EXPECT_EQ(http_get(relay.port(), "/", {{"Host", "a.b.tunnel.test"}}).status, 404u);
    // The bare domain is the relay's, and a path does not reach a tunnel there.
    EXPECT_EQ(http_get(relay.port(), "/", {{"Host", "tunnel.test"}}).status, 200u);
    EXPECT_EQ(http_get(relay.port(), "/demo/", {{"Host", "tunnel.test"}}).status, 404u);
}

TEST(Routing, PathModeThroughTheRelay) {
    RelayUnderTest relay(test_settings());
    ScriptedTunnel tunnel(relay.port(), TOKEN, "demo");
    tunnel.serve(app);

    // The 308 shows that the relay answered by itself, as the app gives 302 to everything. Unlike
    // 302, a 308 makes the client repeat the method and body, so a POST survives the added slash.
    auto moved = http_get(relay.port(), "/demo?x=1");
    EXPECT_EQ(moved.status, 308u);
    EXPECT_EQ(moved.header("location"), "/demo/?x=1");

    // The full round trip: the app sees /submit and the prefix in a header, then its /login and
    // its cookie path / come back under /demo.
    auto r = http_get(relay.port(), "/demo/submit");
    EXPECT_EQ(r.status, 302u);
    EXPECT_EQ(r.header("x-path"), "/submit");
    EXPECT_EQ(r.header("x-prefix"), "/demo");
    EXPECT_EQ(r.header("location"), "/demo/login");
    EXPECT_EQ(r.header("set-cookie"), "sid=1; Path=/demo");
}

// The relay's own pages: health, metrics and the live dashboard, in both modes; none of them
// shows a token or a visitor's address.
TEST(RelayPages, HealthMetricsAndDashboard) {
    struct Case {
        const char* mode;
        const char* public_url;
        const char* host;
    } cases[] = {{"path mode", "", "127.0.0.1"}, {"host mode", "http://*.tunnel.test", "tunnel.test"}};
    for (const auto& c : cases) {
        auto settings = test_settings();
        settings.public_url = c.public_url;
        // A fresh relay for each mode starts its counters at zero, which the exact counts below
        // depend on.
        RelayUnderTest relay(settings);
        ScriptedTunnel tunnel(relay.port(), TOKEN, "demo");
        tunnel.serve(app);
        // Sends the case's own host, which in host mode is the bare domain, so that the request
        // reaches the relay's pages and not the tunnel.
        auto get = [&](const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
            headers.emplace_back("Host", c.host);
            return http_get(relay.port(), target, headers);
        };
        // A visitor whose address must not show anywhere.
        auto visit = http_get(relay.port(), *c.public_url ? "/" : "/demo/",
                              {{"Host", *c.public_url ? "demo.tunnel.test" : "127.0.0.1"},
                               {"X-Forwarded-For", "198.51.100.23"}});
        // This must stay the only tunnel request before the counts are read: its 302 is the single
        // 3xx in the metrics and the single request in the list.
        EXPECT_EQ(visit.status, 302u) << c.mode;

        auto health = get("/healthz");
        EXPECT_EQ(health.status, 200u) << c.mode;
        EXPECT_EQ(health.body, "ok\n") << c.mode;

        auto metrics = get("/metrics");
        EXPECT_EQ(metrics.status, 200u) << c.mode;
        // The newline belongs to the search text; without it a count of 10 would match too.
        EXPECT_NE(metrics.body.find("lumbro_relay_tunnels 1\n"), std::string::npos) << metrics.body;
        EXPECT_NE(metrics.body.find("lumbro_relay_requests_total{code=\"3xx\"} 1\n"), std::string::npos)
            << metrics.body;

        auto page = get("/dashboard");
        EXPECT_EQ(page.status, 200u) << c.mode;
        EXPECT_NE(page.body.find("/dashboard/tunnels.json"), std::string::npos) << c.mode;
        // This policy makes browsers refuse inline scripts, so the page's code has to come from a
        // file on the same origin, fetched next.
        EXPECT_NE(page.header("content-security-policy")->find("script-src 'self'"), std::string::npos);
        EXPECT_EQ(get("/dashboard/dashboard.js").status, 200u) << c.mode;

        auto list = get("/dashboard/tunnels.json");
        EXPECT_EQ(list.status, 200u) << c.mode;
        EXPECT_EQ(list.header("content-type"), "application/json");
        auto json = boost::json::parse(list.body).as_object();
        auto& tunnels = json.at("tunnels").as_array();
        // ASSERT, because tunnels[0] is read right after and an empty array has no such element.
        ASSERT_EQ(tunnels.size(), 1u) << list.body;
        auto& demo = tunnels[0].as_object();
        EXPECT_EQ(demo.at("name").as_string(), "demo");
        EXPECT_EQ(demo.at("public_url").as_string(), relay.server().public_url("demo"));
        // Still one after the health, metrics and dashboard fetches, so the relay's own pages do
        // not count towards a tunnel.
        EXPECT_EQ(demo.at("requests").as_int64(), 1);
        EXPECT_EQ(demo.at("errors").as_int64(), 0);
        EXPECT_FALSE(demo.at("last_request_ms").is_null());

        // Pointers avoid copying the bodies into the list. The tunnel connected with TOKEN and the
        // visit carried the address, so the relay has handled both by the time these bodies are
        // searched.
        for (const auto* body : {&page.body, &list.body, &metrics.body, &health.body}) {
            for (const auto& secret : {TOKEN, OTHER_TOKEN, std::string("198.51.100.23")})
                EXPECT_EQ(body->find(secret), std::string::npos) << c.mode << ": " << secret << " in " << *body;
        }
    }
}

}  // namespace
}  // namespace lumbro::relay::test
