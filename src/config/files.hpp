#pragma once
// Private to src/config: the per-user folders and the file operations, one implementation per
// platform (files_posix.cpp, files_windows.cpp). Errors are the operating system's own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// Writes the text to a file of this process's own beside the path, flushes it to the disk and
// moves it over the path: the old file stays whole until the new one is complete, and two
// processes saving at once cannot mix their texts. The file is readable by the user alone.
Result<> replace_file(const std::filesystem::path& path, std::string_view text);

// The path as UTF-8 text in the platform's native form.
std::string native_text(const std::filesystem::path& path);

}  // namespace lumbro::config
