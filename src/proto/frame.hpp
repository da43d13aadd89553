#pragma once
// Tunnel frames: the JSON messages exchanged with the relay, one per WebSocket text message.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace lumbro::proto {

// Header fields, one value per name, in ascending byte order of the (case-sensitive) names.
using Headers = std::map<std::string, std::string>;

struct Frame {
    struct Ready {
        std::string tunnel_id;
        std::string public_url;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Request {
        std::string req_id;
        std::string method;
        std::string path;
        Headers headers;
        std::string body_b64;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Response {
        std::string req_id;
        std::uint16_t status = 0;
        Headers headers;
        std::string body_b64;
        friend bool operator==(const Response&, const Response&) = default;
    };
    struct Error {
        std::string req_id;
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Ping {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong {
        friend bool operator==(const Pong&, const Pong&) = default;
    };

    std::variant<Ready, Request, Response, Error, Ping, Pong> kind;

    friend bool operator==(const Frame&, const Frame&) = default;
};

// The compact JSON text of a frame: `type` first, then the fields in their fixed order.
std::string encode_frame(const Frame& frame);

// The text of a `response` frame whose body is given as raw bytes; the base64 of the body is
// written straight into the output. Same text as encode_frame of the equivalent frame.
std::string encode_response(std::string_view req_id, std::uint16_t status, const Headers& headers,
                            std::string_view body_bytes);

// Who checks that a frame's text is UTF-8: the decoder, or the WebSocket stream that received
// the text message (it refuses one that is not, so the decoder need not walk a large body twice).
enum class Utf8Checked { by_decoder, by_websocket };

// Reads one frame from the payload of a text message; the error message says what is wrong and,
// for faults found while reading, where (" at line {} column {}").
lumbro::Result<Frame> decode_frame(std::string_view text, Utf8Checked checked = Utf8Checked::by_decoder);

}  // namespace lumbro::proto
