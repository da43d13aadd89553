/*
 * Filters events by target and level, formats those that pass and sends them to standard output.
 * The filter and colour choice are installed once and then read without a lock, while the
 * held-back lines are guarded by a mutex. Both direct and batched events pass through the same
 * locked writer, which puts held lines ahead of a new one. Until the configuration is installed
 * the filter has no directives, so events are dropped.
 */
#include "base/log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/console.hpp"
#include "base/console_io.hpp"
#include "base/text.hpp"

namespace lumbro::log {

namespace {

struct Config {
    Filter filter;
    bool colour = false;
    bool installed = false;
};

// A function-local static is built on first use, so it is ready even for a call made during static
// initialisation.
Config& global() {
    static Config config;
    return config;
}

// Lines held back by write_batched; the mutex also orders them with every other line.
struct Held {
    std::mutex mutex;
    std::string lines;
};

Held& held() {
    static Held h;
    return h;
}

// With the mutex held: the held lines, then `line`, in one write.
void write_locked(Held& h, std::string_view line) {
    // Joining the new line to the held ones keeps their order and needs a single write. An empty
    // `line` means that just the held text is wanted, and with nothing held either, the function
    // returns without a flush.
    if (!h.lines.empty()) {
        h.lines.append(line);
        console::io::write(console::io::Stream::out, h.lines);
        h.lines.clear();
    } else if (!line.empty()) {
        console::io::write(console::io::Stream::out, line);
    } else {
        return;
    }
    (void)console::io::flush(console::io::Stream::out);
}

// Names match whatever their ASCII case. The digits run opposite to the enum: `5` is trace, the
// lowest enum value, and `0` is off.
std::optional<Level> parse_level(std::string_view word) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
        {"5", Level::trace},     {"4", Level::debug},     {"3", Level::info},
        {"2", Level::warn},      {"1", Level::error},     {"0", Level::off},
    };
    for (auto [name, level] : names)
        if (ascii_iequals(word, name)) return level;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (char c : target)
        if (!(ascii_isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
    return true;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
        case Level::off: break;
    }
    return "OFF";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        default: return "\x1b[31m";
    }
}

}  // namespace

// Splits at the first `=`: `a=warn` gives target `a` at warn. `=warn` is refused because its
// target is empty, and `a=b=warn` because `b=warn` is no level.
std::optional<Directive> parse_directive(std::string_view piece) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
        // A bare level applies to every target; a bare target enables it at every level.
        if (auto level = parse_level(piece)) return Directive{"", *level};
        // The level is tried first, so a bare word such as `info` or `3` cannot name a target.
        if (valid_target(piece)) return Directive{std::string(piece), Level::trace};
        return std::nullopt;
    }
    auto target = piece.substr(0, eq);
    auto level = parse_level(piece.substr(eq + 1));
    if (!level || !valid_target(target)) return std::nullopt;
    return Directive{std::string(target), *level};
}

bool Filter::enabled(std::string_view target, Level level) const {
    // The directive with the longest matching target decides; no match means off.
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        // This is a plain text prefix, not a match on `::` parts: `lumbro` also covers a target
        // `lumbrox`. An empty target matches everything but loses to any longer match.
        if (!target.starts_with(d.target)) continue;
        // The `>=` lets the later of two directives with equally long matching targets win, so
        // `a=info,a=debug` ends at debug.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // Levels grow with severity, so a directive at info lets warn (3) through and stops debug (1).
    return best && best->level != Level::off && level >= best->level;
}

Filter filter_from_env(const std::optional<std::string>& value) {
    if (value && is_valid_utf8(*value)) {
        Filter filter;
        bool ok = true;
        std::string_view rest = *value;
        while (ok) {
            auto comma = rest.find(',');
            auto piece = rest.substr(0, comma);
            // Empty pieces are skipped, so `a=info,,b=warn` and a trailing comma are accepted. An
            // empty value thus leaves no directives at all, which silences the log.
            if (!piece.empty()) {
                if (auto d = parse_directive(piece))
                    filter.directives.push_back(*d);
                else
                    ok = false;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // A single bad piece discards the whole value, including the good pieces before it.
        if (ok) return filter;
    }
    // The built-in default parses cleanly; a bad piece would be reported and skipped.
    Filter filter;
    if (auto d = parse_directive(DEFAULT_FILTER))
        filter.directives.push_back(*d);
    else
        std::fprintf(stderr, "ignoring `%.*s`: invalid filter directive\n",
                     static_cast<int>(DEFAULT_FILTER.size()), DEFAULT_FILTER.data());
    return filter;
}

void init(Filter filter, bool colour) {
    auto& g = global();
    // A second installation ends the process, since other threads may already be reading the
    // configuration without a lock.
    if (g.installed) {
        std::fputs("Unable to install global subscriber\n", stderr);
        std::abort();
    }
    g.filter = std::move(filter);
    g.colour = colour;
    g.installed = true;
}

void init_from_env() {
    const char* no_colour = std::getenv("NO_COLOR");
    // The constant comes from a string literal, so its data ends in the null that getenv needs.
    const char* filter = std::getenv(FILTER_VARIABLE.data());
    // An empty NO_COLOR counts as unset. The console is asked last because asking may switch its
    // mode on Windows.
    init(filter_from_env(filter ? std::optional<std::string>(filter) : std::nullopt),
         !(no_colour && *no_colour) && console::colours_work());
}

bool enabled(std::string_view target, Level level) {
    return global().filter.enabled(target, level);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour) {
    using namespace std::chrono;
    // Cut to microseconds so that the fraction fits six digits; the system clock counts in UTC,
    // hence the `Z`.
    auto now = time_point_cast<microseconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date{day};
    hh_mm_ss time{now - day};

    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", int(date.year()),
                                   unsigned(date.month()), unsigned(date.day()), time.hours().count(),
                                   time.minutes().count(), time.seconds().count(),
                                   time.subseconds().count());
    // The name is padded to five inside the colour codes, so `INFO` and `ERROR` line up with or
    // without colour.
    if (colour)
        line += fmt::format("{}{:>5}\x1b[0m", level_colour(level), level_name(level));
    else
        line += fmt::format("{:>5}", level_name(level));
    line += fmt::format(" {}: {}", target, message);
    for (const auto& [name, value] : fields) line += fmt::format(" {}={}", name, value);
    line.push_back('\n');
    return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (!enabled(target, level)) return;
    // Formatting happens before the lock is taken, so threads wait for each other just during the
    // write.
    auto line = format_line(level, target, message, fields, global().colour);
    auto& h = held();
    std::lock_guard lock(h.mutex);
    write_locked(h, line);
}

void write_batched(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    if (!enabled(target, level)) return;
    auto line = format_line(level, target, message, fields, global().colour);
    auto& h = held();
    std::lock_guard lock(h.mutex);
    h.lines.append(line);
    // The new line is already among the held ones, so it goes out with them once they reach 65536
    // bytes.
    if (h.lines.size() >= BATCH_BYTES) write_locked(h, {});
}

void flush() {
    auto& h = held();
    std::lock_guard lock(h.mutex);
    write_locked(h, {});
}

}  // namespace lumbro::log
