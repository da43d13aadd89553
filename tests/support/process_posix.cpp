/*
 * Starts child programs with fork and execve and collects their output through pipes. spawn() sets
 * up the three pipes, feeds standard input and returns the read ends; drain() moves available
 * output into strings; decode_status() turns the wait status into one number. run() repeats
 * drain() until both pipes close, while Child drains only inside calls to its methods, so nothing
 * is read between them.
 */
#ifndef _WIN32
#include "support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumbro::test {

namespace {

// Merges through a map, so an option replaces or erases an inherited variable instead of adding a
// second entry. The split is at the first '=': "A=b=c" becomes A with "b=c".
std::vector<std::string> build_env(const RunOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

struct Spawned {
    pid_t pid;
    int in_fd, out_fd, err_fd;
};

Spawned spawn(const std::string& program, const RunOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of programs started later, where a stray write end would
    // hold back end of file. The copies that dup2 makes on 0, 1 and 2 lack the flag and survive
    // execve.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    auto env = build_env(options);
    std::vector<std::string> args{program};
    args.insert(args.end(), options.args.begin(), options.args.end());

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // There is no search in PATH, so program must be a path. On failure the child ends with
        // 127, by _exit so that the parent's exit handlers do not run in it.
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop its copies of the child's ends, or drain() would never see end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Feed standard input, then close it: end of input for the child.
    std::size_t off = 0;
    // A child that ends without reading its input then makes write fail instead of killing the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    while (off < options.input.size()) {
        auto n = write(in[1], options.input.data() + off, options.input.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    close(in[1]);
    // Lets the read loop in drain() stop at an empty pipe instead of blocking.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    return {pid, -1, out[0], err[0]};
}

// Reads what is available from both pipes, waiting at most `wait`; false when both are closed.
bool drain(int& out_fd, int& err_fd, std::string& out, std::string& err,
           std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (out_fd < 0 && err_fd < 0) return false;
    poll(fds, 2, static_cast<int>(wait.count()));
    char buf[65536];
    auto read_one = [&](int& fd, std::string& into) {
        if (fd < 0) return;
        while (true) {
            auto n = read(fd, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                close(fd);
                fd = -1;
            }
            return;
        }
    };
    read_one(out_fd, out);
    read_one(err_fd, err);
    return out_fd >= 0 || err_fd >= 0;
}

// Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137, which is what a child killed at
// run()'s time-out reports.
int decode_status(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

RunResult run(const std::string& program, const RunOptions& options) {
    auto child = spawn(program, options);
    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool killed = false;
    while (drain(child.out_fd, child.err_fd, result.out, result.err,
                 std::chrono::milliseconds(100))) {
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(child.pid, SIGKILL);
            killed = true;
        }
    }
    int raw = 0;
    waitpid(child.pid, &raw, 0);
    result.status = decode_status(raw);
    return result;
}

Child::Child(const std::string& program, const RunOptions& options) {
    auto s = spawn(program, options);
    pid_ = s.pid;
    out_fd_ = s.out_fd;
    err_fd_ = s.err_fd;
}

Child::~Child() {
    if (!status_) stop(SIGKILL);
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
}

void Child::pump(std::chrono::milliseconds wait) { drain(out_fd_, err_fd_, out_, err_, wait); }

bool Child::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // No more output can come, and the loop condition has already searched the last of it.
        if (out_fd_ < 0) return false;
        pump(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Child::out() {
    pump(std::chrono::milliseconds(0));
    return out_;
}

std::string Child::err() {
    pump(std::chrono::milliseconds(0));
    return err_;
}

// Keeps draining while it waits, so a child blocked on a full pipe can finish. The status is kept
// because a reaped pid may later belong to another process and must not be signalled again.
int Child::stop(int signal) {
    if (status_) return *status_;
    kill(pid_, signal);
    int raw = 0;
    while (waitpid(pid_, &raw, WNOHANG) == 0) pump(std::chrono::milliseconds(20));
    pump(std::chrono::milliseconds(0));
    status_ = decode_status(raw);
    return *status_;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X in place. UserHome counts on the 12 characters of "lumbro-test."
    // before them.
    std::string tmpl = (std::filesystem::temp_directory_path() / "lumbro-test.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

bool can_use_netns() {
    if (geteuid() != 0) return false;
    return std::system("unshare -n true >/dev/null 2>&1") == 0;
}

void set_env(const char* name, const std::optional<std::string>& value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace lumbro::test
#endif
