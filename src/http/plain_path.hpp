#pragma once
// Private to src/http: plain http:// requests that no proxy takes, sent over the client's own
// keep-alive connections (StreamClient, on Beast) instead of through libcurl. The rules are the
// same as on libcurl's path; what this path cannot do the same way (proxies, pinned addresses,
// redirects, time limits, a HEAD that stops at the head) stays with libcurl.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/client.hpp"
#include "http/stream_client.hpp"

namespace lumbro::http {

// Where a plain request goes.
struct PlainTarget {
    // Without brackets around an IPv6 address.
    std::string host;
    std::uint16_t port = 80;
    // Path and query.
    std::string target;
};

// The target when `request` may take the plain path; nullopt sends it through libcurl.
std::optional<PlainTarget> plain_target(const Settings& settings, const Request& request);

boost::asio::awaitable<Result<Response>> send_plain(const StreamClient& client, PlainTarget target, Request request);

// Shared with libcurl's path, so both read bodies by the same rules:

// The room a body reader asks its gate for before it keeps `bytes` more body bytes, holding
// `held` bytes already of `expected` announced (0: not announced) and `limit` at most: the whole
// rest when announced, otherwise steps that grow with the body.
std::size_t room_step(std::size_t held, std::size_t expected, std::size_t bytes, std::size_t limit);

// The bytes reserved for a body of `expected` announced bytes, `limit` at most.
std::size_t body_reservation(std::size_t expected, std::size_t limit);

// A Content-Length value of digits only (18 at most); nullopt for any other.
std::optional<std::size_t> content_length_value(std::string_view value);

// The error for a body beyond Request::max_body.
Error body_too_large(std::size_t limit);

}  // namespace lumbro::http
