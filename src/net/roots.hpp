#pragma once
// Private to src/net: the trusted root certificates compiled into the program.

#include <string_view>

namespace lumbro::net {

// The public web roots (Mozilla's list as Debian's ca-certificates ships it), as PEM text.
std::string_view compiled_roots_pem();

}  // namespace lumbro::net
