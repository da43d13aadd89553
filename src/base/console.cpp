#include "base/console.hpp"

#include <cerrno>
#include <cstdio>

#include "base/text.hpp"

namespace lumbro::console {

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

Result<> flush() {
    if (std::fflush(stdout) != 0) return std::unexpected(os_error(errno));
    return {};
}

Result<std::string> prompt(std::string_view text) {
    out(text);
    if (auto ok = flush(); !ok) return std::unexpected(ok.error());
    std::string line;
    int c;
    while ((c = std::getc(stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (std::ferror(stdin)) return std::unexpected(os_error(errno));
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::string(trim(line));
}

}  // namespace lumbro::console
