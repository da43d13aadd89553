// The manual pages and the shell completions against the programs' own --help: an option added
// to a program and not to its page or completions (or the other way round) fails here.
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "packaging/packaging_support.hpp"

namespace lumbro::test {
namespace {

const Names VERSION_FLAG{"-V", "--version"};
const Names HELP_FLAG{"-h", "--help"};

Names without(Names names, const Names& gone) {
    for (const auto& n : gone) names.erase(n);
    return names;
}
Names with(Names names, const Names& more) {
    names.insert(more.begin(), more.end());
    return names;
}

// What one command of `lumbro` accepts, according to its manual page: the page's own options
// for it plus the global ones, of which --version belongs to the top level only and `help`
// takes none but --help.
Names man_options(const ManPage& page, const std::string& command) {
    auto global = page.options.count("OPTIONS") ? page.options.at("OPTIONS") : Names{};
    auto own = page.options.count(command) ? page.options.at(command) : Names{};
    if (command.empty()) return global;
    if (command == "help") return with(own, HELP_FLAG);
    return with(own, without(global, VERSION_FLAG));
}

TEST(ManPage, LumbroCommandsMatchHelp) {
    auto page = read_man_page(source_path("dist/man/lumbro.1.scd"));
    EXPECT_EQ(page.commands, help_subcommands(LUMBRO_BIN));
}

TEST(ManPage, LumbroOptionsOfEveryCommandMatchHelp) {
    auto page = read_man_page(source_path("dist/man/lumbro.1.scd"));
    auto commands = help_subcommands(LUMBRO_BIN);
    commands.insert(commands.begin(), "");
    for (const auto& command : commands) {
        SCOPED_TRACE("lumbro " + command);
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        EXPECT_EQ(difference(help_options(LUMBRO_BIN, args), man_options(page, command), "lumbro.1"), "");
    }
}

TEST(ManPage, RelayOptionsMatchHelp) {
    auto page = read_man_page(source_path("dist/man/lumbro-relay.8.scd"));
    EXPECT_EQ(difference(help_options(LUMBRO_RELAY_BIN, {}), page.options["OPTIONS"], "lumbro-relay.8"), "");
}

// The words a completion offers after a command line (which ends where the cursor is), asked
// of the real shell with the completion file loaded, in the folder `cwd`.
class Completion : public ::testing::Test {
protected:
    TempDir cwd;
    TempDir home;

    Names ask(const std::string& shell, std::vector<std::string> args) {
        auto path = find_program(shell);
        if (!path) throw std::runtime_error(shell + " is not installed");
        RunOptions options;
        options.args = std::move(args);
        options.env["HOME"] = home.path();
        auto r = run(*path, options);
        if (r.status != 0) throw std::runtime_error(shell + " failed: " + r.err);
        Names words;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) words.insert(line.substr(0, line.find('\t')));  // fish adds "\tdescription"
        return words;
    }

    // bash: the completion function is called as bash calls it for the line.
    Names bash(const std::string& line) {
        std::string program = line.substr(0, line.find(' '));
        std::string function = program == "lumbro" ? "_lumbro" : "_lumbro_relay";
        const char* script = R"(
            source "$1"; cd "$4"
            COMP_LINE=$2; COMP_POINT=${#COMP_LINE}
            read -r -a COMP_WORDS <<<"$2"; [[ $2 == *" " ]] && COMP_WORDS+=("")
            COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
            "$3"; (( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"; true)";
        return ask("bash", {"--norc", "--noprofile", "-c", script, "bash",
                            source_path("dist/completions/" + program + ".bash"), line, function,
                            cwd.path()});
    }

    Names fish(const std::string& line) {
        if (!find_program("fish")) return {};
        std::string program = line.substr(0, line.find(' '));
        return ask("fish", {"--no-config", "-c", "source $argv[1]; cd $argv[3]; complete --do-complete=$argv[2]",
                            source_path("dist/completions/" + program + ".fish"), line, cwd.path()});
    }
};

// Option lines: what completing "-" offers after each command equals what its --help lists.
TEST_F(Completion, OptionsOfEveryCommandMatchHelp) {
    struct Row {
        std::string line;
        std::string program;
        std::vector<std::string> args;
    };
    std::vector<Row> rows{{"lumbro -", LUMBRO_BIN, {}}, {"lumbro-relay -", LUMBRO_RELAY_BIN, {}}};
    for (const auto& command : help_subcommands(LUMBRO_BIN))
        rows.push_back({"lumbro " + command + " -", LUMBRO_BIN, {command}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto help = help_options(row.program, row.args);
        EXPECT_EQ(difference(help, bash(row.line), "bash"), "");
        if (find_program("fish")) {
            EXPECT_EQ(difference(help, fish(row.line), "fish"), "");
        }
    }
}

TEST_F(Completion, CommandsValuesAndFiles) {
    auto commands = help_subcommands(LUMBRO_BIN);
    Names all(commands.begin(), commands.end());
    write_file(cwd.file("tokens.txt"), "lmb_x\n");
    write_file(cwd.file("other"), "");
    struct Row {
        std::string line;
        Names expected;
    };
    const Row rows[] = {
        {"lumbro ", all},
        {"lumbro h", {"http", "help"}},
        // A URL's ":" does not cut the line into more words.
        {"lumbro --server https://relay.example:8443 lo", {"login", "logout"}},
        {"lumbro help ", all},
        {"lumbro --server ", {}},
        {"lumbro http --name ", {}},
        {"lumbro-relay --tokens-file tok", {"tokens.txt"}},
        {"lumbro-relay --tls-key ", {"tokens.txt", "other"}},
        {"lumbro-relay --listen ", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(bash(row.line), row.expected) << "bash";
        if (find_program("fish")) {
            EXPECT_EQ(fish(row.line), row.expected) << "fish";
        }
    }
}

// zsh completions are _arguments specifications; without a terminal to drive zsh's completion
// system, the options each command's branch names are read from the file and compared. Options
// stand in the quoted specifications ('--host=[...]:host:_hosts') or in braces ({-n+,--name=}),
// their descriptions in brackets.
Names zsh_options(const std::string& text) {
    static const std::regex spec(R"('[^']*'|\{[^}]*\})");
    static const std::regex description(R"(\[[^\]]*\])");
    static const std::regex option(R"((^|[^A-Za-z0-9_-])(--?[A-Za-z][-A-Za-z0-9]*))");
    Names names;
    for (std::sregex_iterator s(text.begin(), text.end(), spec), end; s != end; ++s) {
        auto bare = std::regex_replace(s->str(), description, "");
        for (std::sregex_iterator it(bare.begin(), bare.end(), option); it != end; ++it)
            names.insert((*it)[2]);
    }
    return names;
}

// The text from the first `start` to the next `end`.
std::string block(const std::string& text, const std::string& start, const std::string& end) {
    auto from = text.find(start);
    if (from == std::string::npos) return "";
    auto to = text.find(end, from + start.size());
    return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The case branch "(login) ... ;;" or "(logout|status|doctor) ... ;;" that handles `command`.
std::string branch(const std::string& text, const std::string& command) {
    static const std::regex pattern(R"(\n\s*\(([a-z|-]+)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        std::istringstream names((*it)[1].str());
        for (std::string name; std::getline(names, name, '|');)
            if (name == command) return block(text.substr(static_cast<std::size_t>(it->position())), "(", ";;");
    }
    return "";
}

TEST(ZshCompletion, ParsesAndMatchesHelp) {
    auto zsh = find_program("zsh");
    if (!zsh) GTEST_SKIP() << "zsh is not installed";
    for (const char* file : {"_lumbro", "_lumbro-relay"}) {
        auto r = run(*zsh, invocation({"-n", source_path(std::string("dist/completions/") + file)}));
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    }

    auto text = read_file(source_path("dist/completions/_lumbro"));
    auto common = zsh_options(block(text, "common=(", ")\n"));
    auto top = with(common, zsh_options(block(text, "_arguments -C", "&& ret=0")));
    EXPECT_EQ(difference(help_options(LUMBRO_BIN, {}), top, "_lumbro"), "");
    for (const auto& command : help_subcommands(LUMBRO_BIN)) {
        SCOPED_TRACE("lumbro " + command);
        auto own_text = branch(text, command);
        ASSERT_NE(own_text, "") << "no branch for " << command;
        auto own = zsh_options(own_text);
        EXPECT_EQ(difference(help_options(LUMBRO_BIN, {command}),
                             command == "help" ? with(own, HELP_FLAG) : with(own, common), "_lumbro"),
                  "");
    }
    EXPECT_EQ(difference(help_options(LUMBRO_RELAY_BIN, {}),
                         zsh_options(read_file(source_path("dist/completions/_lumbro-relay"))),
                         "_lumbro-relay"),
              "");
}

}  // namespace
}  // namespace lumbro::test
