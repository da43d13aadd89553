#pragma once
// Reading what the programs say about themselves (--help) and what their manual pages and
// completions say about them, so the tests can compare the two.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace lumbro::test {

using Names = std::set<std::string>;

// Run options with these arguments and environment changes.
RunOptions invocation(std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {});

// The full path of a program on PATH, or nullopt.
std::optional<std::string> find_program(const std::string& name);

// The option names ("-n", "--name") that `program args... --help` lists under "Options:".
Names help_options(const std::string& program, const std::vector<std::string>& args);
// The subcommands that `program --help` lists, in order.
std::vector<std::string> help_subcommands(const std::string& program);

// A manual page's scdoc source: the options defined in each section ("OPTIONS", or the command's
// name for a "## command" part of "COMMANDS") and the commands in order.
struct ManPage {
    std::map<std::string, Names> options;
    std::vector<std::string> commands;
};
ManPage read_man_page(const std::string& path);

// "" when equal, else what only one side has, e.g. "only in --help: --max-held".
std::string difference(const Names& help, const Names& other, const std::string& other_name);

std::string source_path(const std::string& relative);

}  // namespace lumbro::test
