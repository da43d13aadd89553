// Fuzzes decode_frame. Whatever it accepts must encode to a text that decodes to the same frame,
// and that text must be stable under another round.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/base64.hpp"
#include "proto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto frame = lumbro::proto::decode_frame(text);
    if (!frame) {
        if (frame.error().message.empty()) std::abort();
        return 0;
    }
    const std::string again = lumbro::proto::encode_frame(*frame);
    const auto back = lumbro::proto::decode_frame(again);
    if (!back || *back != *frame) std::abort();
    if (lumbro::proto::encode_frame(*back) != again) std::abort();
    if (const auto* r = std::get_if<lumbro::proto::Frame::Response>(&frame->kind)) {
        // The raw-body encoder writes the same text for the same body.
        if (const auto body = lumbro::proto::base64_decode(r->body_b64)) {
            if (lumbro::proto::encode_response(r->req_id, r->status, r->headers, *body) != again) std::abort();
        }
    }
    return 0;
}
