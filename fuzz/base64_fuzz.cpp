// Fuzzes the strict base64 decoder: it accepts a text exactly when the text is the encoding of
// some bytes, and the encoder's output always decodes back to its input.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto decoded = lumbro::proto::base64_decode(input)) {
        if (lumbro::proto::base64_encode(*decoded) != input) std::abort();
    }
    const std::string text = lumbro::proto::base64_encode(input);
    const auto back = lumbro::proto::base64_decode(text);
    if (!back || *back != input) std::abort();
    return 0;
}
