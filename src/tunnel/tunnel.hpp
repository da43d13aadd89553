#pragma once
// The tunnel: `lumbro http` publishes a local HTTP server through the relay and keeps it published.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "config/config.hpp"

namespace lumbro::tunnel {

// What the command line says about the tunnel; missing name and port are asked for.
struct Http {
    std::optional<std::uint16_t> port;
    std::optional<std::string> name;
    std::string host = "127.0.0.1";
};

// The `http` command. Returns only on a failure before the first session; after that it
// reconnects for as long as the process runs.
boost::asio::awaitable<lumbro::Result<>> run_http(Http http, config::Config config);

}  // namespace lumbro::tunnel
