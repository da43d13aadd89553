#pragma once
// The relay's WebSocket URL derived from the configured server URL.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbro::url {

// Parses the server URL, turns its scheme into "ws" or "wss", replaces the whole path by
// "/api/tunnel" (query and fragment stay) and appends the pair name=<name> to the query when a
// name is given. Fails with the parser's message, or "bad server url scheme".
lumbro::Result<std::string> tunnel_websocket_url(std::string_view server_url,
                                                 const std::optional<std::string>& name);

}  // namespace lumbro::url
