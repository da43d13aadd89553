#pragma once
// Private to src/relay: how a public HTTP request becomes a `request` frame and how the tunnel's
// `response` frame becomes the public answer.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/error.hpp"
#include "proto/frame.hpp"
#include "proto/stream_message.hpp"

namespace lumbro::relay {

namespace http = boost::beast::http;

using PublicRequest = http::request<http::string_body>;
using PublicResponse = http::response<http::string_body>;

// A public target split into the tunnel name and the path passed down the tunnel:
// "/demo/a?b=1" is {"demo", "/a?b=1"}, "/demo" and "/demo/" are {"demo", "/"},
// "/demo?x" is {"demo", "/?x"}. Targets that are not origin-form give nullopt.
struct PublicTarget {
    std::string_view name;
    std::string path;
};
std::optional<PublicTarget> split_public_target(std::string_view target);

// The path with every byte that is not part of valid UTF-8 written as %XX: frames carry UTF-8
// text only, and one stray byte would make the client drop the whole tunnel.
std::string percent_encode_invalid_utf8(std::string_view path);

// The target as a log line may show it: every byte outside printable ASCII written as %XX.
std::string escape_for_log(std::string_view target);

// The name of the first header whose value is not UTF-8 text (such a request is refused: a
// frame cannot carry the value, and dropping it would change the request's meaning).
std::optional<std::string> non_utf8_header(const PublicRequest& request);

// How the relay refuses a request for its Transfer-Encoding: 400 when "chunked" is there but
// not the one last coding (the body's end cannot be found), 501 for any other coding (the
// relay decodes none); nullopt when the body is framed as the relay understands.
std::optional<http::status> transfer_coding_refusal(const PublicRequest& request);

// What the relay knows about the public connection, for the X-Forwarded-* headers.
struct ClientInfo {
    std::string address;  // the peer's IP address
    std::string proto;    // "http" or "https", as the public sees the relay
    std::string prefix;   // the path under which the app is published ("/NAME"), or ""
};

// The request frame's headers: one value per name (repeated fields joined with ", ", cookies
// with "; "), hop-by-hop fields dropped, X-Forwarded-For/-Proto/-Host (and -Prefix) set.
proto::Headers request_headers(const PublicRequest& request, const ClientInfo& client);

// The header list of a stream's OPEN: the request's fields in order, repeated ones kept apart,
// filtered and completed as for a `request` frame, except that Content-Length stays (the body
// follows with that length) and, for an upgrade, Upgrade and "Connection: Upgrade" stay.
proto::HeaderList stream_request_headers(const PublicRequest& request, const ClientInfo& client, bool upgrade);

// The JSON text of the `request` frame for a public request.
std::string encode_request(std::string_view req_id, const PublicRequest& request, std::string path,
                           const ClientInfo& client);

// Fills the public answer from a `response` frame: status, end-to-end headers, the decoded
// body and its length. Fails (the caller answers 502) on a status that cannot be a final
// answer or a body that is not base64.
Result<> fill_response(proto::Frame::Response& frame, PublicResponse& response, bool head_request);

// Whether a header (lower-case name) concerns one connection only and is never passed on.
bool hop_by_hop(std::string_view lower_name);

}  // namespace lumbro::relay
