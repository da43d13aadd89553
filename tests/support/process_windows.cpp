#ifdef _WIN32
// The test programs built for Windows run under Wine, which cannot wait for a Linux program it
// starts: whatever they need from one is prepared beforehand by the runner (scripts/test-windows).
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/process.hpp"

namespace lumbro::test {

RunResult run(const std::string& program, const RunOptions&) {
    return {127, "", "test programs built for Windows cannot run " + program + "\n"};
}

Child::Child(const std::string& program, const RunOptions&) {
    throw std::runtime_error("test programs built for Windows cannot run " + program);
}
Child::~Child() = default;
bool Child::wait_for_output(const std::string&, std::chrono::milliseconds) { return false; }
std::string Child::out() { return out_; }
std::string Child::err() { return err_; }
int Child::stop(int) { return -1; }
void Child::pump(std::chrono::milliseconds) {}

TempDir::TempDir() {
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = base / ("lumbro-test." + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) {
            path_ = path.string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

bool can_use_netns() { return false; }

void set_env(const char* name, const std::optional<std::string>& value) {
    _putenv_s(name, value ? value->c_str() : "");
}

}  // namespace lumbro::test
#endif
