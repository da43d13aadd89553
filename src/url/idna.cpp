// Domain to ASCII: UTS #46 processing through libidn2, with the settings URLs need.
//
// libidn2 adds IDNA2008 checks that URLs do without (hyphen places, symbols, DNS lengths) and
// copies ASCII labels without looking at them. So the domain goes through label by label (no
// domain length limit), hyphens and symbols pass through a stand-in (see label_to_ascii), and
// ASCII labels are handled here: lower-cased, and "xn--" labels validated by decoding them and
// sending the Unicode label through the same path. A label whose A-label exceeds 63 bytes is
// still refused, and the bidi rule is applied per label, not across the domain.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <idn2.h>

#include "base/text.hpp"
#include "url/host.hpp"

namespace lumbro::url::detail {

namespace {

// Punycode (RFC 3492).
constexpr std::uint32_t BASE = 36, TMIN = 1, TMAX = 26, SKEW = 38, DAMP = 700;
constexpr std::uint32_t INITIAL_BIAS = 72, INITIAL_N = 128;
constexpr std::uint32_t MAXINT = std::numeric_limits<std::uint32_t>::max();

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / DAMP : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((BASE - TMIN) * TMAX) / 2) {
        delta /= BASE - TMIN;
        k += BASE;
    }
    return k + (BASE - TMIN + 1) * delta / (delta + SKEW);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    return k <= bias ? TMIN : k >= bias + TMAX ? TMAX : k - bias;
}

std::optional<std::u32string> punycode_decode(std::string_view in) {
    std::u32string out;
    std::size_t start = 0;
    if (auto delim = in.rfind('-'); delim != std::string_view::npos) {
        for (std::size_t j = 0; j < delim; ++j) {
            if (static_cast<unsigned char>(in[j]) >= 0x80) return std::nullopt;
            out += static_cast<char32_t>(in[j]);
        }
        start = delim + 1;
    }
    std::uint32_t n = INITIAL_N, i = 0, bias = INITIAL_BIAS;
    for (std::size_t pos = start; pos < in.size();) {
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = BASE;; k += BASE) {
            if (pos >= in.size()) return std::nullopt;
            char c = in[pos++];
            std::uint32_t digit;
            if (ascii_isdigit(c))
                digit = static_cast<std::uint32_t>(c - '0') + 26;
            else if (c >= 'a' && c <= 'z')
                digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z')
                digit = static_cast<std::uint32_t>(c - 'A');
            else
                return std::nullopt;
            if (digit > (MAXINT - i) / w) return std::nullopt;
            i += digit * w;
            std::uint32_t t = threshold(k, bias);
            if (digit < t) break;
            if (w > MAXINT / (BASE - t)) return std::nullopt;
            w *= BASE - t;
        }
        auto points = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, points, old_i == 0);
        if (i / points > MAXINT - n) return std::nullopt;
        n += i / points;
        i %= points;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

std::optional<std::string> punycode_encode(const std::u32string& in) {
    std::string out;
    for (char32_t cp : in)
        if (cp < 0x80) out += static_cast<char>(cp);
    auto basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = INITIAL_N, delta = 0, bias = INITIAL_BIAS;
    auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
    while (handled < in.size()) {
        std::uint32_t m = MAXINT;
        for (char32_t cp : in)
            if (cp >= n && cp < m) m = cp;
        if (m - n > (MAXINT - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t cp : in) {
            if (cp < n && ++delta == 0) return std::nullopt;
            if (cp != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = BASE;; k += BASE) {
                std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out += digit(t + (q - t) % (BASE - t));
                q = (q - t) / (BASE - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::u32string from_utf8(std::string_view s) {
    // s is valid UTF-8.
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out += cp;
        i += len;
    }
    return out;
}

std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t cp : s) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool is_ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// UTS #46 mapping and validation of Unicode text through libidn2.
int idn2_lookup(const std::string& text, int flags, std::string& result) {
    std::uint8_t* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()), &out, flags);
    if (rc == IDN2_OK) result = reinterpret_cast<char*>(out);
    idn2_free(out);
    return rc;
}

// Stands in for code points that UTS #46 accepts and IDNA2008 refuses: a modifier letter that
// both accept, with the same bidirectional behaviour as a hyphen or a symbol (class ON).
constexpr char32_t STAND_IN = 0x02B9;

// Whether UTS #46 keeps the code point as it is while libidn2's IDNA2008 rules refuse it
// (symbols such as U+2603).
bool is_valid_symbol(char32_t cp) {
    std::string alone = to_utf8(std::u32string(1, cp)), ignored, mapped;
    if (idn2_lookup(alone, IDN2_NONTRANSITIONAL, ignored) != IDN2_DISALLOWED) return false;
    auto encoded = punycode_encode(std::u32string(1, cp));
    return idn2_lookup(alone, IDN2_TRANSITIONAL, mapped) == IDN2_OK && encoded &&
           mapped == "xn--" + *encoded;
}

// One label (it may still turn into several once mapped) to ASCII; nothing when it is invalid.
//
// libidn2 refuses hyphens in the third and fourth place or at either end, and symbols that
// IDNA2008 disallows; URLs accept both. Such code points are swapped for a stand-in that takes
// the same way through mapping and validation, and swapped back in the result.
std::optional<std::string> label_to_ascii(const std::string& label) {
    std::string ascii;
    int rc = idn2_lookup(label, IDN2_NONTRANSITIONAL, ascii);
    if (rc == IDN2_OK) return ascii;
    if (rc != IDN2_2HYPHEN && rc != IDN2_HYPHEN_STARTEND && rc != IDN2_DISALLOWED) return std::nullopt;

    std::u32string probe, originals;
    for (char32_t cp : from_utf8(label)) {
        if (cp == STAND_IN) return std::nullopt;
        if (cp == U'-' || (cp >= 0x80 && is_valid_symbol(cp))) {
            originals += cp;
            probe += STAND_IN;
        } else {
            probe += cp;
        }
    }
    if (originals.empty() || idn2_lookup(to_utf8(probe), IDN2_NONTRANSITIONAL, ascii) != IDN2_OK)
        return std::nullopt;

    std::string out;
    std::size_t next = 0;
    std::string_view rest = ascii;
    for (bool first = true;; first = false) {
        auto dot = rest.find('.');
        auto part = rest.substr(0, dot);
        if (!first) out += '.';
        if (part.starts_with("xn--")) {
            auto decoded = punycode_decode(part.substr(4));
            if (!decoded) return std::nullopt;
            bool non_ascii = false;
            for (char32_t& cp : *decoded) {
                if (cp == STAND_IN && next < originals.size()) cp = originals[next++];
                non_ascii = non_ascii || cp >= 0x80;
            }
            if (non_ascii) {
                auto encoded = punycode_encode(*decoded);
                if (!encoded) return std::nullopt;
                out += "xn--" + *encoded;
            } else {
                out += to_utf8(*decoded);
            }
        } else {
            out += part;
        }
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (next != originals.size()) return std::nullopt;
    return out;
}

// A lower-case "xn--" label is valid when it decodes to a non-ASCII label that UTS #46
// processing leaves unchanged.
bool is_valid_a_label(std::string_view label) {
    auto decoded = punycode_decode(label.substr(4));
    if (!decoded || decoded->empty()) return false;
    std::string unicode = to_utf8(*decoded);
    if (is_ascii(unicode)) return false;
    auto again = label_to_ascii(unicode);
    return again && *again == label;
}

// The length of the label separator at s[i] (a full stop or one of its ideographic and
// full-width forms), or 0.
std::size_t separator_at(std::string_view s, std::size_t i) {
    if (s[i] == '.') return 1;
    auto rest = s.substr(i);
    if (rest.starts_with("\u3002") || rest.starts_with("\uFF0E") || rest.starts_with("\uFF61"))
        return 3;
    return 0;
}

}  // namespace

Result<std::string> domain_to_ascii(std::string_view domain) {
    // Label by label, so that no length limit of DNS applies.
    std::string ascii;
    std::size_t begin = 0;
    for (std::size_t i = 0;; ++i) {
        std::size_t sep = i < domain.size() ? separator_at(domain, i) : 1;
        if (sep == 0) continue;
        std::string label(domain.substr(begin, i - begin));
        if (is_ascii(label)) {
            ascii += ascii_lowercase(label);
        } else {
            auto converted = label_to_ascii(label);
            if (!converted) return fail("invalid international domain name");
            ascii += ascii_lowercase(*converted);
        }
        if (i >= domain.size()) break;
        ascii += '.';
        i += sep - 1;
        begin = i + 1;
    }
    std::string_view rest = ascii;
    for (;;) {
        auto dot = rest.find('.');
        auto label = rest.substr(0, dot);
        if (label.starts_with("xn--") && !is_valid_a_label(label))
            return fail("invalid international domain name");
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (ascii.empty()) return fail("invalid international domain name");
    return ascii;
}

}  // namespace lumbro::url::detail
