/*
 * Finds the per-user folders and does the file work through POSIX calls, on platforms other than
 * Windows. Replacing a file needs its folder to exist already: the text goes to a temporary
 * neighbour, is flushed, and is then renamed over the target. Failures carry errno, taken before
 * any cleanup call can change it.
 */
#ifndef _WIN32
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/files.hpp"

namespace lumbro::config {

namespace {

// $VAR when set and absolute, else $HOME/<fallback> when HOME is set and absolute.
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* fallback) {
    // A relative value is treated as unset: XDG_CONFIG_HOME=conf with HOME=/home/u gives
    // /home/u/.config.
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
        // Each prefix is tried from the root down. EEXIST covers folders already there, which keep
        // their permissions, and ones another process has just created.
        if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected(os_error(errno));
    }
    // An existing path that is not a folder fails here rather than at the write.
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::string text;
    char buf[16384];
    while (true) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

Result<> replace_file(const std::filesystem::path& path, std::string_view text) {
    // The process id keeps two processes on separate files, and staying in the target's folder
    // keeps the rename within one file system.
    std::string temp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
    auto failed = [&](int err) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error(err));
    };
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    ::fchmod(fd, 0600);  // a file left by an earlier process may have had wider permissions
    std::size_t off = 0;
    // A write may take only part of the text, so off marks where the next one continues. Empty
    // text skips the loop and leaves an empty file.
    while (off < text.size()) {
        auto n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A result of zero does not set errno, so EIO stands for it.
            int err = n == 0 ? EIO : errno;
            ::close(fd);
            return failed(err);
        }
        off += static_cast<std::size_t>(n);
    }
    // The flush must precede the rename, or a crash could leave the final name on incomplete data.
    // Closing can fail as well, but the first error is the one kept.
    int err = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return failed(err);
    // The rename swaps the file in one step; if it fails, the temporary file is removed and the
    // old one stays.
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
    return {};
}

std::string native_text(const std::filesystem::path& path) { return path.string(); }

}  // namespace lumbro::config
#endif
