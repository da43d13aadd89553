// WebSocket masking for Beast, a word at a time.
//
// Beast 1.81 masks a byte at a time, which was the largest single cost of the relay with large
// bodies from the client. The build puts this folder ahead of Boost's headers, so this file
// takes the place of Beast's own mask.ipp in every program and test; it keeps that file's
// behaviour exactly (the key's phase carries on from one buffer to the next). prepare_key and
// rol are Beast's (Boost Software License 1.0).

#ifndef BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
// Tells code and tests that this file, not Beast's, is in use.
#define LUMBRO_WORDWISE_WEBSOCKET_MASK 1

#include <boost/beast/websocket/detail/mask.hpp>

#include <cstring>

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
    prepared[0] = (key >> 0) & 0xff;
    prepared[1] = (key >> 8) & 0xff;
    prepared[2] = (key >> 16) & 0xff;
    prepared[3] = (key >> 24) & 0xff;
}

inline void rol(prepared_key& v, std::size_t n) {
    auto v0 = v;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = v0[(i + n) % v.size()];
}

void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
    auto n = b.size();
    auto* p = static_cast<unsigned char*>(b.data());
    // The key over a whole word, in memory order; any multiple of 4 bytes keeps the phase.
    unsigned char pattern[8];
    for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
    std::uint64_t word;
    std::memcpy(&word, pattern, sizeof word);
    for (; n >= 32; p += 32, n -= 32) {
        std::uint64_t a, b, c, d;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        std::memcpy(&c, p + 16, 8);
        std::memcpy(&d, p + 24, 8);
        a ^= word;
        b ^= word;
        c ^= word;
        d ^= word;
        std::memcpy(p, &a, 8);
        std::memcpy(p + 8, &b, 8);
        std::memcpy(p + 16, &c, 8);
        std::memcpy(p + 24, &d, 8);
    }
    for (; n >= 4; p += 4, n -= 4)
        for (int i = 0; i < 4; ++i) p[i] ^= key[i];
    if (n > 0) {
        for (std::size_t i = 0; i < n; ++i) p[i] ^= key[i];
        rol(key, n);
    }
}

}  // namespace boost::beast::websocket::detail

#endif
