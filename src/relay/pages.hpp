#pragma once
// Private to src/relay: the relay's own pages.

#include <string>
#include <string_view>

namespace lumbro::relay {

// The /dashboard page: what the relay is and how to get a token. It holds no secret.
std::string dashboard_page(std::string_view public_base);

}  // namespace lumbro::relay
