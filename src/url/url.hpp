#pragma once
// Absolute URLs parsed, serialised and edited by the rules of the WHATWG URL standard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumbro::url {

namespace detail {
class Parser;
}

class Url {
public:
    // Parses an absolute URL (there is no base URL); the error message names what is wrong,
    // e.g. "relative URL without a base", "invalid port number", "empty host".
    static lumbro::Result<Url> parse(std::string_view input);

    // The serialisation.
    const std::string& href() const { return href_; }
    // Without the trailing ':'.
    std::string_view scheme() const { return scheme_; }
    std::string_view username() const { return username_; }
    std::string_view password() const { return password_; }
    // Whether the host is non-null (a file URL's empty host counts as a host).
    bool has_host() const { return host_.has_value(); }
    // The serialised host: "" when null, an IPv6 address in brackets.
    std::string host() const { return host_.value_or(std::string()); }
    // The explicit port; null when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port() const { return port_; }
    // The serialised path (the pathname).
    std::string path() const;
    // Without the '?'.
    std::optional<std::string_view> query() const;
    // Without the '#'.
    std::optional<std::string_view> fragment() const;
    bool is_special() const;
    // Whether the path is opaque ("mailto:x", "data:,x"): such a path cannot be set.
    bool has_opaque_path() const { return opaque_path_; }

    // The protocol setter; returns whether the scheme changed (a scheme that may not replace the
    // current one leaves the URL as it is).
    bool set_scheme(std::string_view scheme);
    // The pathname setter.
    void set_path(std::string_view path);
    // The search setter: "" removes the query, a leading '?' is skipped.
    void set_query(std::string_view query);
    // Appends name=value in application/x-www-form-urlencoded form, joined with '&' to a
    // non-empty query.
    void append_query_pair(std::string_view name, std::string_view value);

private:
    friend class detail::Parser;

    bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
    void serialise();

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    // Path segments; an opaque path is the single element.
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    std::string href_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether the scheme is one of the special ones ("ftp", "file", "http", "https", "ws", "wss").
bool is_special_scheme(std::string_view scheme);

// The application/x-www-form-urlencoded byte serialiser: ASCII letters, digits and "*-._" stay,
// a space becomes '+', every other byte "%XX".
std::string form_urlencode(std::string_view bytes);

}  // namespace lumbro::url
