#include "url/host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace lumbro::url::detail {

namespace {

constexpr char HEX[] = "0123456789ABCDEF";

// Gives -1 for a non-digit, so callers test the result before using it. Decimal and octal parsing
// use it too and compare the digit with their radix.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '%' is left out, so that an opaque host may keep its percent escapes; the domain test below adds
// it.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Yields at least one part, even for empty input, so callers may use back() at once. "a." gives
// "a" and "". The parts are views into s and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
    }
    return parts;
}

// The IPv4 number parser; values beyond 32 bits saturate, which every caller rejects anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    // A bare "0x" leaves no digits and counts as 0. A lone "0" is too short for either prefix and
    // stays decimal.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(digit);
        // Capping after each digit keeps the next multiplication within 64 bits, however long the
        // input is.
        if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;
    }
    return value;
}

// Looks at the last part only, ignoring one trailing dot. "1.2.foo" is a domain, while "foo.1"
// goes to parse_ipv4 and fails there.
bool ends_in_a_number(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last) digits = digits && ascii_isdigit(c);
        // Digits alone are enough, even where the number parser refuses them: "09" is bad octal,
        // so the host becomes an error and not a domain.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
    auto parts = split(s, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail("invalid IPv4 address");
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                       (address >> 8) & 0xFF, address & 0xFF);
}

Result<std::string> parse_ipv6(std::string_view s) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto c = [&]() -> int { return p < s.size() ? static_cast<unsigned char>(s[p]) : -1; };
    auto invalid = [] { return fail("invalid IPv6 address"); };

    if (c() == ':') {
        if (p + 1 >= s.size() || s[p + 1] != ':') return invalid();
        p += 2;
        // "::" takes up one zero piece itself, so compress is the index of the first piece after
        // it.
        compress = ++piece;
    }
    while (c() != -1) {
        if (piece == 8) return invalid();
        // The colon after a piece is consumed with that piece, so one met here is the second half
        // of "::", which may occur only once.
        if (c() == ':') {
            if (compress) return invalid();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && c() != -1 && hex_value(static_cast<char>(c())) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
            ++p;
            ++length;
        }
        if (c() == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return invalid();
            // The digits were read as hexadecimal; go back and read them again as decimal.
            p -= length;
            if (piece > 6) return invalid();
            int numbers_seen = 0;
            while (c() != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return invalid();
                }
                if (c() == -1 || !ascii_isdigit(static_cast<char>(c()))) return invalid();
                while (c() != -1 && ascii_isdigit(static_cast<char>(c()))) {
                    unsigned number = static_cast<unsigned>(c() - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return invalid();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return invalid();
                    ++p;
                }
                // Two decimal numbers share a piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return invalid();
            break;
        } else if (c() == ':') {
            ++p;
            if (c() == -1) return invalid();
        } else if (c() != -1) {
            return invalid();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first. "1::2" has compress 2 and piece
        // 3, so one swap exchanges address[2] with address[7] and leaves zeros between.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return invalid();
    }

    // Serialise, compressing the first longest run of two or more zero pieces.
    std::optional<std::size_t> zeros_at;
    // Starting at 1 leaves a single zero piece written out, and the strict comparison below keeps
    // the first of equally long runs.
    std::size_t zeros_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > zeros_len) {
            zeros_at = i;
            zeros_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (zeros_at == i) {
            // Past the first piece, the one before has already written a colon, so one more
            // completes "::".
            out += i == 0 ? "::" : ":";
            i += zeros_len - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// Existing escapes pass unchanged because '%' is neither refused nor encoded. Empty input gives an
// empty host.
Result<std::string> parse_opaque_host(std::string_view s) {
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (is_forbidden_host_code_point(c)) return fail("invalid domain character");
        if (c < 0x20 || c > 0x7E) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

// Decodes once. A '%' without two hex digits after it stays as it is, and the result can be any
// bytes, valid UTF-8 or not.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string utf8_scrub(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    // The Encoding standard's UTF-8 decoder: one U+FFFD per maximal invalid subpart.
    constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size() + 8);
    // needed counts the continuation bytes the lead byte calls for, seen those accepted so far,
    // and start marks the lead byte for copying the whole sequence.
    std::size_t needed = 0, seen = 0, start = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < s.size();) {
        auto byte = static_cast<unsigned char>(s[i]);
        if (needed == 0) {
            start = i++;
            if (byte <= 0x7F) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                // Narrowed bounds apply to the second byte only; they shut out overlong forms,
                // surrogates and values above U+10FFFF.
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
            } else {
                out += REPLACEMENT;
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            // The byte is looked at again as the start of a new sequence.
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += REPLACEMENT;
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        ++i;
        if (++seen == needed) {
            out.append(s.substr(start, i - start));
            needed = seen = 0;
        }
    }
    // Input that ends inside a sequence gets one replacement for the unfinished part.
    if (needed != 0) out += REPLACEMENT;
    return out;
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) return parse_opaque_host(input);
    if (input.empty()) return fail("empty host");
    auto ascii = domain_to_ascii(utf8_scrub(percent_decode(input)));
    if (!ascii) return ascii;
    // Tested after decoding, so "a%2Fb" is refused for its slash. A '%' still present, as from
    // "%2541", is refused too.
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return fail("invalid domain character");
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

}  // namespace lumbro::url::detail
