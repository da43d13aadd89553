/*
 * Starts the program: it prepares the console, then runs a coroutine that parses the command line,
 * loads the settings and hands both to the chosen command. A status from parsing is returned
 * unchanged, while errors from loading or from the command are printed in one place and give
 * status 1.
 */
#include "cli/app.hpp"

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "cli/cli.hpp"
#include "config/config.hpp"
#include "doctor/doctor.hpp"
#include "login/login.hpp"
#include "tunnel/tunnel.hpp"

namespace lumbro::cli {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<>> dispatch(Cli cli, config::Config config) {
    if (auto* login = std::get_if<Login>(&cli.command)) co_return login::login(*login, std::move(config));
    if (std::holds_alternative<Logout>(cli.command)) co_return login::logout(std::move(config));
    if (std::holds_alternative<Status>(cli.command)) co_return login::status(config);
    if (std::holds_alternative<Doctor>(cli.command)) co_return co_await doctor::run_doctor(std::move(config));
    // Http is the one alternative left; a new command needs its own branch above, or this get
    // throws.
    co_return co_await tunnel::run_http(std::get<Http>(std::move(cli.command)), std::move(config));
}

asio::awaitable<int> async_main(std::vector<std::string> args) {
    log::init_from_env();
    auto parsed = parse(args);
    if (auto* status = std::get_if<int>(&parsed)) co_return *status;
    auto& cli = std::get<Cli>(parsed);

    // As a coroutine of its own, this lets an early co_return leave just the inner part, so a
    // loading error still reaches the flush and report below.
    Result<> result = co_await [&]() -> asio::awaitable<Result<>> {
        auto config = config::load_config();
        if (!config) co_return std::unexpected(config.error());
        if (cli.server) config->server = cli.server;
        co_return co_await dispatch(std::move(cli), std::move(*config));
    }();
    (void)console::flush();
    if (!result) {
        console::err(fmt::format("Error: {}\n", result.error().report()));
        co_return 1;
    }
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    console::init();
    auto args = console::arguments(argc, argv);
    auto workers = runtime::worker_count();
    // The argument list is copied into the coroutine's by-value parameter, so its frame owns the
    // strings it reads.
    return runtime::run(workers, [args = std::move(args)] { return async_main(args); });
}

}  // namespace lumbro::cli
