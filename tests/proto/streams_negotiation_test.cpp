/*
 * Checks how the streams extension is agreed on in JSON text frames: the relay offers a version as
 * an extra member of its ready frame, and the client answers with a frame of its own. The readers
 * are run on well-formed, malformed and unrelated texts, and the plain frame decoder is run on
 * both new texts to show which of them it still understands.
 */
#include "proto/streams_negotiation.hpp"

#include <gtest/gtest.h>

#include "proto/frame.hpp"
#include "proto/stream_message.hpp"

namespace lumbro::proto {
namespace {

TEST(StreamsNegotiation, OfferIsABaseReadyFrameWithOneMoreMember) {
    const Frame::Ready ready{"demo", "https://demo.example.com"};
    const auto text = encode_ready_offering_streams(ready);
    EXPECT_EQ(text, R"({"type":"ready","tunnel_id":"demo","public_url":"https://demo.example.com","streams":2})");
    // A client that knows nothing of the extension reads the same frame as without it.
    auto decoded = decode_frame(text);
    ASSERT_TRUE(decoded) << decoded.error().report();
    EXPECT_EQ(*decoded, Frame{ready});
    EXPECT_EQ(offered_streams_version(text), STREAMS_VERSION);
    // A ready frame without the member reads as version 0, which stands for no offer.
    EXPECT_EQ(offered_streams_version(encode_frame(Frame{ready})), 0);
}

// Both readers run on every text, so a row also shows that one kind is not taken for the other. An
// offer that is not a positive integer fitting an int reads as 0. For acceptances, nullopt means
// the text is no streams frame, while 0 means it is one without a usable version.
TEST(StreamsNegotiation, OffersAndAcceptancesAreReadStrictly) {
    struct Case {
        std::string_view text;
        int offered;
        std::optional<int> accepted;
    };
    const Case cases[] = {
        {R"({"type":"ready","tunnel_id":"a","public_url":"u","streams":2})", 2, std::nullopt},
        {R"({ "streams" : 1, "type" : "ready" })", 1, std::nullopt},
        {R"({"type":"ready","streams":0})", 0, std::nullopt},
        {R"({"type":"ready","streams":-1})", 0, std::nullopt},
        {R"({"type":"ready","streams":"1"})", 0, std::nullopt},
        {R"({"type":"ready","streams":1.5})", 0, std::nullopt},
        {R"({"type":"ready","streams":99999999999})", 0, std::nullopt},
        {R"({"type":"request","streams":1})", 0, std::nullopt},
        {R"({"type":"streams","version":1})", 0, 1},
        {R"({"version":3,"type":"streams"})", 0, 3},
        {R"({"type":"streams"})", 0, 0},
        {R"({"type":"streams","version":"1"})", 0, 0},
        {R"({"type":"pong"})", 0, std::nullopt},
        {R"(["streams",1])", 0, std::nullopt},
        {"not json", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(offered_streams_version(c.text), c.offered) << c.text;
        EXPECT_EQ(accepted_streams_version(c.text), c.accepted) << c.text;
    }
}

TEST(StreamsNegotiation, AcceptanceIsNoBaseFrame) {
    const auto text = encode_streams_acceptance(STREAMS_VERSION);
    EXPECT_EQ(text, R"({"type":"streams","version":2})");
    EXPECT_EQ(accepted_streams_version(text), STREAMS_VERSION);
    // A relay that does not know the extension would refuse it, which is why only a relay that
    // offered it receives it.
    EXPECT_FALSE(decode_frame(text));
}

}  // namespace
}  // namespace lumbro::proto
