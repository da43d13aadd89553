// Writing frames as compact JSON. The output is sized up front for the common case of strings
// that need no escaping, so a frame costs one allocation and one pass over its bodies.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "proto/base64.hpp"
#include "proto/cpu.hpp"
#include "proto/frame.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lumbro::proto {

namespace {

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Address and thread sanitizers track every byte of the heap and rightly flag the over-read of
// copy_short below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// Every copy below may write up to this many bytes past the end of what it copies.
constexpr std::size_t SLACK = 32;

#if defined(__SSE2__)
// One bit per byte that needs escaping: below 0x20 (unsigned), the quotation mark, the backslash.
inline int special_mask(__m128i v) {
    const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), ctl));
}

// A string shorter than one block, checked and copied as one block. The load may run past the
// end of the string but never into another page, so it cannot fault; the bytes past the end
// are masked off. Returns false when the block would cross a page (or under a sanitizer).
inline bool copy_short(const char* src, std::size_t n, char* dst, std::size_t& plain) {
    if (SANITIZED || (reinterpret_cast<std::uintptr_t>(src) & 4095) > 4096 - 16) return false;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const unsigned mask = static_cast<unsigned>(special_mask(v)) & ((1u << n) - 1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
    plain = mask == 0 ? n : static_cast<std::size_t>(__builtin_ctz(mask));
    return true;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) std::size_t copy_plain_avx2(const char* src, std::size_t n, char* dst) {
    const __m256i limit = _mm256_set1_epi8(0x1f);
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i ctl = _mm256_cmpeq_epi8(_mm256_min_epu8(v, limit), v);
        const __m256i special =
            _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)), ctl);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
        if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special)); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return i;
}
#endif

// Copies the leading bytes of src that need no escaping and returns how many they are. dst has
// room for n + SLACK bytes; bytes written past the returned count are scratch.
inline std::size_t copy_plain(const char* src, std::size_t n, char* dst) {
    std::size_t i = 0;
#if defined(__SSE2__)
    if (n < 16) {
        std::size_t plain = 0;
        if (n > 0 && copy_short(src, n, dst, plain)) return plain;
    } else {
#if defined(__x86_64__) || defined(__i386__)
        if (n >= 256 && has_avx2()) {
            i = copy_plain_avx2(src, n, dst);
            if (i + 32 <= n) return i;  // stopped at a byte that needs escaping
        }
#endif
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
            if (const int mask = special_mask(v); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
        if (i == n) return n;
        // The last, partial block is read again as the block that ends with the string.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + n - 16), v);
        const int mask = special_mask(v);
        return mask == 0 ? n : n - 16 + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; i < n && !needs_escape(static_cast<unsigned char>(src[i])); ++i) dst[i] = src[i];
    return i;
}

// An output buffer that grows only when escapes make the text longer than first reckoned.
class Output {
public:
    explicit Output(std::size_t expected) { grow_to(expected + SLACK); }

    // Room for n bytes (and the slack behind them) at the write position.
    char* reserve(std::size_t n) {
        if (pos_ + n + SLACK > text_.size()) grow_to(std::max(pos_ + n + SLACK, text_.size() + text_.size() / 2));
        return text_.data() + pos_;
    }
    void commit(std::size_t n) { pos_ += n; }

    void raw(std::string_view s) {
        std::memcpy(reserve(s.size()), s.data(), s.size());
        pos_ += s.size();
    }

    void string(std::string_view s) {
        char* p = reserve(s.size() + 2);
        *p = '"';
        const std::size_t plain = copy_plain(s.data(), s.size(), p + 1);
        if (plain == s.size()) {
            p[plain + 1] = '"';
            pos_ += plain + 2;
            return;
        }
        pos_ += plain + 1;
        s.remove_prefix(plain);
        escape(static_cast<unsigned char>(s.front()));
        s.remove_prefix(1);
        while (!s.empty()) {
            const std::size_t copied = copy_plain(s.data(), s.size(), reserve(s.size()));
            pos_ += copied;
            s.remove_prefix(copied);
            if (s.empty()) break;
            escape(static_cast<unsigned char>(s.front()));
            s.remove_prefix(1);
        }
        raw("\"");
    }

    void number(unsigned value) {
        char* p = reserve(10);
        pos_ += static_cast<std::size_t>(std::to_chars(p, p + 10, value).ptr - p);
    }

    void headers(const Headers& headers) {
        raw("{");
        bool first = true;
        for (const auto& [name, value] : headers) {
            if (!first) raw(",");
            first = false;
            string(name);
            raw(":");
            string(value);
        }
        raw("}");
    }

    std::string finish() && {
        text_.resize(pos_);
        return std::move(text_);
    }

private:
    void escape(unsigned char c) {
        switch (c) {
            case '"': raw("\\\""); return;
            case '\\': raw("\\\\"); return;
            case '\b': raw("\\b"); return;
            case '\t': raw("\\t"); return;
            case '\n': raw("\\n"); return;
            case '\f': raw("\\f"); return;
            case '\r': raw("\\r"); return;
            default: {
                constexpr char HEX[] = "0123456789abcdef";
                const char u[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                raw(std::string_view(u, 6));
            }
        }
    }

    // Sizes the text without clearing the new room. (The callback's size argument is not
    // used: some library versions pass the capacity.)
    void grow_to(std::size_t n) {
        text_.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
    }

    std::string text_;
    std::size_t pos_ = 0;
};

// Room for a string when it needs no escaping.
std::size_t plain_size(std::string_view s) { return s.size() + 2; }

std::size_t plain_size(const Headers& headers) {
    std::size_t n = 2;
    for (const auto& [name, value] : headers) n += plain_size(name) + plain_size(value) + 2;
    return n;
}

// Member names with their quotes, colon and leading comma, as written.
constexpr std::string_view STATUS = R"(,"status":)";
constexpr std::string_view HEADERS = R"(,"headers":)";
constexpr std::string_view BODY = R"(,"body_b64":)";

}  // namespace

std::string encode_frame(const Frame& frame) {
    struct Visitor {
        std::string operator()(const Frame::Ready& f) const {
            Output out(64 + plain_size(f.tunnel_id) + plain_size(f.public_url));
            out.raw(R"({"type":"ready","tunnel_id":)");
            out.string(f.tunnel_id);
            out.raw(R"(,"public_url":)");
            out.string(f.public_url);
            out.raw("}");
            return std::move(out).finish();
        }
        std::string operator()(const Frame::Request& f) const {
            Output out(96 + plain_size(f.req_id) + plain_size(f.method) + plain_size(f.path) +
                       plain_size(f.headers) + plain_size(f.body_b64));
            out.raw(R"({"type":"request","req_id":)");
            out.string(f.req_id);
            out.raw(R"(,"method":)");
            out.string(f.method);
            out.raw(R"(,"path":)");
            out.string(f.path);
            out.raw(HEADERS);
            out.headers(f.headers);
            out.raw(BODY);
            out.string(f.body_b64);
            out.raw("}");
            return std::move(out).finish();
        }
        std::string operator()(const Frame::Response& f) const {
            Output out(96 + plain_size(f.req_id) + plain_size(f.headers) + plain_size(f.body_b64));
            out.raw(R"({"type":"response","req_id":)");
            out.string(f.req_id);
            out.raw(STATUS);
            out.number(f.status);
            out.raw(HEADERS);
            out.headers(f.headers);
            out.raw(BODY);
            out.string(f.body_b64);
            out.raw("}");
            return std::move(out).finish();
        }
        std::string operator()(const Frame::Error& f) const {
            Output out(48 + plain_size(f.req_id) + plain_size(f.message));
            out.raw(R"({"type":"error","req_id":)");
            out.string(f.req_id);
            out.raw(R"(,"message":)");
            out.string(f.message);
            out.raw("}");
            return std::move(out).finish();
        }
        std::string operator()(const Frame::Ping&) const { return R"({"type":"ping"})"; }
        std::string operator()(const Frame::Pong&) const { return R"({"type":"pong"})"; }
    };
    return std::visit(Visitor{}, frame.kind);
}

std::string encode_response(std::string_view req_id, std::uint16_t status, const Headers& headers,
                            std::string_view body_bytes) {
    const std::size_t b64 = base64_encoded_size(body_bytes.size());
    Output out(96 + plain_size(req_id) + plain_size(headers) + b64 + 2);
    out.raw(R"({"type":"response","req_id":)");
    out.string(req_id);
    out.raw(STATUS);
    out.number(status);
    out.raw(HEADERS);
    out.headers(headers);
    out.raw(BODY);
    // The base64 alphabet needs no escaping, so the body goes straight into place.
    out.raw("\"");
    base64_encode_to(body_bytes, out.reserve(b64));
    out.commit(b64);
    out.raw("\"}");
    return std::move(out).finish();
}

}  // namespace lumbro::proto
