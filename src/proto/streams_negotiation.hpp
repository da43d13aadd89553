#pragma once
// Agreeing on the streams extension (docs/streams.md): the relay offers it with one extra
// member of its `ready` frame, the client accepts with one text frame of its own. Neither text
// is part of the base frames: a peer that does not know the extension ignores the member and
// never receives the acceptance.

#include <optional>
#include <string>
#include <string_view>

#include "proto/frame.hpp"
#include "proto/stream_message.hpp"

namespace lumbro::proto {

// The text of a `ready` frame that offers the extension up to `version`: the base frame with
// `"streams":N`.
std::string encode_ready_offering_streams(const Frame::Ready& ready, int version = STREAMS_VERSION);

// The version a `ready` frame's text offers: 0 when it offers none (no member, or one that is
// not a positive integer).
int offered_streams_version(std::string_view ready_text);

// The client's acceptance: `{"type":"streams","version":N}`.
std::string encode_streams_acceptance(int version);

// The version a client's text frame accepts, or nothing when the text is not an acceptance.
// Meant for texts the base decoder refused, so that other frames are parsed once only. A text of
// type `streams` whose version is not a positive integer gives 0.
std::optional<int> accepted_streams_version(std::string_view text);

}  // namespace lumbro::proto
