/*
 * Carries the console behaviour that does not depend on the platform, on top of the stream
 * functions of console_io.hpp. A prompt runs write, flush, read, UTF-8 check and trim in that
 * order, and the first failure after the write ends it. Splitting a command line is pure text work
 * without system calls.
 */
#include "base/console.hpp"

#include "base/console_io.hpp"
#include "base/text.hpp"

namespace lumbro::console {

void out(std::string_view text) { io::write(io::Stream::out, text); }

void err(std::string_view text) {
    io::write(io::Stream::err, text);
    io::flush(io::Stream::err);
}

Result<> flush() { return io::flush(io::Stream::out); }

Result<std::string> prompt(std::string_view text) {
    out(text);
    // The prompt has no line break, so a buffered stream could hold it back while the read already
    // waits for the answer.
    if (auto ok = flush(); !ok) return std::unexpected(ok.error());
    auto line = io::read_line();
    if (!line) return std::unexpected(line.error());
    if (!is_valid_utf8(*line)) return fail("stream did not contain valid UTF-8");
    return std::string(trim(*line));
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    std::size_t i = 0;

    // The program's name: up to the closing quote, or up to the first blank.
    std::u16string name;
    // With `"a b" c` the closing quote is at 4, so the name is the 3 characters `a b` and scanning
    // resumes at 5. Without a closing quote the rest of the line is the name.
    if (i < line.size() && line[i] == u'"') {
        auto close = line.find(u'"', 1);
        name = line.substr(1, close == std::u16string_view::npos ? close : close - 1);
        i = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !blank(line[i])) name.push_back(line[i++]);
    }
    args.push_back(std::move(name));

    while (true) {
        while (i < line.size() && blank(line[i])) ++i;
        // Trailing blanks add no argument, whereas `""` gets past this check and yields an empty
        // one.
        if (i >= line.size()) break;
        std::u16string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !blank(line[i]))) {
            if (line[i] == u'\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == u'\\') ++n, ++i;
                if (i < line.size() && line[i] == u'"') {
                    // Three backslashes and a quote give one backslash and a literal quote. After
                    // an even count the quote stays unread, so the next pass treats it as
                    // grouping.
                    arg.append(n / 2, u'\\');
                    if (n % 2 == 1) {
                        arg.push_back(u'"');
                        ++i;
                    }
                } else {
                    arg.append(n, u'\\');
                }
            } else if (line[i] == u'"') {
                // `"a""b"` becomes `a"b`: the doubled quote is taken as text and the group stays
                // open.
                if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
                    arg.push_back(u'"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace lumbro::console
