#pragma once
// The command line: its grammar and the parsed record.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "login/login.hpp"
#include "tunnel/tunnel.hpp"

namespace lumbro::cli {

inline constexpr const char* PROGRAM_NAME = "lumbro";
inline constexpr const char* VERSION = LUMBRO_VERSION;

struct Logout {};
struct Status {};
struct Doctor {};
using Http = tunnel::Http;
using Login = login::Login;

struct Cli {
    std::optional<std::string> server;  // --server, before or after the subcommand
    std::variant<Login, Logout, Status, Doctor, Http> command;
};

// What parsing ended in: the record to run, or an exit status once help, version or a usage
// error has been printed.
using Parsed = std::variant<Cli, int>;

Parsed parse(const std::vector<std::string>& args);

}  // namespace lumbro::cli
