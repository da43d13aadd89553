#pragma once
// The saved settings: relay URL, access token and tunnel name, in one small JSON file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbro::config {

// The hosted relay, used when nothing else is configured (doctor) and as the login example.
inline constexpr std::string_view DEFAULT_SERVER_URL = "https://relay.lumbro.dev";

struct Config {
    std::optional<std::string> server;
    std::optional<std::string> token;
    std::optional<std::string> tunnel_id;

    friend bool operator==(const Config&, const Config&) = default;
};

// <roaming>/lumbro/lumbro/config/config.json, or "could not resolve config dir".
Result<std::filesystem::path> config_path();

// A path as messages show it: UTF-8, in the platform's native form (backslashes on Windows).
std::string path_text(const std::filesystem::path& path);

// The saved record; a missing or unreadable-as-Config file gives the default record.
Result<Config> load_config();

// Writes the whole record, replacing the file atomically (owner-only permissions; on Windows
// the access rules the folder passes on).
Result<> save_config(const Config& config);

// The configured server, or the error telling how to set one.
Result<std::string> server_url(const Config& config);

// The file's text for a record, and the record for a text (nullopt when it is no Config).
std::string render_config(const Config& config);
std::optional<Config> parse_config(std::string_view text);

}  // namespace lumbro::config
