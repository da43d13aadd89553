#pragma once
// Errors are values: a message plus the chain of causes beneath it.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace lumbro {

struct Error {
    std::string message;
    // Causes from the outermost to the innermost.
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // This error becomes the cause of a new one that says what was being done.
    [[nodiscard]] Error context(std::string msg) &&;
    [[nodiscard]] Error context(std::string msg) const&;

    // The report form: the message, then "Caused by:" and the causes.
    [[nodiscard]] std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The text of an operating-system error, as "{message} (os error {code})": an errno value, or on
// Windows a system error code (GetLastError, WSAGetLastError) with its FormatMessageW text.
std::string os_error_text(int code);
Error os_error(int code);

}  // namespace lumbro
