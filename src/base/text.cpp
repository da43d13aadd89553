/*
 * Compares, validates, converts and trims text, with case folding limited to ASCII. One strict
 * UTF-8 decoder sits under validation, the conversion to UTF-16 and trimming, so the three agree
 * on what is malformed, and each reacts in its own way: reject, substitute U+FFFD, or stop. No
 * state is kept between calls. Trimming returns a view into the caller's text, which must outlive
 * the result.
 */
#include "base/text.hpp"

#include <cstdint>

namespace lumbro {

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // Lowering never changes a length, so unequal sizes cannot match; this also keeps b[i] in
    // range below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

namespace {

// Decodes the code point at s[i]; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    // Bytes are read as unsigned: where char is signed, bytes from 0x80 up would be negative and
    // pass the ASCII test.
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(i);
    std::size_t len;
    char32_t min;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, and the loop below may then read
    // without a bounds check.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. ED A0 80 decodes to the
    // surrogate U+D800 and is refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto n = decode(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf16_to_utf8(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    auto put = [&](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
            // increment skips the low half already used.
            put(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            put(0xFFFD);
        } else {
            put(c);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto n = decode(s, i, cp);
        if (n == 0) {
            cp = 0xFFFD;
            // Moving on by one byte lets decoding resume at the next valid lead byte; a cut-off E2
            // 82 therefore yields two U+FFFD.
            n = 1;
        }
        i += n;
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    // Leading: walk forward over white space.
    std::size_t start = 0;
    while (start < s.size()) {
        char32_t cp;
        auto n = decode(s, start, cp);
        if (n == 0 || !is_white_space(cp)) break;
        start += n;
    }
    // Trailing: step back to the start of each code point.
    std::size_t end = s.size();
    // Text that is all white space has start at its end already, so this loop is skipped and the
    // view is empty.
    while (end > start) {
        std::size_t k = end - 1;
        while (k > start && (static_cast<std::uint8_t>(s[k]) & 0xC0) == 0x80) --k;
        char32_t cp;
        auto n = decode(s, k, cp);
        // The length test catches stray continuation bytes: in 20 80 the walk back lands on the
        // space, but its length 1 does not reach the end, so both bytes stay.
        if (n == 0 || k + n != end || !is_white_space(cp)) break;
        end = k;
    }
    return s.substr(start, end - start);
}

}  // namespace lumbro
