#pragma once
// Stream messages: HTTP carried as streams between our own client and relay, one binary
// WebSocket message each (docs/streams.md). Only peers that agreed on the extension send them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace lumbro::proto {

// The highest version of the extension this build speaks. Version 2 lets HEAD carry the first
// bytes of the answer's body, so that a small answer is one message.
constexpr int STREAMS_VERSION = 2;

// Header fields in the order they came, repeated names kept apart.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t STREAM_HEADER_SIZE = 6;
constexpr std::size_t MAX_STREAM_DATA = 65536;
constexpr std::size_t MAX_RESET_REASON = 1024;
constexpr std::uint32_t STREAM_WINDOW = 262144;

enum class StreamKind : std::uint8_t { open = 1, head = 2, data = 3, credit = 4, reset = 5 };

namespace stream_flags {
constexpr std::uint8_t END = 0x01;
constexpr std::uint8_t UPGRADE = 0x02;
}  // namespace stream_flags

struct StreamMessage {
    struct Open {
        std::string method;
        std::string target;
        HeaderList headers;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct Head {
        std::uint16_t status = 0;
        HeaderList headers;
        // Version 2: the first bytes of the body, counted against the credit as DATA is; a
        // decoded message's view points into the buffer it was decoded from.
        std::string_view body;
        friend bool operator==(const Head&, const Head&) = default;
    };
    // Body bytes; a decoded message's view points into the buffer it was decoded from.
    struct Data {
        std::string_view bytes;
        friend bool operator==(const Data&, const Data&) = default;
    };
    struct Credit {
        std::uint32_t bytes = 0;
        friend bool operator==(const Credit&, const Credit&) = default;
    };
    struct Reset {
        std::string reason;
        friend bool operator==(const Reset&, const Reset&) = default;
    };

    std::uint32_t stream = 0;
    std::uint8_t flags = 0;
    std::variant<Open, Head, Data, Credit, Reset> kind;

    friend bool operator==(const StreamMessage&, const StreamMessage&) = default;
};

// The bytes of one binary message. Faults a peer could not decode (a field too long for its
// length prefix, a DATA chunk over MAX_STREAM_DATA, a zero stream) are errors, never truncated.
lumbro::Result<std::string> encode_stream_message(const StreamMessage& message);

// The 6 header bytes of a DATA message, so that a body chunk can go out without being copied
// (a gathered write of header and chunk).
std::string encode_data_header(std::uint32_t stream, std::uint8_t flags);

// Reads one binary message of the agreed `version`; the error says what is wrong with it. Views
// (DATA's bytes, HEAD's body) point into `bytes`.
lumbro::Result<StreamMessage> decode_stream_message(std::string_view bytes, int version);

}  // namespace lumbro::proto
