#pragma once
// Private to src/relay: the relay's own pages.

#include <string>
#include <string_view>

#include "relay/forwarding.hpp"

namespace lumbro::relay {

// The /dashboard page: what the relay is and how to get a token. It holds no secret.
std::string dashboard_page(std::string_view public_base);

// The answer of the relay's own pages to a request for `target` (its origin-form target).
PublicResponse relay_page(std::string_view public_base, const PublicRequest& request, std::string_view target);

}  // namespace lumbro::relay
