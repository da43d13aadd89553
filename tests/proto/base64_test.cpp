/*
 * Checks the base64 encoder and the strict decoder against fixed pairs of bytes and text, against
 * a slow encoder written here, and by sending encoded text back through the decoder. The random
 * inputs come from generators with fixed seeds, so each run sees the same bytes. Round trips alone
 * would not notice a decoder that also takes a second spelling of the same bytes, so such
 * spellings have a table of refusals of their own.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "proto/base64.hpp"

namespace {

using lumbro::proto::base64_decode;
using lumbro::proto::base64_encode;

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bit-by-bit encoder to hold the fast paths against.
std::string reference_encode(std::string_view bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // At most five bits wait from the byte before, so 13 are in use at most; older ones drift
        // off the top of the 32 and the mask below hides them.
        acc = acc << 8 | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += ALPHABET[(acc >> bits) & 63];
        }
    }
    // The last bits are filled up with zeros on the right: "f" is 01100110, which gives 011001 (Z)
    // and then 10 widened to 100000 (g), and the padding makes it "Zg==".
    if (bits > 0) out += ALPHABET[(acc << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

struct Vector {
    const char* name;
    std::string_view bytes;
    std::string_view text;
};

TEST(Base64, KnownVectors) {
    // The vector of zeros needs its explicit length, because a view made from a plain literal
    // would end at the first NUL.
    const Vector vectors[] = {
        {"empty", "", ""},         {"one", "f", "Zg=="},         {"two", "fo", "Zm8="},
        {"three", "foo", "Zm9v"},  {"four", "foob", "Zm9vYg=="}, {"five", "fooba", "Zm9vYmE="},
        {"six", "foobar", "Zm9vYmFy"}, {"abc", "abc", "YWJj"},
        {"high bytes", "\xff\xfe\xfd", "//79"}, {"zeros", std::string_view("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(base64_encode(v.bytes), v.text) << v.name;
        EXPECT_EQ(base64_decode(v.text), std::string(v.bytes)) << v.name;
    }
}

TEST(Base64, StrictDecoderRefusesNonCanonicalText) {
    // The two cases with non-zero bits differ from good text only in bits that carry no data: h is
    // 33 (100001), and "==" needs its low four bits to be zero; 9 is 61 (111101), and "=" needs
    // its low two to be zero.
    const struct {
        const char* name;
        std::string_view text;
    } cases[] = {
        {"unpadded", "Zg"},
        {"short padding", "Zg="},
        {"unpadded three", "Zm8"},
        {"length not a multiple of four", "Zm9vY"},
        {"extra padding", "Zm9v===="},
        {"non-zero bits before ==", "Zh=="},
        {"non-zero bits before =", "Zm9="},
        {"padding in the middle", "Zg==Zg=="},
        {"padding first", "=Zm9"},
        {"three padding characters", "Z==="},
        {"only padding", "===="},
        {"padding then symbol", "Zg=v"},
        {"trailing line break", "Zm9v\n"},
        {"line break inside", "Zm9v\nYmFy"},
        {"leading space", " Zm9vYmFy"},
        {"space inside", "Zm9 YmFy"},
        {"url alphabet minus", "Zm-v"},
        {"url alphabet underscore", "Zm_v"},
        {"non-ascii", "Zm9\xc3\xa9"},
        {"nul byte", std::string_view("Zm9\0", 4)},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), std::nullopt) << c.name;
}

TEST(Base64, RoundTripsEveryLengthAgainstReference) {
    std::mt19937 rng(7);
    // Lengths from 0 to 299 meet each remainder of division by three, and so each amount of
    // padding, many times.
    for (std::size_t n = 0; n < 300; ++n) {
        const std::string bytes = random_bytes(rng, n);
        const std::string text = base64_encode(bytes);
        ASSERT_EQ(text, reference_encode(bytes)) << "length " << n;
        ASSERT_EQ(lumbro::proto::base64_encoded_size(n), text.size());
        ASSERT_EQ(base64_decode(text), bytes) << "length " << n;
    }
    const std::string big = random_bytes(rng, (1 << 20) + 7);
    const std::string text = base64_encode(big);
    EXPECT_EQ(text, reference_encode(big));
    EXPECT_EQ(base64_decode(text), big);
}

// Every byte value at every offset of a text long enough for the vector path: only the
// alphabet passes, and the decoded bytes follow the substituted symbol.
TEST(Base64, EveryByteValueIsCheckedAtEveryOffset) {
    std::mt19937 rng(11);
    const std::string text = base64_encode(random_bytes(rng, 96));  // 128 symbols, no padding
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        for (int b = 0; b < 256; ++b) {
            std::string t = text;
            t[pos] = static_cast<char>(b);
            const bool valid = ALPHABET.find(static_cast<char>(b)) != std::string_view::npos;
            const auto decoded = base64_decode(t);
            ASSERT_EQ(decoded.has_value(), valid) << "byte " << b << " at " << pos;
            if (valid) {
                // Unpadded text has one spelling for its bytes, so getting t back proves that the
                // substituted symbol was really decoded.
                ASSERT_EQ(base64_encode(*decoded), t) << "byte " << b << " at " << pos;
            }
        }
    }
}

TEST(Base64, DecodeIntoBufferReportsLength) {
    char out[8];
    EXPECT_EQ(lumbro::proto::base64_decode_to("Zm9vYmE=", out), 5u);
    // Only the reported length is looked at, since the rest of the buffer was never set.
    EXPECT_EQ(std::string_view(out, 5), "fooba");
    EXPECT_EQ(lumbro::proto::base64_decode_to("Zm9vYmE", out), std::nullopt);
}

}  // namespace
