#pragma once
// Runs the real binaries from tests: a finished run with its output, or a child that goes on.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lumbro::test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> args;
    // Variables set (or, with nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;  // standard input; closed after it
    std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Runs the program to its end (killed after the time-out) and collects its output.
RunResult run(const std::string& program, const RunOptions& options);

// A child left running, with its output collected in the background.
class Child {
public:
    Child(const std::string& program, const RunOptions& options);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits until standard output holds `text` (true) or the time runs out (false).
    bool wait_for_output(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string out();
    std::string err();
    pid_t pid() const { return pid_; }
    // Sends the signal and waits for the child to end; returns its status.
    int stop(int signal = 15);

private:
    void pump(std::chrono::milliseconds wait);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// A fresh temporary folder, removed with its contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// True when this process may create a private network namespace (root with unshare).
bool can_use_netns();

// Sets the variable in this process's environment, or removes it (nullopt).
void set_env(const char* name, const std::optional<std::string>& value);

}  // namespace lumbro::test
