// Base64 with a scalar path everywhere and an AVX2 path picked at run time where the CPU has it.
// The vector code follows the well-known pshufb/multiply scheme: 24 bytes become 32 symbols per
// step when encoding; 32 symbols are checked and packed into 24 bytes per step when decoding.

#include "proto/base64.hpp"
#include "proto/cpu.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMBRO_BASE64_X86 1
#endif

namespace lumbro::proto {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol value per byte; -1 for every byte outside the alphabet ("=" included).
constexpr std::array<std::int8_t, 256> DECODE_TABLE = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    return t;
}();

// Encodes whole groups of three bytes; returns the number of bytes consumed.
std::size_t encode_groups_scalar(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        out[0] = ALPHABET[v >> 18];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = ALPHABET[(v >> 6) & 63];
        out[3] = ALPHABET[v & 63];
    }
    return i;
}

// Decodes whole unpadded quanta of four symbols; returns false on a byte outside the alphabet.
bool decode_quanta_scalar(const unsigned char* in, std::size_t n, unsigned char* out) {
    for (std::size_t i = 0; i < n; i += 4, out += 3) {
        const int a = DECODE_TABLE[in[i]], b = DECODE_TABLE[in[i + 1]];
        const int c = DECODE_TABLE[in[i + 2]], d = DECODE_TABLE[in[i + 3]];
        if ((a | b | c | d) < 0) return false;
        const std::uint32_t v = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    return true;
}

#ifdef LUMBRO_BASE64_X86

__attribute__((target("avx2"))) std::size_t encode_groups_avx2(const unsigned char* in, std::size_t n,
                                                               char* out) {
    // Each lane takes 12 input bytes and spreads every 3-byte group over one 32-bit word as
    // [b1 b0 b2 b1], from which the four 6-bit indices are cut with two multiplies.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i mask_ac = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i mul_ac = _mm256_set1_epi32(0x04000040);
    const __m256i mask_bd = _mm256_set1_epi32(0x003f03f0);
    const __m256i mul_bd = _mm256_set1_epi32(0x01000010);
    // Offset from index to ASCII, selected by a small class number per index.
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    const __m256i n51 = _mm256_set1_epi8(51);
    const __m256i n26 = _mm256_set1_epi8(26);
    const __m256i n13 = _mm256_set1_epi8(13);

    std::size_t i = 0;
    // The second 16-byte load reads up to in[i + 28).
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        v = _mm256_shuffle_epi8(v, spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_ac), mul_ac);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, mask_bd), mul_bd);
        const __m256i idx = _mm256_or_si256(ac, bd);
        __m256i cls = _mm256_subs_epu8(idx, n51);
        cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(n26, idx), n13));
        const __m256i ascii = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), idx);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ascii);
    }
    return i;
}

// Decodes blocks of 32 symbols while at least `keep` symbols remain behind them; returns the
// number of symbols consumed, or SIZE_MAX when a block holds a byte outside the alphabet.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in, std::size_t n,
                                                               std::size_t keep, unsigned char* out) {
    // A byte is valid when the class bits of its low nibble and of its high nibble do not meet.
    const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                            0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // Value to add per high nibble ('/' is moved to slot 1).
    const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                              0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i slash = _mm256_set1_epi8('/');
    const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
    const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i pack = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

    std::size_t i = 0;
    for (; i + 32 + keep <= n; i += 32, out += 24) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
        const __m256i lo_nib = _mm256_and_si256(v, nibble);
        const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nib);
        const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nib);
        if (!_mm256_testz_si256(lo, hi)) return SIZE_MAX;
        const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(v, slash), hi_nib));
        const __m256i values = _mm256_add_epi8(v, roll);
        const __m256i pairs = _mm256_maddubs_epi16(values, merge_pairs);
        const __m256i quads = _mm256_madd_epi16(pairs, merge_quads);
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, order), pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return i;
}


#endif

}  // namespace

void base64_encode_to(std::string_view bytes, char* out) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
#ifdef LUMBRO_BASE64_X86
    if (has_avx2()) i = encode_groups_avx2(in, n, out);
#endif
    out += i / 3 * 4;
    const std::size_t j = encode_groups_scalar(in + i, n - i, out);
    i += j;
    out += j / 3 * 4;
    const std::size_t rest = n - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16;
        out[0] = ALPHABET[v >> 18];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
        out[0] = ALPHABET[v >> 18];
        out[1] = ALPHABET[(v >> 12) & 63];
        out[2] = ALPHABET[(v >> 6) & 63];
        out[3] = '=';
    }
}

std::string base64_encode(std::string_view bytes) {
    // The callback's size argument is not used: some library versions pass the capacity.
    const std::size_t n = base64_encoded_size(bytes.size());
    std::string out;
    out.resize_and_overwrite(n, [&](char* p, std::size_t) {
        base64_encode_to(bytes, p);
        return n;
    });
    return out;
}

std::optional<std::size_t> base64_decode_to(std::string_view text, char* out_chars) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    auto* out = reinterpret_cast<unsigned char*>(out_chars);
    const std::size_t n = text.size();
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return 0;

    // Everything but the last quantum is plain symbols; the last one may carry padding.
    const std::size_t body = n - 4;
    std::size_t i = 0;
#ifdef LUMBRO_BASE64_X86
    if (has_avx2()) {
        i = decode_blocks_avx2(in, n, 4, out);
        if (i == SIZE_MAX) return std::nullopt;
    }
#endif
    if (!decode_quanta_scalar(in + i, body - i, out + i / 4 * 3)) return std::nullopt;
    out += body / 4 * 3;

    const unsigned char* q = in + body;
    const int a = DECODE_TABLE[q[0]], b = DECODE_TABLE[q[1]];
    if ((a | b) < 0) return std::nullopt;
    if (q[2] == '=' && q[3] == '=') {
        if ((b & 0x0f) != 0) return std::nullopt;
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        return body / 4 * 3 + 1;
    }
    const int c = DECODE_TABLE[q[2]];
    if (c < 0) return std::nullopt;
    if (q[3] == '=') {
        if ((c & 0x03) != 0) return std::nullopt;
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        out[1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
        return body / 4 * 3 + 2;
    }
    const int d = DECODE_TABLE[q[3]];
    if (d < 0) return std::nullopt;
    out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
    out[1] = static_cast<unsigned char>((b & 0x0f) << 4 | c >> 2);
    out[2] = static_cast<unsigned char>((c & 0x03) << 6 | d);
    return body / 4 * 3 + 3;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    bool ok = true;
    out.resize_and_overwrite(base64_decoded_capacity(text.size()), [&](char* p, std::size_t) {
        const auto n = base64_decode_to(text, p);
        ok = n.has_value();
        return n.value_or(0);
    });
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace lumbro::proto
