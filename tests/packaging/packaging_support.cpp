/*
 * Gathers the option and command names that a program's help and its manual page give, so that a
 * test can hold one against the other. The help side runs the program with --help, cuts one titled
 * section out of the output and takes the first word of its lines; the manual side reads the
 * page's source and files each option under its heading. Option names end as sorted sets, and
 * comparing two of them gives a message that is empty when they agree.
 */
#include "packaging/packaging_support.hpp"

#include <cstdlib>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace lumbro::test {

RunOptions invocation(std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env) {
    RunOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    return options;
}

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    // An empty entry in PATH stands for the current directory, so it makes the candidate "./name".
    // The first match wins.
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

namespace {

// The lines of one "Title:" section of CLI11's help, up to the next blank line.
std::vector<std::string> help_section(const std::string& help, const std::string& title) {
    std::vector<std::string> lines;
    std::istringstream in(help);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (!inside) {
            // The title has to be the whole line and is not collected itself. A title that never
            // comes gives an empty list, not an error.
            inside = line == title;
        } else if (line.empty()) {
            break;
        } else {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string run_help(const std::string& program, std::vector<std::string> args) {
    args.push_back("--help");
    RunOptions options;
    options.args = args;
    auto r = run(program, options);
    // Throwing keeps a failed run from being taken for a program without options.
    if (r.status != 0) throw std::runtime_error(program + " --help failed: " + r.err);
    return r.out;
}

}  // namespace

Names help_options(const std::string& program, const std::vector<std::string>& args) {
    Names names;
    for (const auto& line : help_section(run_help(program, args), "Options:")) {
        // "  -n,--name NAME    App name ..."; a long description continues on its own line.
        std::istringstream words(line);
        std::string first;
        words >> first;
        // This passes over the continuation lines of a description, which start with a plain word.
        // What is left, such as "-n,--name", splits at the comma into "-n" and "--name".
        if (!first.starts_with('-')) continue;
        std::istringstream parts(first);
        for (std::string part; std::getline(parts, part, ',');) names.insert(part);
    }
    return names;
}

std::vector<std::string> help_subcommands(const std::string& program) {
    std::vector<std::string> commands;
    for (const auto& line : help_section(run_help(program, {}), "Subcommands:")) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        commands.push_back(first);
    }
    return commands;
}

ManPage read_man_page(const std::string& path) {
    // An option is defined by a line such as "*-n*, *--name* _NAME_" or "*--listen* _HOST:PORT_".
    static const std::regex definition(R"(^\*(-[-A-Za-z0-9]+)\*(, \*(-[-A-Za-z0-9]+)\*)?( .*)?$)");
    ManPage page;
    std::istringstream in(read_file(path));
    std::string section, part;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("# ")) {
            section = line.substr(2);
            // A subheading ends with its section; otherwise an option placed before the first
            // command could be filed under a subheading of the section before.
            part.clear();
        } else if (line.starts_with("## ")) {
            part = line.substr(3);
            if (section == "COMMANDS") page.commands.push_back(part);
        } else if (std::smatch m; std::regex_match(line, m, definition)) {
            // For "*-n*, *--name* _NAME_" m[1] is "-n" and m[3] is "--name"; with a single name
            // m[3] stays unmatched.
            auto& names = page.options[section == "COMMANDS" ? part : section];
            names.insert(m[1]);
            if (m[3].matched) names.insert(m[3]);
        }
    }
    return page;
}

std::string difference(const Names& help, const Names& other, const std::string& other_name) {
    std::string only_help, only_other;
    for (const auto& n : help)
        if (!other.contains(n)) only_help += " " + n;
    for (const auto& n : other)
        if (!help.contains(n)) only_other += " " + n;
    std::string out;
    if (!only_help.empty()) out += "only in --help:" + only_help + "\n";
    if (!only_other.empty()) out += "only in " + other_name + ":" + only_other + "\n";
    return out;
}

std::string source_path(const std::string& relative) {
    return std::string(LUMBRO_SOURCE_DIR) + "/" + relative;
}

}  // namespace lumbro::test
