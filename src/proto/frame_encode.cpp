// Writing frames as compact JSON. The output is sized up front for the common case of strings
// that need no escaping, so a frame costs one allocation and one pass over its bodies.

#include <algorithm>
#include <charconv>
#include <cstring>

#include "proto/base64.hpp"
#include "proto/frame.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumbro::proto {

namespace {

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Copies the leading bytes of src that need no escaping; returns how many were copied.
std::size_t copy_plain(const char* src, std::size_t n, char* dst) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        // Bytes below 0x20, compared unsigned: min(v, 0x1f) == v  <=>  v < 0x20.
        const __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
        const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctl);
        const int mask = _mm_movemask_epi8(special);
        if (mask != 0) {
            const int k = __builtin_ctz(static_cast<unsigned>(mask));
            std::memcpy(dst + i, src + i, static_cast<std::size_t>(k));
            return i + static_cast<std::size_t>(k);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), v);
    }
#endif
    for (; i < n && !needs_escape(static_cast<unsigned char>(src[i])); ++i) dst[i] = src[i];
    return i;
}

// An output buffer that grows only when escapes make the text longer than first reckoned.
class Output {
public:
    explicit Output(std::size_t expected) { grow_to(expected); }

    char* reserve(std::size_t n) {
        if (pos_ + n > text_.size()) grow_to(std::max(pos_ + n, text_.size() + text_.size() / 2));
        return text_.data() + pos_;
    }
    void commit(std::size_t n) { pos_ += n; }

    void raw(std::string_view s) {
        std::memcpy(reserve(s.size()), s.data(), s.size());
        pos_ += s.size();
    }

    void string(std::string_view s) {
        raw("\"");
        while (!s.empty()) {
            const std::size_t plain = copy_plain(s.data(), s.size(), reserve(s.size()));
            pos_ += plain;
            s.remove_prefix(plain);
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
