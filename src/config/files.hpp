#pragma once
// The per-user folders the configuration lives in; one implementation per platform.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

namespace lumbro::config {

struct KnownFolders {
    std::filesystem::path local;    // per-user local application data
    std::filesystem::path roaming;  // per-user roaming application data (holds the config)
};

// Both folders, or nullopt when either cannot be resolved.
std::optional<KnownFolders> known_folders();

// Creates the folder and every missing parent, readable by the user alone where that applies.
Result<> make_private_folders(const std::filesystem::path& folder);

}  // namespace lumbro::config
