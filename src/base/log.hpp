#pragma once
// Process-wide logging: one line per event on standard output, filtered by target and level.
//
//   2026-12-15T02:52:03.123456Z  WARN lumbro::tunnel: session ended, will reconnect error=...

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumbro::log {

enum class Level { trace = 0, debug, info, warn, error, off };

// One directive: a target prefix (empty for all targets) and the most verbose level let through.
struct Directive {
    std::string target;
    Level level;
    friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
    std::vector<Directive> directives;
    [[nodiscard]] bool enabled(std::string_view target, Level level) const;
};

inline constexpr std::string_view DEFAULT_FILTER = "lumbro=info";
inline constexpr std::string_view FILTER_VARIABLE = "LUMBRO_LOG";

// "lumbro=info", "warn", "lumbro::tunnel=debug"; nullopt when the piece is not a directive.
std::optional<Directive> parse_directive(std::string_view piece);

// The filter for a value of LUMBRO_LOG (nullopt when unset): empty means silence, one bad
// piece means the default.
Filter filter_from_env(const std::optional<std::string>& value);

// Installs the process-wide configuration. Called once, before any event.
void init(Filter filter, bool colour);

// Reads LUMBRO_LOG and NO_COLOR and installs the result.
void init_from_env();

[[nodiscard]] bool enabled(std::string_view target, Level level);

using Field = std::pair<std::string_view, std::string>;

// Writes the event as one line when the filter lets it through.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Writes the event like write(), but holds the line back to write it with others in one go (a
// busy access log): held lines go out once BATCH_BYTES are held, before any line of write() (so
// the order of lines stays), and on flush(). A program that batches calls flush() at a bounded
// interval and before it ends.
void write_batched(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields = {});
inline constexpr std::size_t BATCH_BYTES = 64 * 1024;

// Writes the lines held back, if any.
void flush();

// Formats the line without writing it (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool colour);

}  // namespace lumbro::log

// Arguments are only formatted when the event passes the filter.
#define LUMBRO_LOG_EVENT(level, target, ...)                                        \
    do {                                                                           \
        if (::lumbro::log::enabled(target, level))                                 \
            ::lumbro::log::write(level, target, ::fmt::format(__VA_ARGS__));       \
    } while (0)
#define LOG_INFO(target, ...) LUMBRO_LOG_EVENT(::lumbro::log::Level::info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) LUMBRO_LOG_EVENT(::lumbro::log::Level::warn, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) LUMBRO_LOG_EVENT(::lumbro::log::Level::debug, target, __VA_ARGS__)
