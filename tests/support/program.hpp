#pragma once
// The lumbro program that the end-to-end tests run, and the user folders it sees.
//
// By default it is the program built beside the tests. LUMBRO_E2E_PROGRAM replaces it with a
// command line (words split at blanks) whose first word is run and whose other words come before
// the program's own arguments, so a runner can go in front: scripts/test-windows sets it to
// "scripts/wine-run build-windows/lumbro.exe". A program whose name ends in ".exe" is taken for
// the Windows one under Wine.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace lumbro::test {

struct Program {
    std::string path;                   // what is started
    std::vector<std::string> leading;   // the words before the program's arguments
    bool windows = false;               // the Windows program, run under Wine
};

const Program& lumbro_program();

// Runs the program (with its leading words) like run() and Child do.
RunResult run(const Program& program, RunOptions options);
std::unique_ptr<Child> start(const Program& program, RunOptions options);

// The words for a shell script that runs the program as `"$0" "$@"`: put after "-c SCRIPT".
std::vector<std::string> shell_words(const Program& program);

using Env = std::map<std::string, std::optional<std::string>>;

// One user's folders for a test, removed with it.
//   Linux:   HOME is the folder; the configuration is ~/.config/lumbro/lumbro/config.
//   Windows: Wine's user profile C:\users\NAME (NAME from USER) is a link to the folder; the
//            configuration is under its roaming application data, AppData\Roaming.
class UserHome {
public:
    UserHome();
    ~UserHome();
    UserHome(const UserHome&) = delete;
    UserHome& operator=(const UserHome&) = delete;

    // The variables that point the program at this home (and clear those that would not).
    Env env() const;
    // The configuration file on this machine, and as the program names it in its messages.
    std::string config_file() const;
    std::string shown_config_file() const;
    // The folder of the configuration file on this machine.
    std::string config_folder() const;
    const std::string& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string name_;     // Windows: the user name
    std::string profile_;  // Windows: the link in Wine's drive C
};

}  // namespace lumbro::test
