/*
 * Parses the command line, then runs the relay or returns the parser's status.
 */
#include "relay/relay.hpp"

int main(int argc, char** argv) {
    auto parsed = lumbro::relay::parse_command_line(argc, argv);
    if (auto* status = std::get_if<int>(&parsed)) return *status;
    return lumbro::relay::run(std::get<lumbro::relay::Settings>(std::move(parsed)));
}
