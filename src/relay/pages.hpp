#pragma once
// Private to src/relay: the relay's own pages.

#include <string>
#include <string_view>

#include "relay/forwarding.hpp"
#include "relay/metrics.hpp"
#include "relay/registry.hpp"
#include "relay/routing.hpp"

namespace lumbro::relay {

// The welcome page: what the relay is and how to get a token. It holds no secret.
std::string dashboard_page(std::string_view public_base);

// What the relay's own pages show.
struct RelayView {
    const Routing& routing;
    const Registry& registry;
    const Metrics& metrics;
    bool accepting;  // false once the relay is stopping
};

// The answer of the relay's own pages to a request for `target` (its origin-form target):
// the welcome page at "/", the live dashboard, /healthz and /metrics.
PublicResponse relay_page(const RelayView& relay, const PublicRequest& request, std::string_view target);

}  // namespace lumbro::relay
