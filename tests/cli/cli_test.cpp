// The command line read into its record (usage output itself is checked end to end).
#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace lumbro::cli {
namespace {

// Puts a program name in front, since parse expects a whole argument vector with the command and
// options after the first word: argv({"http"}) gives {"lumbro", "http"}.
std::vector<std::string> argv(std::vector<std::string> args) {
    args.insert(args.begin(), "lumbro");
    return args;
}

TEST(CliRecord, HttpValues) {
    struct Case {
        std::vector<std::string> args;
        // An omitted port is nullopt and differs from port 0, which {"http", "0"} yields as a real
        // value.
        std::optional<std::uint16_t> port;
        std::optional<std::string> name;
        std::string host;
    } cases[] = {
        {{"http", "8080", "-n", "demo"}, 8080, "demo", "127.0.0.1"},
        {{"http"}, std::nullopt, std::nullopt, "127.0.0.1"},
        {{"http", "0"}, 0, std::nullopt, "127.0.0.1"},
        {{"http", "65535", "--name", " My App ", "--host", "::1"}, 65535, " My App ", "::1"},
        {{"http", "010"}, 10, std::nullopt, "127.0.0.1"},  // decimal, not octal
        {{"http", "+80"}, 80, std::nullopt, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse(argv(c.args));
        auto* cli = std::get_if<Cli>(&parsed);
        // ASSERT ends the test here, because get_if gives null for any other alternative and the
        // next line would dereference it.
        ASSERT_TRUE(cli) << c.args[1];
        auto* http = std::get_if<Http>(&cli->command);
        ASSERT_TRUE(http) << c.args[1];
        EXPECT_EQ(http->port, c.port) << c.args[1];
        EXPECT_EQ(http->name, c.name) << c.args[1];
        EXPECT_EQ(http->host, c.host) << c.args[1];
    }
}

// 65535 is the largest uint16_t, so 65536 is the first number refused for its size. A sign needs a
// digit after it: "+80" is read as 80, yet "+" alone fails.
TEST(CliRecord, PortsThatAreNotDecimalNumbersAreUsageErrors) {
    for (const char* port : {"70000", "65536", "0x10", "1e3", " 80", "80 ", "abc", "", "+"}) {
        auto parsed = parse(argv({"http", port}));
        ASSERT_TRUE(std::holds_alternative<int>(parsed)) << port;
        EXPECT_EQ(std::get<int>(parsed), 2) << port;
    }
}

TEST(CliRecord, ServerAndTokenPassUnchanged) {
    // The options come before the command, after it, and joined with "=". Blanks survive in all
    // three, as trimming the token is left to the login command itself.
    for (auto args : {std::vector<std::string>{"--server", " https://r/ ", "login", "--token", " t "},
                      std::vector<std::string>{"login", "--token", " t ", "--server", " https://r/ "},
                      std::vector<std::string>{"login", "--server= https://r/ ", "--token= t "}}) {
        auto parsed = parse(argv(args));
        auto* cli = std::get_if<Cli>(&parsed);
        ASSERT_TRUE(cli) << args[0];
        EXPECT_EQ(cli->server, " https://r/ ");
        auto* login = std::get_if<Login>(&cli->command);
        ASSERT_TRUE(login);
        EXPECT_EQ(login->token, " t ");
    }
    // Without the options both fields are nullopt, not empty strings.
    auto plain = parse(argv({"login"}));
    ASSERT_TRUE(std::holds_alternative<Cli>(plain));
    EXPECT_EQ(std::get<Cli>(plain).server, std::nullopt);
    EXPECT_EQ(std::get<Login>(std::get<Cli>(plain).command).token, std::nullopt);
}

// True when `name` alone parses into the command T.
template <class T>
bool parses_into(const std::string& name) {
    auto parsed = parse(argv({name}));
    auto* cli = std::get_if<Cli>(&parsed);
    // When parse yields an exit status instead of a record, cli is null and the && gives false
    // before the dereference.
    return cli && std::holds_alternative<T>(cli->command);
}

TEST(CliRecord, EachCommandByName) {
    EXPECT_TRUE(parses_into<Login>("login"));
    EXPECT_TRUE(parses_into<Logout>("logout"));
    EXPECT_TRUE(parses_into<Status>("status"));
    EXPECT_TRUE(parses_into<Doctor>("doctor"));
    EXPECT_TRUE(parses_into<Http>("http"));
}

}  // namespace
}  // namespace lumbro::cli
