#pragma once
// Private to src/relay: the live dashboard. /dashboard is a page whose script fetches
// /dashboard/tunnels.json every few seconds and redraws the list of open tunnels; neither holds
// a token or a visitor's address.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumbro::relay {

class Tunnel;
struct Routing;

// The JSON list of the open tunnels with their public URL and traffic.
std::string tunnels_json(const Routing& routing, const std::vector<std::shared_ptr<Tunnel>>& tunnels);

// The page and its script; `base_path` is the path of the relay's base URL ("" at the root).
std::string live_dashboard_page(std::string_view base_path);
std::string_view live_dashboard_script();

}  // namespace lumbro::relay
