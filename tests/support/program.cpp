/*
 * Finds the program under test, runs it and gives it a private home. lumbro_program() settles once
 * which command line to use and whether it is the Windows program, and UserHome follows that
 * answer in its folders, variables and file names. A test passes env() on in RunOptions, so that
 * the program looks for its configuration in the folder that config_folder() names.
 */
#include "support/program.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace lumbro::test {

namespace fs = std::filesystem;

const Program& lumbro_program() {
    // Built at the first call; later changes to the environment variable have no effect.
    static const Program program = [] {
        Program p;
#ifdef LUMBRO_BIN
        p.path = LUMBRO_BIN;
#endif
        if (const char* command = std::getenv("LUMBRO_E2E_PROGRAM"); command && *command) {
            std::istringstream words(command);
            std::string word;
            words >> p.path;
            while (words >> word) p.leading.push_back(word);
        }
        // For "scripts/wine-run build-windows/lumbro.exe", path is the first word and leading
        // holds the second, whose ending sets windows.
        const std::string& last = p.leading.empty() ? p.path : p.leading.back();
        p.windows = last.ends_with(".exe");
        return p;
    }();
    return program;
}

RunResult run(const Program& program, RunOptions options) {
    options.args.insert(options.args.begin(), program.leading.begin(), program.leading.end());
    return run(program.path, options);
}

std::unique_ptr<Child> start(const Program& program, RunOptions options) {
    options.args.insert(options.args.begin(), program.leading.begin(), program.leading.end());
    return std::make_unique<Child>(program.path, options);
}

std::vector<std::string> shell_words(const Program& program) {
    std::vector<std::string> words{program.path};
    words.insert(words.end(), program.leading.begin(), program.leading.end());
    return words;
}

namespace {

// Wine's prefix, as scripts/wine-run chooses it.
fs::path wine_prefix() {
    if (const char* prefix = std::getenv("WINEPREFIX"); prefix && *prefix) return prefix;
    throw std::runtime_error("WINEPREFIX must name the Wine prefix of the Windows program");
}

}  // namespace

// For the Windows program, a folder named lumbro-test.Ab12Cd gives the user name lumbro-Ab12Cd:
// substr(12) drops "lumbro-test.", so the prefix in TempDir must keep that length.
UserHome::UserHome() {
    if (!lumbro_program().windows) return;
    // Wine takes the profile's name from USER; a link makes this folder that profile.
    name_ = "lumbro-" + fs::path(dir_.path()).filename().string().substr(12);
    fs::create_directories(fs::path(dir_.path()) / "AppData" / "Roaming");
    fs::create_directories(fs::path(dir_.path()) / "AppData" / "Local");
    profile_ = (wine_prefix() / "drive_c" / "users" / name_).string();
    fs::create_directory_symlink(dir_.path(), profile_);
}

// Removes only the link, not what it points to; dir_ deletes the folder afterwards, as members are
// destroyed after this body.
UserHome::~UserHome() {
    std::error_code ec;
    if (!profile_.empty()) fs::remove(profile_, ec);
}

Env UserHome::env() const {
    if (lumbro_program().windows) return {{"USER", name_}, {"LOGNAME", name_}};
    return {{"HOME", dir_.path()}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
}

std::string UserHome::config_folder() const {
    if (lumbro_program().windows) return dir_.path() + "/AppData/Roaming/lumbro/lumbro/config";
    return dir_.path() + "/.config/lumbro/lumbro/config";
}

std::string UserHome::config_file() const { return config_folder() + "/config.json"; }

// Names the same file as config_file(), but for Windows by its way through the link in Wine's
// drive C.
std::string UserHome::shown_config_file() const {
    if (lumbro_program().windows)
        return "C:\\users\\" + name_ + "\\AppData\\Roaming\\lumbro\\lumbro\\config\\config.json";
    return config_file();
}

}  // namespace lumbro::test
