/*
 * Writes and reads the two JSON texts by which peers agree on a streams version. An offer is made
 * by extending an encoded ready frame, and the acceptance is a small object of its own. Both
 * readers parse the text without throwing, check its type member, then take the version through
 * the same integer check. They differ in how they report a text of the wrong kind: the offer
 * reader gives 0, the acceptance reader gives no value.
 */
#include "proto/streams_negotiation.hpp"

#include <cstdint>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "proto/stream_message.hpp"

namespace lumbro::proto {

namespace json = boost::json;

namespace {

// The object of a frame's text when its `type` is `type`.
const json::object* object_of_type(const json::value& value, std::string_view type) {
    // A null result covers every mismatch: not an object, no type, a type that is not a string, or
    // another type. The pointer leads into `value`, which must outlive it.
    const auto* object = value.if_object();
    if (object == nullptr) return nullptr;
    const auto* tag = object->if_contains("type");
    if (tag == nullptr || !tag->is_string() || tag->get_string() != type) return nullptr;
    return object;
}

// A positive integer member that fits an int, or 0.
int positive_int(const json::object& object, std::string_view key) {
    const auto* member = object.if_contains(key);
    if (member == nullptr) return 0;
    // The number 2 gives 2, while 3000000000 is too large for an int and gives 0. The range is
    // tested before the cast, which could otherwise change the value. 2.0 is held as a double and
    // "2" as a string, so both fall through to 0.
    if (member->is_int64()) {
        const auto n = member->get_int64();
        return n > 0 && n <= std::numeric_limits<int>::max() ? static_cast<int>(n) : 0;
    }
    if (member->is_uint64()) {
        const auto n = member->get_uint64();
        return n > 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(n) : 0;
    }
    return 0;
}

}  // namespace

std::string encode_ready_offering_streams(const Frame::Ready& ready, int version) {
    std::string text = encode_frame(Frame{ready});
    // The base text ends with the object's closing brace.
    text.pop_back();
    // Doubled braces stand for one in a format string, so version 2 appends ,"streams":2} and
    // closes the object again. The leading comma fits because the frame always has members before
    // it.
    text += fmt::format(R"(,"streams":{}}})", version);
    return text;
}

int offered_streams_version(std::string_view ready_text) {
    boost::system::error_code ec;
    const json::value value = json::parse(ready_text, ec);
    if (ec) return 0;
    const auto* object = object_of_type(value, "ready");
    return object != nullptr ? positive_int(*object, "streams") : 0;
}

std::string encode_streams_acceptance(int version) {
    return fmt::format(R"({{"type":"streams","version":{}}})", version);
}

std::optional<int> accepted_streams_version(std::string_view text) {
    boost::system::error_code ec;
    const json::value value = json::parse(text, ec);
    if (ec) return std::nullopt;
    const auto* object = object_of_type(value, "streams");
    if (object == nullptr) return std::nullopt;
    return positive_int(*object, "version");
}

}  // namespace lumbro::proto
