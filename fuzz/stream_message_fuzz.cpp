// Fuzzes the stream message decoder: whatever it accepts encodes back to exactly the same bytes,
// so a message has one form and the checks of both directions agree.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/stream_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto message = lumbro::proto::decode_stream_message(input);
    if (!message) return 0;
    const auto again = lumbro::proto::encode_stream_message(*message);
    if (!again || *again != input) std::abort();
    return 0;
}
