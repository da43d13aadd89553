#pragma once
// Standard base64 (A-Z a-z 0-9 + /, "=" padding): an encoder that always pads and a strict
// decoder that takes only canonical text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumbro::proto {

// Length of the padded encoding of n bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Writes exactly base64_encoded_size(bytes.size()) characters to out.
void base64_encode_to(std::string_view bytes, char* out);

std::string base64_encode(std::string_view bytes);

// Upper bound of the decoded length of a text of n characters.
constexpr std::size_t base64_decoded_capacity(std::size_t n) { return n / 4 * 3; }

// Decodes into out (room for base64_decoded_capacity(text.size()) bytes) and returns the decoded
// length, or nullopt when the text is not canonical: a length that is not a multiple of four, a
// byte outside the alphabet (white space included), "=" anywhere but one or two final padding
// characters, or non-zero bits beyond the data in the last symbol.
std::optional<std::size_t> base64_decode_to(std::string_view text, char* out);

std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lumbro::proto
