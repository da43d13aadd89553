// WebSocket masking (ours, in place of Beast's) against the plain definition: byte i of a
// message is XORed with byte i mod 4 of the key, whatever pieces the message comes in.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/detail/mask.hpp>
#include <gtest/gtest.h>

// Without ours in place, the test below would hold Beast's own loop to the definition instead.
#ifndef LUMBRO_WORDWISE_WEBSOCKET_MASK
#error "Beast's own mask.ipp was included: src/net/beast must come before Boost's headers"
#endif

namespace {

namespace detail = boost::beast::websocket::detail;

std::string reference_mask(std::string bytes, std::uint32_t key) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(bytes[i] ^ ((key >> (8 * (i % 4))) & 0xff));
    return bytes;
}

// Lengths around every word and unrolled-loop boundary, masked whole and in pieces of varied
// sizes (the key's phase must carry from one piece to the next), at unaligned starts.
TEST(Mask, MatchesThePlainDefinitionInAnyPieces) {
    std::mt19937 random(7);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 80; ++n) lengths.push_back(n);
    for (std::size_t n : {255u, 256u, 1000u, 4099u, 65536u, 65543u}) lengths.push_back(n);
    for (std::size_t n : lengths) {
        for (std::size_t offset : {0u, 1u, 3u}) {
            std::string storage(offset + n, '\0');
            for (auto& c : storage) c = static_cast<char>(random());
            const std::string original = storage.substr(offset);
            const std::uint32_t key = static_cast<std::uint32_t>(random());
            for (std::size_t piece : {n == 0 ? std::size_t(1) : n, std::size_t(1), std::size_t(3), std::size_t(5),
                                      std::size_t(37)}) {
                std::string bytes = storage;
                detail::prepared_key prepared;
                detail::prepare_key(prepared, key);
                for (std::size_t at = 0; at < n; at += piece)
                    detail::mask_inplace(boost::asio::mutable_buffer(bytes.data() + offset + at, std::min(piece, n - at)),
                                         prepared);
                ASSERT_EQ(bytes.substr(offset), reference_mask(original, key))
                    << "length " << n << ", offset " << offset << ", pieces of " << piece;
                ASSERT_EQ(bytes.substr(0, offset), storage.substr(0, offset)) << "bytes before the buffer changed";
            }
        }
    }
}

}  // namespace
