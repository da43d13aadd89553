#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "config/folders.hpp"

namespace lumbro::config {

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &raw);
    std::optional<std::filesystem::path> path;
    if (SUCCEEDED(hr)) path = std::filesystem::path(raw);
    CoTaskMemFree(raw);
    return path;
}

}  // namespace

std::optional<KnownFolders> known_folders() {
    auto local = known_folder(FOLDERID_LocalAppData);
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    if (!local || !roaming) return std::nullopt;
    return KnownFolders{*local, *roaming};
}

// The roaming folder's inherited access rules already keep the files to the user.
Result<> make_private_folders(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message() + fmt::format(" (os error {})", ec.value()));
    return {};
}

}  // namespace lumbro::config
#endif
