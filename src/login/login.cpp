/*
 * Login and logout change their own copy of the configuration and write it back through
 * save_config, while status only reads it. Login settles the server first, then the token, and
 * saves once both are present, so a failed or empty prompt leaves the stored configuration
 * untouched.
 */
#include "login/login.hpp"

#include "base/console.hpp"
#include "base/text.hpp"

namespace lumbro::login {

Result<> login(const Login& options, config::Config config) {
    if (!config.server) {
        auto answer = console::prompt(fmt::format("Server URL (e.g. {}): ", config::DEFAULT_SERVER_URL));
        if (!answer) return std::unexpected(answer.error());
        std::string_view server = *answer;
        while (server.ends_with('/')) server.remove_suffix(1);
        if (server.empty()) return fail("server URL is required");
        config.server = std::string(server);
    }
    auto server = config::server_url(config);
    if (!server) return std::unexpected(server.error());

    std::string token;
    // A blank --token trims to empty and fails below instead of prompting.
    if (options.token) {
        token = std::string(trim(*options.token));
    } else {
        console::out(fmt::format("\nGet your token: {}/dashboard\n", *server));
        auto answer = console::prompt("Paste token: ");
        if (!answer) return std::unexpected(answer.error());
        token = std::move(*answer);
    }
    if (token.empty()) return fail("token is required");
    if (!token.starts_with(TOKEN_PREFIX))
        console::err("warning: tokens usually start with 'lmb_'. Continuing anyway.\n");

    config.token = std::move(token);
    if (auto saved = config::save_config(config); !saved) return saved;
    auto path = config::config_path();
    if (!path) return std::unexpected(path.error());
    console::out(fmt::format("Logged in. Token saved to {}\n", config::path_text(*path)));
    return {};
}

Result<> logout(config::Config config) {
    // Only the token is dropped; a configured server stays for the next login.
    config.token.reset();
    if (auto saved = config::save_config(config); !saved) return saved;
    console::out("Logged out.\n");
    return {};
}

Result<> status(const config::Config& config) {
    console::out(fmt::format("Server:  {}\n", config.server.value_or("<unset>")));
    // Tells whether a token is set without printing its value.
    console::out(fmt::format("Token:   {}\n", config.token ? "set" : "<unset>"));
    auto path = config::config_path();
    if (!path) return std::unexpected(path.error());
    console::out(fmt::format("Config:  {}\n", config::path_text(*path)));
    return {};
}

}  // namespace lumbro::login
