/*
 * Maps the console interface onto stdio, whose buffering means that a failed write may only show
 * up at the flush.
 */
#ifndef _WIN32
#include <cerrno>
#include <cstdio>

#include "base/console.hpp"
#include "base/console_io.hpp"

namespace lumbro::console {

namespace io {

namespace {
std::FILE* file(Stream stream) { return stream == Stream::out ? stdout : stderr; }
}  // namespace

void write(Stream stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), file(stream));
}

Result<> flush(Stream stream) {
    if (std::fflush(file(stream)) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<std::string> read_line() {
    std::string line;
    int c;
    // `c` is an int so that EOF stays distinct from the byte 0xFF.
    while ((c = std::getc(stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    // EOF ends the loop for a read failure as well as for the end of input; only the stream's
    // error flag tells them apart.
    if (std::ferror(stdin)) return std::unexpected(os_error(errno));
    return line;
}

}  // namespace io

void init() {}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

bool colours_work() { return true; }

}  // namespace lumbro::console
#endif
