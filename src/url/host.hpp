#pragma once
// Host parsing for the URL parser (private to src/url).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbro::url::detail {

// Parses a host and returns its serialisation: a domain in ASCII, an IPv4 address in dotted
// decimal, an IPv6 address in brackets, or (for non-special schemes) an opaque host.
Result<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII with the standard's non-strict settings (UTS #46 non-transitional processing,
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and CheckJoiners on).
Result<std::string> domain_to_ascii(std::string_view domain);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_scrub(std::string_view s);

std::string percent_decode(std::string_view s);

}  // namespace lumbro::url::detail
