#ifndef _WIN32
#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include "config/folders.hpp"

namespace lumbro::config {

namespace {

// $VAR when set and absolute, else $HOME/<fallback> when HOME is set and absolute.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home) / fallback;
    return std::nullopt;
}

}  // namespace

std::optional<KnownFolders> known_folders() {
    auto local = xdg_folder("XDG_DATA_HOME", ".local/share");
    auto roaming = xdg_folder("XDG_CONFIG_HOME", ".config");
    if (!local || !roaming) return std::nullopt;
    return KnownFolders{*local, *roaming};
}

Result<> make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(os_error(errno));
    }
    // An existing path that is not a folder fails here rather than at the write.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    return {};
}

}  // namespace lumbro::config
#endif
