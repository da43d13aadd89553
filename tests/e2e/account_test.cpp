// Start-up, the command line and the account commands, run through the real binary.
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/program.hpp"
#include "support/scripted_relay.hpp"

namespace lumbro::test {
namespace {

// Runs the real binary against a user home of its own. GoogleTest builds a new fixture for each
// test, so tests share no saved file, but the runs inside one test do: a later run sees what an
// earlier one wrote, which is how login is checked through status. Tests usually go through
// lumbro(); those that need a redirection or a resource limit go through lumbro_in_shell().
class Account : public ::testing::Test {
protected:
    UserHome home;
    bool windows() const { return lumbro_program().windows; }
    std::string config_file() const { return home.config_file(); }
    // The file's path in the program's messages.
    std::string shown() const { return home.shown_config_file(); }

    // Layers the environment in three steps: the home's variables, then the program's own
    // variables cleared, then the test's values. A nullopt value stands for a variable that is not
    // set, which is not the same as an empty one.
    RunOptions options(std::vector<std::string> args, std::string input = "",
                       std::map<std::string, std::optional<std::string>> env = {}) {
        RunOptions options;
        options.args = std::move(args);
        options.input = std::move(input);
        options.env = home.env();
        // Values inherited from the shell that starts the tests would change the log output or the
        // worker count, so they are cleared unless env sets them.
        for (auto name : {"LUMBRO_LOG", "LUMBRO_WORKER_THREADS", "NO_COLOR"}) options.env[name] = std::nullopt;
        // Applied last so that a test can override anything above, even HOME.
        for (auto& [k, v] : env) options.env[k] = v;
        return options;
    }
    RunResult lumbro(std::vector<std::string> args, std::string input = "",
                     std::map<std::string, std::optional<std::string>> env = {}) {
        return run(lumbro_program(), options(std::move(args), std::move(input), std::move(env)));
    }
    // The binary run by a shell script (as "$0" "$@"), for redirections and limits the test
    // runner cannot set up.
    RunResult lumbro_in_shell(const std::string& script, std::vector<std::string> args,
                              std::map<std::string, std::optional<std::string>> env = {}) {
        auto words = shell_words(lumbro_program());
        args.insert(args.begin(), words.begin(), words.end());
        // Inserted after the program's words so that it lands in front of them. The list becomes
        // -c, the script, the program, then its arguments; sh takes the first word after the
        // script as "$0" and the rest as "$@".
        args.insert(args.begin(), {"-c", script});
        return run("/bin/sh", options(std::move(args), "", std::move(env)));
    }
    // Gives the nine permission bits in octal, so read and write for the owner alone is "600". A
    // path that stat cannot reach gives "missing", which a comparison then shows in its failure
    // text.
    std::string mode_of(const std::string& path) const {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return "missing";
        return fmt::format("{:o}", st.st_mode & 0777);
    }
    void save(const std::string& text) { write_file(config_file(), text); }
    // The outer "lumbro" folder in the user's configuration folder.
    std::string lumbro_folder() const {
        // Two levels up: from .../lumbro/lumbro/config to the first .../lumbro. Checking this
        // folder shows that a command left nothing behind, not even an empty outer folder.
        return std::filesystem::path(home.config_folder()).parent_path().parent_path().string();
    }
    // The operating system's text for an error, which differs between the two systems. (The
    // Windows texts are Wine's wording of FormatMessageW, which is not always Windows' own.)
    std::string os_text(const std::string& on_linux, const std::string& on_windows) const {
        return windows() ? on_windows : on_linux;
    }
    // Builds the exact text the program saves: three keys in fixed order, null for an unset value,
    // no final line break. Values go between the quotes unescaped, so pass only text that needs no
    // JSON escape.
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
    EXPECT_EQ(r.out, "Server:  <unset>\nToken:   <unset>\nConfig:  " + shown() + "\n");
    EXPECT_EQ(r.err, "");
    // Reading a missing configuration must not create its folders as a side effect.
    EXPECT_FALSE(std::filesystem::exists(lumbro_folder()));
}

TEST_F(Account, LoginPromptsForServerAndToken) {
    auto r = lumbro({"login"}, "  https://r.example/// \n lmb_abc \n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Server URL (e.g. https://relay.lumbro.dev): \nGet your token: https://r.example/dashboard\n"
              "Paste token: Logged in. Token saved to " + shown() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(config_file()), file_text("https://r.example", "lmb_abc"));

    // Only the user may read the token (on Windows the roaming folder's inherited rules see to it).
    if (!windows()) {
        struct stat st {};
        ASSERT_EQ(stat(config_file().c_str(), &st), 0);
        // 0600 lets only the owner read and write the file; 0700 on the folder also keeps others
        // from listing or entering it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(stat(lumbro_folder().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // Status says only "set" and never prints the token itself.
    auto s = lumbro({"status"});
    EXPECT_EQ(s.out, "Server:  https://r.example\nToken:   set\nConfig:  " + shown() + "\n");
}

TEST_F(Account, LoginTakesAStoredServerAsItIsAndKeepsTheRest) {
    save(R"({"server":"https://saved/","token":null,"tunnel_id":"demo","extra":1})");
    auto r = lumbro({"login"}, " lmb_new \n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\nGet your token: https://saved//dashboard\nPaste token: Logged in. Token saved to " +
                         shown() + "\n");
    EXPECT_EQ(read_file(config_file()), file_text("https://saved/", "lmb_new", "demo"));
}

// "///" is empty once its slashes are cut, so it counts as no server. The 0xff byte makes reading
// the server line fail, which is why that case reports the stream and not a missing server.
TEST_F(Account, LoginFailuresWriteNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input, error;
    } cases[] = {
        {"server of slashes only", {"login"}, "///\nlmb_x\n", "Error: server URL is required\n"},
        {"no input at all", {"login"}, "", "Error: server URL is required\n"},
        {"prompted server, blank token", {"login"}, "https://r\n \t\n", "Error: token is required\n"},
        {"input not UTF-8", {"login"}, "https://r\xff\n", "Error: stream did not contain valid UTF-8\n"},
        {"end of input at token prompt", {"login", "--server", "https://r"}, "", "Error: token is required\n"},
        {"blank token option", {"login", "--server", "https://r", "--token", "  "}, "", "Error: token is required\n"},
    };
    // All cases can share one home, because no run may leave a file for the next one to find.
    for (const auto& c : cases) {
        auto r = lumbro(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, c.error) << c.name;
        EXPECT_FALSE(std::filesystem::exists(config_file())) << c.name;
    }
}

// /dev/full opens normally but fails every write for lack of space, and "< /" makes standard input
// a directory, which opens but cannot be read. With exec the program replaces the shell, so the
// status is the program's own.
TEST_F(Account, ConsoleFailuresEndTheLoginUnchanged) {
    struct Case {
        const char* script;
        std::string error;
    } cases[] = {
        // flushing the prompt
        {"exec \"$0\" \"$@\" > /dev/full",
         "Error: " + os_text("No space left on device (os error 28)", "Disk full. (os error 112)") + "\n"},
        // reading the answer
        {"exec \"$0\" \"$@\" < /", "Error: " + os_text("Is a directory (os error 21)", "Invalid function. (os error 1)") + "\n"},
    };
    for (const auto& c : cases) {
        auto r = lumbro_in_shell(c.script, {"login"});
        EXPECT_EQ(r.status, 1) << c.script;
        EXPECT_EQ(r.err, c.error) << c.script;
        EXPECT_FALSE(std::filesystem::exists(config_file())) << c.script;
    }
}

// The prefix is tested on the trimmed token and in exact case: " lmb_abc  " passes silently, while
// "LMB_abc" brings the warning. The warning goes to standard error and does not stop the token
// from being saved.
TEST_F(Account, LoginWithOptionsAsksNothingAndWarnsAboutPrefix) {
    struct Case {
        std::string token, stored;
        bool warns;
    } cases[] = {{" lmb_abc  ", "lmb_abc", false}, {"abc", "abc", true}, {"LMB_abc", "LMB_abc", true}};
    for (const auto& c : cases) {
        auto r = lumbro({"--server", "http://10.0.0.1:8080/", "login", "--token", c.token});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Logged in. Token saved to " + shown() + "\n");
        EXPECT_EQ(r.err, c.warns ? "warning: tokens usually start with 'lmb_'. Continuing anyway.\n" : "");
        // The option's server is stored exactly, trailing slash included.
        EXPECT_EQ(read_file(config_file()), file_text("http://10.0.0.1:8080/", c.stored));
    }
}

TEST_F(Account, LogoutKeepsServerAndTunnelAndDropsUnknownKeys) {
    // Logging out with nothing saved still succeeds, and it writes a file with three null values.
    auto first = lumbro({"logout"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "Logged out.\n");
    EXPECT_EQ(read_file(config_file()), file_text(std::nullopt, std::nullopt));

    save(R"({"server":"https://a","token":"lmb_t","tunnel_id":"demo","extra":[1,2]})");
    // Run before the logout to prove that the unknown "extra" key does not make the file invalid;
    // otherwise the token would show as unset and the logout would check little.
    EXPECT_NE(lumbro({"status"}).out.find("Server:  https://a\nToken:   set\n"), std::string::npos);
    auto second = lumbro({"logout"});
    EXPECT_EQ(second.out, "Logged out.\n");
    EXPECT_EQ(read_file(config_file()), file_text("https://a", std::nullopt, "demo"));
}

// The option wins over the saved server in the output for this one run only; the file must still
// hold the saved address after both runs.
TEST_F(Account, ServerOptionOverridesInMemoryOnBothSidesOfTheCommand) {
    save(file_text("https://saved", "lmb_t"));
    for (auto args : {std::vector<std::string>{"--server", "https://other", "status"},
                      std::vector<std::string>{"status", "--server", "https://other"}}) {
        auto r = lumbro(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Server:  https://other\nToken:   set\nConfig:  " + shown() + "\n");
    }
    EXPECT_EQ(read_file(config_file()), file_text("https://saved", "lmb_t"));
}

// The words of the command line arrive as they were given: blanks, quotes and backslashes (which
// the Windows command line must quote and escape), and text beyond ASCII, shown back in UTF-8.
TEST_F(Account, ArgumentsArriveUnchanged) {
    // Status prints the server as it received it, so it serves as a mirror for the arguments. A
    // backslash before a quote or at the end of a word is the delicate case, since Windows quoting
    // gives it a special meaning there. An empty server is a given value and prints as nothing,
    // not as <unset>.
    for (std::string server : {"a b", "a\"b", "a\\\"b\\", "\\\\host\\share\\", "\"", "tab\there",
                               "caf\u00e9 \u00fc\U0001F600", "", "  "}) {
        auto r = lumbro({"--server", server, "status"});
        EXPECT_EQ(r.status, 0) << server;
        EXPECT_EQ(r.out, "Server:  " + server + "\nToken:   <unset>\nConfig:  " + shown() + "\n") << server;
    }
}

TEST_F(Account, InvalidFileLoadsAsUnset) {
    for (std::string text : {"not json", R"({"server":"a","server":"b"})", R"({"token":1})"}) {
        save(text);
        // The first two lines have 17 bytes each with their line breaks, 34 together; the line
        // with the file's path is left out.
        EXPECT_EQ(lumbro({"status"}).out.substr(0, 34), "Server:  <unset>\nToken:   <unset>\n") << text;
    }
    // A path whose metadata cannot be read counts as no file.
    std::filesystem::remove(config_file());
    // A link to itself can never be resolved, so looking up the file fails with an error other
    // than "not found". The old file has to be removed first, as create_symlink does not replace
    // an existing path.
    std::filesystem::create_symlink(config_file(), config_file());
    auto r = lumbro({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 34), "Server:  <unset>\nToken:   <unset>\n");
}

// Content that is not a valid configuration counts as unset, but a file that cannot be read as
// text is an error. All three commands load the file first, so login fails here before its first
// prompt and standard output stays empty.
TEST_F(Account, UnreadableConfigFailsEveryCommand) {
    std::filesystem::create_directories(config_file());  // a folder where the file should be
    for (auto cmd : {"status", "logout", "login"}) {
        auto r = lumbro({cmd});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, "Error: reading " + shown() +
                             "\n\nCaused by:\n    " +
                             os_text("Is a directory (os error 21)", "Access denied. (os error 5)") + "\n")
            << cmd;
        EXPECT_EQ(r.out, "") << cmd;
    }
    // The folder must go before a file can take its name; remove() succeeds because the folder is
    // empty.
    std::filesystem::remove(config_file());
    write_file(config_file(), "{\"token\":\"\xff\"}");
    EXPECT_EQ(lumbro({"status"}).err, "Error: reading " + shown() +
                                          "\n\nCaused by:\n    stream did not contain valid UTF-8\n");
}

// The limit of 0 makes writing to a file fail. By default the signal XFSZ would kill the process
// at that point; the empty trap ignores it, and an ignored signal stays ignored across exec, so
// the program gets an ordinary write error it can report.
TEST_F(Account, FailedWriteKeepsTheSavedToken) {
    save(file_text("https://a", "lmb_keep"));
    // No room for a single byte, as on a full disk.
    const std::string no_room = "trap '' XFSZ && ulimit -f 0 && exec \"$0\" \"$@\"";
    for (auto args : {std::vector<std::string>{"logout"}, std::vector<std::string>{"login", "--token", "lmb_new"}}) {
        auto r = lumbro_in_shell(no_room, args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "Error: writing " + shown() + "\n\nCaused by:\n    " +
                             os_text("File too large (os error 27)", "General failure. (os error 31)") + "\n")
            << args[0];
        // The success message may come only after the write has worked, so nothing is printed
        // here.
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(read_file(config_file()), file_text("https://a", "lmb_keep")) << args[0];
        // Counts the folder's entries; a partly written file left under another name would make it
        // 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.config_folder()),
                                std::filesystem::directory_iterator()),
                  1)
            << "nothing but the file is left";
    }
}

TEST_F(Account, WritingTightensAnExistingFile) {
    if (windows()) GTEST_SKIP() << "file modes are Linux's; Windows files take the folder's access rules";
    save(file_text("https://a", "lmb_t"));
    // Set explicitly because the mode of a newly written file depends on the umask of the test
    // run.
    ASSERT_EQ(chmod(config_file().c_str(), 0644), 0);
    ASSERT_EQ(lumbro({"logout"}).status, 0);
    EXPECT_EQ(mode_of(config_file()), "600");
    EXPECT_EQ(read_file(config_file()), file_text("https://a", std::nullopt));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.config_folder()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(Account, FolderThatCannotBeCreatedGivesTheSystemError) {
    // Puts a file where the config folder's parent should be, so no folder can be created below
    // it. The program then prints the system's text alone, without a "writing" line or a cause.
    write_file(std::filesystem::path(home.config_folder()).parent_path().string(), "a file, not a folder");
    auto r = lumbro({"logout"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " +
                         os_text("Not a directory (os error 20)",
                                 "File already exists. (os error 183)") +
                         "\n");
}

// Each folder comes from its own XDG variable if that holds an absolute path, and otherwise from
// HOME, which must be absolute too. Both the configuration and the data folder have to resolve,
// although the file lives only in the first: without HOME, XDG_CONFIG_HOME alone is not enough,
// and adding XDG_DATA_HOME="/d" makes it work.
TEST_F(Account, ConfigFolderNeedsBothUserFolders) {
    if (windows()) GTEST_SKIP() << "the XDG variables and HOME are Linux's; Windows asks for its known folders";
    TempDir xdg;
    const std::string at_home = config_file();
    const std::string at_xdg = xdg.path() + "/lumbro/lumbro/config/config.json";
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* name;
        Env env;
        std::optional<std::string> path;  // nullopt: the folders cannot be resolved
    } cases[] = {
        {"home", {}, at_home},
        {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", xdg.path()}}, at_xdg},
        {"relative XDG_CONFIG_HOME is not trusted", {{"XDG_CONFIG_HOME", "relative"}}, at_home},
        {"empty XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", ""}}, at_home},
        {"no HOME", {{"HOME", std::nullopt}}, std::nullopt},
        {"relative HOME", {{"HOME", "relative"}}, std::nullopt},
        {"no HOME, both XDG folders", {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", xdg.path()}, {"XDG_DATA_HOME", "/d"}},
         at_xdg},
        {"no HOME, no data folder", {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", xdg.path()}}, std::nullopt},
        {"no HOME, relative data folder",
         {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", xdg.path()}, {"XDG_DATA_HOME", "d"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = lumbro({"status"}, "", c.env);
        if (c.path) {
            EXPECT_EQ(r.status, 0) << c.name;
            EXPECT_EQ(r.out, "Server:  <unset>\nToken:   <unset>\nConfig:  " + *c.path + "\n") << c.name;
        } else {
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.err, "Error: could not resolve config dir\n") << c.name;
            EXPECT_EQ(r.out, "") << c.name;
        }
    }
    // The file goes where status says it is.
    EXPECT_EQ(lumbro({"logout"}, "", {{"XDG_CONFIG_HOME", xdg.path()}}).status, 0);
    EXPECT_EQ(read_file(at_xdg), file_text(std::nullopt, std::nullopt));
}

// Status 0 goes with help and version on standard output, 2 with usage errors on standard error,
// and 1 with a command that parsed but failed. Port 0 shows the difference: it passes the parser
// and then fails for want of a server. "ubcommand" lacks its first letter so that either case of
// it matches.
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
        {"only the global option", {"--server", "https://r"}, 2, nullptr, "ubcommand"},
        {"two ports", {"http", "1", "2"}, 2, nullptr, "2"},
        {"version is not a command option", {"status", "-V"}, 2, nullptr, "-V"},
        {"help of an unknown command", {"help", "serve"}, 2, nullptr, "serve"},
        {"port zero is accepted", {"http", "0", "-n", "demo"}, 1, nullptr,
         "Error: server not set. Pass --server https://your-domain or set it with login.\n"},
    };
    for (const auto& c : cases) {
        auto r = lumbro(c.args);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        if (c.out_has)
            EXPECT_NE(r.out.find(c.out_has), std::string::npos) << c.name << "\n" << r.out;
        else
            EXPECT_EQ(r.out, "") << c.name;
        // An empty err_has is found in any text, so those cases check only the status and the
        // empty standard output.
        if (c.err_has)
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << c.name;
    }
    // None of the runs above may have created the folder, including the one that reached the http
    // command.
    EXPECT_FALSE(std::filesystem::exists(lumbro_folder()));
}

TEST_F(Account, HelpShowsEveryTextInOrder) {
    const std::string server = "--server SERVER";
    const std::string server_help = "Server base URL (overrides config). Example: https://relay.lumbro.dev";
    // This text itself contains "http". As the search for the http command starts after the whole
    // text, that mention cannot be mistaken for the command's own entry.
    const std::string doctor =
        "Run connectivity probes (DNS, TCP, TLS, token). Useful for debugging why `lumbro http` can't "
        "connect on restricted networks like Termux";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> texts;  // each after the one before it
    } cases[] = {
        {{"--help"},
         {"-V,--version", server, server_help, "login", "Save a lumbro token locally (prompts if --token not given)",
          "logout", "Delete the saved token", "status", "Show saved config", "doctor", doctor, "http",
          "Forward a public URL to a local HTTP port", "help"}},
        {{"login", "--help"},
         {"Save a lumbro token locally (prompts if --token not given)", "--token TOKEN",
          "Token to save (otherwise prompted on stdin)", server, server_help}},
        {{"logout", "-h"}, {"Delete the saved token", server, server_help}},
        {{"status", "--help"}, {"Show saved config", server, server_help}},
        {{"help", "doctor"}, {doctor, server, server_help}},
        {{"http", "--help"},
         {"Forward a public URL to a local HTTP port", "PORT", "Local port to forward to (e.g. 3000). Prompted if omitted",
          "-n,--name NAME", "App name \u2014 appears in the public URL as /<name>. Prompted if omitted",
          "--host HOST=127.0.0.1", "Local host to connect to", server, server_help}},
    };
    for (const auto& c : cases) {
        auto r = lumbro(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        // Start of the next search. It moves behind each text found, so a text that appears only
        // earlier in the help counts as missing.
        std::size_t at = 0;
        for (const auto& text : c.texts) {
            auto found = r.out.find(text, at);
            EXPECT_NE(found, std::string::npos) << c.args[0] << ": " << text << "\n" << r.out;
            // Moving on after a miss would wrap around: npos plus a length of 5 is 4, and the
            // search would restart near the beginning.
            if (found != std::string::npos) at = found + text.size();
        }
    }
}

// Status needs no worker count of its own, yet a bad value must stop it too, before it prints
// anything. An empty value counts as bad, unlike a variable that is not set.
TEST_F(Account, WorkerCountMustBePositive) {
    for (const char* bad : {"0", "-1", "x", ""}) {
        auto r = lumbro({"status"}, "", {{"LUMBRO_WORKER_THREADS", bad}});
        EXPECT_NE(r.status, 0) << bad;
        EXPECT_NE(r.err.find("LUMBRO_WORKER_THREADS"), std::string::npos) << bad;
        EXPECT_EQ(r.out, "") << bad;
    }
    EXPECT_EQ(lumbro({"status"}, "", {{"LUMBRO_WORKER_THREADS", "1"}}).status, 0);

    // More workers than the address space has room for: stopped before any command runs.
    // (A sanitizer's shadow memory, and Wine, need more address space than that limit leaves.)
    if (windows()) return;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The limit is in KiB, so the program gets about 390 MiB of address space. Even at 1 MiB of
    // stack for each thread, 1000 workers would need some 1000 MiB.
    auto r = lumbro_in_shell("ulimit -v 400000 && exec \"$0\" \"$@\"", {"status"},
                             {{"LUMBRO_WORKER_THREADS", "1000"}});
    EXPECT_NE(r.status, 0);
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind("Failed building the Runtime", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
#endif
}

TEST_F(Account, LogLinesFollowTheFilterAndColourVariables) {
    // Only the token is saved; the server comes from the option, as each case starts a relay with
    // its own address.
    save(file_text(std::nullopt, "lmb_t"));
    using Env = std::map<std::string, std::optional<std::string>>;
    // The flags info and warn say whether the "connecting" and "session ended" lines must appear.
    // One bad piece discards the entire filter: "lumbro=warn" alone would hide the first line, but
    // together with "lumbro=loud" both lines are back.
    struct Case {
        const char* name;
        Env env;
        bool info, warn, colour;
    } cases[] = {
        {"defaults", {}, true, true, true},
        {"empty NO_COLOR keeps colour", {{"NO_COLOR", ""}}, true, true, true},
        {"NO_COLOR", {{"NO_COLOR", "1"}}, true, true, false},
        {"warnings only", {{"LUMBRO_LOG", "lumbro=warn"}}, false, true, true},
        {"bare level", {{"LUMBRO_LOG", "info"}}, true, true, true},
        {"one bad piece: the default, silently", {{"LUMBRO_LOG", "lumbro=warn,lumbro=loud"}}, true, true, true},
        {"empty: no log at all", {{"LUMBRO_LOG", ""}}, false, false, true},
    };
    for (const auto& c : cases) {
        // Every session is refused, so each one logs its end before the next connects.
        ScriptedRelay relay([](std::size_t, const Upgrade&) {
            ConnectionPlan plan;
            plan.reject_status = 401;
            plan.reject_body = "invalid token";
            return plan;
        });
        // Uses start rather than run, as the program keeps reconnecting and would not end by
        // itself. Nothing has to listen on local port 1, because the relay refuses each session
        // before any request could be forwarded.
        auto child = start(lumbro_program(), options({"--server", relay.url(), "http", "1", "-n", "demo"}, "", c.env));
        ASSERT_TRUE(relay.wait_for_upgrades(2)) << c.name;
        child->stop();
        auto out = child->out();
        // Builds the fixed part of a log line, from the "Z" that ends the timestamp to the target.
        // The name is padded to five characters inside the colour codes, so INFO gets a leading
        // blank and then the reset code.
        auto level = [&](const char* name, const char* code) {
            return c.colour ? fmt::format("Z {}{:>5}\x1b[0m lumbro::tunnel: ", code, name)
                            : fmt::format("Z {:>5} lumbro::tunnel: ", name);
        };
        auto connecting = level("INFO", "\x1b[32m") + "connecting " + relay.url() + "/api/tunnel?name=demo\n";
        auto ended = level("WARN", "\x1b[33m") +
                     "session ended, will reconnect error=server rejected handshake: HTTP 401 Unauthorized\n";
        // Comparing two truth values checks presence and absence alike: with "lumbro=warn" this
        // line must be missing, and the next check must find its own.
        EXPECT_EQ(out.find(connecting) != std::string::npos, c.info) << c.name << "\n" << out;
        EXPECT_EQ(out.find(ended) != std::string::npos, c.warn) << c.name << "\n" << out;
        // Both lines missing is not enough for an empty filter; lines of any other level must be
        // gone too.
        if (!c.info && !c.warn) {
            EXPECT_EQ(out, "") << c.name;
        }
        // Looks for the escape byte in the whole output, so colour anywhere else in a line would
        // fail as well.
        if (!c.colour) {
            EXPECT_EQ(out.find('\x1b'), std::string::npos) << c.name;
        }
        EXPECT_EQ(child->err(), "") << c.name;
    }
}

}  // namespace
}  // namespace lumbro::test
