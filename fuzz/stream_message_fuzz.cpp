// Fuzzes the stream message decoder of each version: whatever it accepts encodes back to exactly
// the same bytes, so a message has one form and the checks of both directions agree; and what
// version 1 accepts, version 2 reads the same.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/stream_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto v1 = lumbro::proto::decode_stream_message(input, 1);
    const auto v2 = lumbro::proto::decode_stream_message(input, 2);
    if (v1 && (!v2 || *v1 != *v2)) std::abort();
    for (const auto* message : {&v1, &v2}) {
        if (!*message) continue;
        const auto again = lumbro::proto::encode_stream_message(**message);
        if (!again || *again != input) std::abort();
    }
    return 0;
}
