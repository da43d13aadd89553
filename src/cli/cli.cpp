/*
 * Defines the command grammar with CLI11 and turns an argument list into either a record to run or
 * an exit status. The grammar object owns the storage that the options write into; parsing fills
 * it, checks the rule that spans several levels, answers the help command, and then copies the
 * values into the record. Messages are printed here, but no command is run.
 */
#include "cli/cli.hpp"

#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/console.hpp"
#include "config/config.hpp"

namespace lumbro::cli {

namespace {

// Stands in for the various nonzero codes of CLI11, so each kind of usage error ends with the same
// status.
constexpr int USAGE_ERROR = 2;

const std::string SERVER_HELP =
    fmt::format("Server base URL (overrides config). Example: {}", config::DEFAULT_SERVER_URL);

// The values as the parser fills them in.
struct Matches {
    std::vector<std::string> server;  // one entry per level it was given on
    std::string token;
    // Kept as text so that check_port sees the exact spelling; parse turns it into a number.
    std::string port;
    std::string name;
    std::string host = "127.0.0.1";
    std::vector<std::string> help_topic;
};

CLI::Option* add_server(CLI::App& app, std::string& into) {
    return app.add_option("--server", into, SERVER_HELP)
        ->type_name("SERVER")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// A port is written in decimal, with an optional "+": the parser's own integer reading would
// also take octal ("010" as 8), hexadecimal and leading white space.
std::optional<std::uint16_t> decimal_port(std::string_view text) {
    // Just one sign is dropped: "+" alone is then empty and refused, and "++80" fails at its
    // second plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + unsigned(c - '0');
        // Testing after each digit bounds the value at 655359 before the test, so a long input
        // cannot overflow. "65536" is refused at its last digit, while "0080" gives 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Follows the CLI11 validator convention: an empty result accepts the value, other text is the
// error message.
std::string check_port(const std::string& text) {
    if (decimal_port(text)) return "";
    return fmt::format("invalid value '{}': not a port number from 0 to 65535", text);
}

// The options keep references to the members below, so the object must stay where it was built for
// as long as the parser is used.
struct Grammar {
    CLI::App app{"HTTP tunnelling for local web servers through the lumbro relay", PROGRAM_NAME};
    Matches m;
    // Index 0 is the top level and 1 to 5 follow the commands array in the constructor. Separate
    // strings keep a value given at one level from overwriting another.
    std::string server_levels[6];
    CLI::Option* server_options[6];
    CLI::App* login;
    CLI::App* logout;
    CLI::App* status;
    CLI::App* doctor;
    CLI::App* http;
    CLI::App* help;
    CLI::Option* token;
    CLI::Option* port;
    CLI::Option* name;

    Grammar() {
        app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, VERSION),
                             "Print version");
        app.set_help_flag("-h,--help", "Print help");
        app.require_subcommand(1, 1);
        server_options[0] = add_server(app, server_levels[0]);

        login = app.add_subcommand("login", "Save a lumbro token locally (prompts if --token not given)");
        token = login->add_option("--token", m.token, "Token to save (otherwise prompted on stdin)")
                    ->type_name("TOKEN")
                    ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        logout = app.add_subcommand("logout", "Delete the saved token");
        status = app.add_subcommand("status", "Show saved config");
        doctor = app.add_subcommand(
            "doctor",
            "Run connectivity probes (DNS, TCP, TLS, token). Useful for debugging why `lumbro http` "
            "can't connect on restricted networks like Termux");
        http = app.add_subcommand("http", "Forward a public URL to a local HTTP port");
        port = http->add_option("port", m.port, "Local port to forward to (e.g. 3000). Prompted if omitted")
                   ->type_name("PORT")
                   ->check(check_port);
        name = http->add_option("-n,--name", m.name,
                                "App name \u2014 appears in the public URL as /<name>. Prompted if omitted")
                   ->type_name("NAME")
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        http->add_option("--host", m.host, "Local host to connect to")
            ->type_name("HOST")
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->capture_default_str();

        // A new command that takes --server must be added here, and the loop bound, both array
        // sizes and the bound in server() must grow with it.
        CLI::App* commands[] = {login, logout, status, doctor, http};
        for (int i = 0; i < 5; ++i) server_options[i + 1] = add_server(*commands[i], server_levels[i + 1]);

        help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        help->add_option("command", m.help_topic, "The subcommand whose help to print")
            ->type_name("COMMAND");
    }

    // --server given on both sides of the subcommand counts as given twice.
    std::optional<std::string> server() const {
        std::optional<std::string> value;
        for (int i = 0; i < 6; ++i)
            if (server_options[i]->count() > 0) value = server_levels[i];
        return value;
    }
    // Counts levels, not occurrences: a repeat within one level is already refused by the Throw
    // policy.
    int server_count() const {
        int n = 0;
        for (auto* opt : server_options) n += opt->count() > 0;
        return n;
    }
};

}  // namespace

Parsed parse(const std::vector<std::string>& args) {
    Grammar g;
    // The first argument is the program's name, so a bare call has size 1; it shows the help on
    // standard error and counts as a usage error.
    if (args.size() <= 1) {
        console::err(g.app.help());
        return USAGE_ERROR;
    }
    // CLI11 expects a vector in reverse order, and rend() - 1 leaves out the program's name:
    // {"lumbro", "http", "3000"} becomes {"3000", "http"}.
    std::vector<std::string> reversed(args.rbegin(), args.rend() - 1);
    try {
        g.app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive as exceptions, with code 0. The streams catch the
        // library's text so that it goes out through the console functions.
        std::ostringstream out, err;
        int code = g.app.exit(e, out, err);
        console::out(out.str());
        console::err(err.str());
        return code == 0 ? 0 : USAGE_ERROR;
    }
    // CLI11 checks each option by itself, so "--server A http --server B" passes it; here the
    // count is 2.
    if (g.server_count() > 1) {
        console::err("error: the argument '--server <SERVER>' cannot be used multiple times\n"
                     "Run with --help for more information.\n");
        return USAGE_ERROR;
    }

    if (g.help->parsed()) {
        const CLI::App* topic = &g.app;
        std::string usage_name = PROGRAM_NAME;
        // Each name is looked up below the previous one. "help http" ends with the usage name
        // "lumbro http", "help http x" fails because http has no subcommands, and no name at all
        // leaves the top level as the topic.
        for (const auto& name : g.m.help_topic) {
            auto found = topic->get_subcommands(
                [&](const CLI::App* sub) { return sub->get_name() == name; });
            const CLI::App* sub = found.empty() ? nullptr : found.front();
            if (!sub) {
                console::err(fmt::format("error: unrecognized subcommand '{}'\n", name));
                return USAGE_ERROR;
            }
            topic = sub;
            usage_name += " " + name;
        }
        // App::help() would describe the selected `help` command itself: ask the formatter.
        console::out(
            topic->get_formatter()->make_help(topic, usage_name, CLI::AppFormatMode::Normal));
        return 0;
    }

    Cli cli;
    cli.server = g.server();
    // The option counts decide between a value and nullopt, so a command can tell an omitted
    // option from a given one. The port conversion cannot fail here, since check_port accepted the
    // same text.
    if (g.login->parsed())
        cli.command = Login{g.token->count() ? std::optional(g.m.token) : std::nullopt};
    else if (g.logout->parsed())
        cli.command = Logout{};
    else if (g.status->parsed())
        cli.command = Status{};
    else if (g.doctor->parsed())
        cli.command = Doctor{};
    else if (g.http->parsed())
        cli.command = Http{g.port->count() ? decimal_port(g.m.port) : std::nullopt,
                           g.name->count() ? std::optional(g.m.name) : std::nullopt, g.m.host};
    else {
        console::err("error: a subcommand is required but one was not provided\n");
        return USAGE_ERROR;
    }
    return cli;
}

}  // namespace lumbro::cli
