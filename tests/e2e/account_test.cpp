// The account commands and the command line, run through the real binary.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace lumbro::test {
namespace {

class Account : public ::testing::Test {
protected:
    TempDir home;
    std::string config_file() const { return home.path() + "/.config/lumbro/lumbro/config/config.json"; }

    RunResult lumbro(std::vector<std::string> args, std::string input = "",
                     std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options;
        options.args = std::move(args);
        options.input = std::move(input);
        options.env = {{"HOME", home.path()},        {"XDG_CONFIG_HOME", std::nullopt},
                       {"XDG_DATA_HOME", std::nullopt}, {"LUMBRO_LOG", std::nullopt},
                       {"LUMBRO_WORKER_THREADS", std::nullopt}};
        for (auto& [k, v] : env) options.env[k] = v;
        return run(LUMBRO_BIN, options);
    }
    void save(const std::string& text) { write_file(config_file(), text); }
    static std::string file_text(std::optional<std::string> server, std::optional<std::string> token,
                                 std::optional<std::string> tunnel_id = std::nullopt) {
        auto v = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "null"; };
        return "{\n  \"server\": " + v(server) + ",\n  \"token\": " + v(token) +
               ",\n  \"tunnel_id\": " + v(tunnel_id) + "\n}";
    }
};

TEST_F(Account, StatusWithoutFileShowsUnsetAndCreatesNothing) {
    auto r = lumbro({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Server:  <unset>\nToken:   <unset>\nConfig:  " + config_file() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config"));
}

TEST_F(Account, LoginPromptsForServerAndToken) {
    auto r = lumbro({"login"}, "  https://r.example/// \n lmb_abc \n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Server URL (e.g. https://relay.lumbro.dev): \nGet your token: https://r.example/dashboard\n"
              "Paste token: Logged in. Token saved to " + config_file() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(config_file()), file_text("https://r.example", "lmb_abc"));

    // Only the user may read the token.
    struct stat st {};
    ASSERT_EQ(stat(config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((home.path() + "/.config/lumbro").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto s = lumbro({"status"});
    EXPECT_EQ(s.out, "Server:  https://r.example\nToken:   set\nConfig:  " + config_file() + "\n");
}

TEST_F(Account, LoginFailuresWriteNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input, error;
    } cases[] = {
        {"server of slashes only", {"login"}, "///\nlmb_x\n", "Error: server URL is required\n"},
        {"no input at all", {"login"}, "", "Error: server URL is required\n"},
        {"end of input at token prompt", {"login", "--server", "https://r"}, "", "Error: token is required\n"},
        {"blank token option", {"login", "--server", "https://r", "--token", "  "}, "", "Error: token is required\n"},
    };
    for (const auto& c : cases) {
        auto r = lumbro(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(config_file())) << c.name;
    }
}

TEST_F(Account, LoginWithOptionsAsksNothingAndWarnsAboutPrefix) {
    struct Case {
        std::string token, stored;
        bool warns;
    } cases[] = {{" lmb_abc  ", "lmb_abc", false}, {"abc", "abc", true}, {"LMB_abc", "LMB_abc", true}};
    for (const auto& c : cases) {
        auto r = lumbro({"--server", "http://10.0.0.1:8080/", "login", "--token", c.token});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Logged in. Token saved to " + config_file() + "\n");
        EXPECT_EQ(r.err, c.warns ? "warning: tokens usually start with 'lmb_'. Continuing anyway.\n" : "");
        // The option's server is stored exactly, trailing slash included.
        EXPECT_EQ(read_file(config_file()), file_text("http://10.0.0.1:8080/", c.stored));
    }
}

TEST_F(Account, LogoutKeepsServerAndTunnelAndDropsUnknownKeys) {
    auto first = lumbro({"logout"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "Logged out.\n");
    EXPECT_EQ(read_file(config_file()), file_text(std::nullopt, std::nullopt));

    save(R"({"server":"https://a","token":"lmb_t","tunnel_id":"demo","extra":[1,2]})");
    EXPECT_NE(lumbro({"status"}).out.find("Server:  https://a\nToken:   set\n"), std::string::npos);
    auto second = lumbro({"logout"});
    EXPECT_EQ(second.out, "Logged out.\n");
    EXPECT_EQ(read_file(config_file()), file_text("https://a", std::nullopt, "demo"));
}

TEST_F(Account, ServerOptionOverridesInMemoryOnBothSidesOfTheCommand) {
    save(file_text("https://saved", "lmb_t"));
    for (auto args : {std::vector<std::string>{"--server", "https://other", "status"},
                      std::vector<std::string>{"status", "--server", "https://other"}}) {
        auto r = lumbro(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Server:  https://other\nToken:   set\nConfig:  " + config_file() + "\n");
    }
    EXPECT_EQ(read_file(config_file()), file_text("https://saved", "lmb_t"));
}

TEST_F(Account, InvalidFileLoadsAsUnset) {
    for (std::string text : {"not json", R"({"server":"a","server":"b"})", R"({"token":1})"}) {
        save(text);
        EXPECT_EQ(lumbro({"status"}).out.substr(0, 34), "Server:  <unset>\nToken:   <unset>\n") << text;
    }
}

TEST_F(Account, UnreadableConfigFailsEveryCommand) {
    std::filesystem::create_directories(config_file());  // a folder where the file should be
    for (auto cmd : {"status", "logout", "login"}) {
        auto r = lumbro({cmd});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "Error: reading " + config_file() +
                             "\n\nCaused by:\n    Is a directory (os error 21)\n") << cmd;
        EXPECT_EQ(r.out, "") << cmd;
    }
    std::filesystem::remove(config_file());
    write_file(config_file(), "{\"token\":\"\xff\"}");
    EXPECT_EQ(lumbro({"status"}).err, "Error: reading " + config_file() +
                                          "\n\nCaused by:\n    stream did not contain valid UTF-8\n");
}

TEST_F(Account, FailedWriteKeepsTheSavedToken) {
    save(file_text("https://a", "lmb_keep"));
    std::filesystem::create_directories(config_file() + ".tmp");  // the write cannot happen
    auto r = lumbro({"logout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: writing " + config_file() + "\n\nCaused by:\n    Is a directory (os error 21)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(config_file()), file_text("https://a", "lmb_keep"));
}

TEST_F(Account, FolderThatCannotBeCreatedGivesTheSystemError) {
    write_file(home.path() + "/.config/lumbro/lumbro", "a file, not a folder");
    auto r = lumbro({"logout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
}

TEST_F(Account, ConfigFolderFollowsXdgConfigHome) {
    TempDir xdg;
    auto r = lumbro({"logout"}, "", {{"XDG_CONFIG_HOME", xdg.path()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::filesystem::exists(xdg.path() + "/lumbro/lumbro/config/config.json"));
    // A relative value is not a folder we can trust: HOME's is used.
    auto rel = lumbro({"status"}, "", {{"XDG_CONFIG_HOME", "relative"}});
    EXPECT_EQ(rel.out.substr(rel.out.find("Config:")), "Config:  " + config_file() + "\n");
    auto none = lumbro({"status"}, "", {{"HOME", std::nullopt}});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: could not resolve config dir\n");
}

TEST_F(Account, CommandLineUsage) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* out_has;  // nullptr: standard output must be empty
        const char* err_has;  // nullptr: standard error must be empty
    } cases[] = {
        {"no arguments: help on stderr", {}, 2, nullptr, "Forward a public URL to a local HTTP port"},
        {"version", {"--version"}, 0, "lumbro 0.1.0\n", nullptr},
        {"short version", {"-V"}, 0, "lumbro 0.1.0\n", nullptr},
        {"help", {"--help"}, 0, "Run connectivity probes (DNS, TCP, TLS, token)", nullptr},
        {"help subcommand", {"help"}, 0, "Show saved config", nullptr},
        {"help of a command", {"help", "http"}, 0, "App name \u2014 appears in the public URL as /<name>", nullptr},
        {"command help shows the global option", {"login", "--help"}, 0,
         "Server base URL (overrides config). Example: https://relay.lumbro.dev", nullptr},
        {"http help shows the host default", {"http", "-h"}, 0, "127.0.0.1", nullptr},
        {"unknown command", {"serve"}, 2, nullptr, "subcommand"},
        {"unknown option", {"status", "--verbose"}, 2, nullptr, "--verbose"},
        {"port too large", {"http", "70000"}, 2, nullptr, "70000"},
        {"port not a number", {"http", "abc"}, 2, nullptr, "abc"},
        {"negative port", {"http", "-1"}, 2, nullptr, ""},
        {"option without value", {"login", "--token"}, 2, nullptr, "--token"},
        {"option twice", {"http", "-n", "a", "--name", "b"}, 2, nullptr, ""},
        {"server twice", {"--server", "a", "status", "--server", "b"}, 2, nullptr, "--server"},
    };
    for (const auto& c : cases) {
        auto r = lumbro(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        if (c.out_has)
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << "\n" << r.out;
        else
            EXPECT_EQ(r.out, "") << c.name;
        if (c.err_has)
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/.config"));
}

TEST_F(Account, WorkerCountMustBePositive) {
    for (const char* bad : {"0", "-1", "x", ""}) {
        auto r = lumbro({"status"}, "", {{"LUMBRO_WORKER_THREADS", bad}});
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.err.find("LUMBRO_WORKER_THREADS"), std::string::npos) << bad;
        EXPECT_EQ(r.out, "") << bad;
    }
    EXPECT_EQ(lumbro({"status"}, "", {{"LUMBRO_WORKER_THREADS", "1"}}).status, 0);
}

}  // namespace
}  // namespace lumbro::test
