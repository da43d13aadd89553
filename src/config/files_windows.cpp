#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "base/text.hpp"
#include "config/files.hpp"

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

std::unexpected<Error> last_error() {
    return std::unexpected(os_error(static_cast<int>(GetLastError())));
}

// Closes the handle when it goes.
struct Handle {
    HANDLE h;
    explicit Handle(HANDLE handle) : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

std::optional<KnownFolders> known_folders() {
    auto local = known_folder(FOLDERID_LocalAppData);
    auto roaming = known_folder(FOLDERID_RoamingAppData);
    if (!local || !roaming) return std::nullopt;
    return KnownFolders{*local, *roaming};
}

// The folders take the access rules of the roaming folder above them, which keep them to the
// user.
Result<> make_private_folders(const std::filesystem::path& folder) {
    std::filesystem::path built;
    for (const auto& part : folder) {
        built /= part;
        if (!built.has_relative_path()) continue;  // "C:\" itself
        if (CreateDirectoryW(built.c_str(), nullptr)) continue;
        DWORD err = GetLastError();
        DWORD attributes = GetFileAttributesW(built.c_str());
        if (err == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY))
            continue;
        return std::unexpected(os_error(static_cast<int>(err)));
    }
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.h == INVALID_HANDLE_VALUE) return last_error();
    std::string text;
    char buf[16384];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(file.h, buf, sizeof buf, &n, nullptr)) return last_error();
        if (n == 0) break;
        text.append(buf, n);
    }
    return text;
}

// The new file gets the access rules that the folder passes on, as every file created there;
// MoveFileExW keeps them when it replaces the old one.
Result<> replace_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temp = path;
    temp += L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    auto failed = [&](DWORD err) {
        DeleteFileW(temp.c_str());
        return std::unexpected(os_error(static_cast<int>(err)));
    };
    // Written in a scope of its own: the handle must be closed before a failed file is deleted,
    // as a file open without shared deletion cannot be.
    auto write = [&]() -> DWORD {
        Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.h == INVALID_HANDLE_VALUE) return GetLastError();
        std::size_t off = 0;
        while (off < text.size()) {
            DWORD n = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - off, 1 << 20));
            if (!WriteFile(file.h, text.data() + off, chunk, &n, nullptr)) return GetLastError();
            if (n == 0) return ERROR_WRITE_FAULT;
            off += n;
        }
        if (!FlushFileBuffers(file.h)) return GetLastError();
        return ERROR_SUCCESS;
    };
    if (DWORD err = write(); err != ERROR_SUCCESS) return failed(err);
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return failed(GetLastError());
    return {};
}

std::string native_text(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    return utf16_to_utf8({reinterpret_cast<const char16_t*>(wide.data()), wide.size()});
}

}  // namespace lumbro::config
#endif
