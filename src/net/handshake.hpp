#pragma once
// Private to src/net: reading the relay's answer to the upgrade.

#include <cstddef>
#include <string>
#include <string_view>

#include "net/websocket.hpp"

namespace lumbro::net {

// The outcome of parsing the bytes received so far as a response head.
struct HeadParse {
    enum class State { Partial, Complete, Invalid, TooManyHeaders };
    State state = State::Partial;
    std::string reason;          // Invalid: the parser's reason ("invalid HTTP version", ...)
    HandshakeResponse response;  // Complete: status, version and headers
    std::size_t length = 0;      // Complete: bytes of the head
};

// Parses an HTTP/1.x response head strictly (token names, no obs-fold), accepting bare LF
// line ends, at most `max_headers` header lines.
HeadParse parse_response_head(std::string_view data, std::size_t max_headers);

// base64(SHA-1(key + GUID)).
std::string accept_key(std::string_view key);

// The first header of that name (no case), if any.
const std::string* find_header(const HandshakeResponse& response, std::string_view name);

// Checks a complete response against the request's key, in order: version, status, Upgrade,
// Connection, Sec-WebSocket-Accept, no subprotocol. `body` is used for a rejection only.
std::optional<HandshakeError> verify_response(HandshakeResponse& response, std::string_view key,
                                              std::string body);

}  // namespace lumbro::net
