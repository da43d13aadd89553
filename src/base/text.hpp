#pragma once
// Small text helpers shared by every folder.

#include <string>
#include <string_view>

namespace lumbro {

constexpr bool ascii_isalpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool ascii_isdigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool ascii_isalnum(char c) { return ascii_isalpha(c) || ascii_isdigit(c); }
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view s);

// UTF-16 to UTF-8 and back, for the wide text of Windows' interfaces. What is not a character (a
// lone surrogate, a malformed byte sequence) becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view s);
std::u16string utf8_to_utf16(std::string_view s);

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim(std::string_view s);

}  // namespace lumbro
