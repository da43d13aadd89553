#pragma once
// The account commands: login, logout and status.

#include <optional>
#include <string>

#include "base/error.hpp"
#include "config/config.hpp"

namespace lumbro::login {

struct Login {
    std::optional<std::string> token;  // --token; prompted for when absent
};

// Tokens from the relay's dashboard start with this.
inline constexpr std::string_view TOKEN_PREFIX = "lmb_";

Result<> login(const Login& options, config::Config config);
Result<> logout(config::Config config);
Result<> status(const config::Config& config);

}  // namespace lumbro::login
