// The relay's half of the streams extension against a scripted client that speaks it by hand:
// the offer and the acceptance, requests and answers as streams, credit, resets, upgrades and
// limits. The public side is a plain HTTP client on loopback.
#include <future>

#include <gtest/gtest.h>

#include "proto/streams_negotiation.hpp"
#include "relay_fixture.hpp"

namespace lumbro::relay::test {
namespace {

using namespace std::chrono_literals;
using Message = proto::StreamMessage;

class Streams : public ::testing::Test {
protected:
    Settings settings = test_settings();
    std::unique_ptr<RelayUnderTest> relay;
    void start() { relay = std::make_unique<RelayUnderTest>(settings); }
    std::uint16_t port() const { return relay->port(); }
};

TEST_F(Streams, ReadyOffersStreamsUnlessTurnedOff) {
    start();
    ScriptedTunnel offered(port(), TOKEN, "demo");
    EXPECT_EQ(proto::offered_streams_version(offered.ready_text), 1);
    settings.streams = false;
    relay.reset();
    start();
    ScriptedTunnel plain(port(), TOKEN, "demo");
    EXPECT_EQ(proto::offered_streams_version(plain.ready_text), 0);
    EXPECT_EQ(plain.ready_text, proto::encode_frame(proto::Frame{plain.ready}));
}

TEST_F(Streams, WithoutAcceptanceRequestsStayBaseFrames) {
    start();
    ScriptedTunnel tunnel(port(), TOKEN, "demo");
    auto answer = std::async(std::launch::async, [&] { return http_get(port(), "/demo/x"); });
    auto message = tunnel.read_message();
    ASSERT_TRUE(message);
    ASSERT_FALSE(message->second) << "a binary message to a client that did not accept";
    auto frame = proto::decode_frame(message->first);
    ASSERT_TRUE(frame);
    auto* req = std::get_if<proto::Frame::Request>(&frame->kind);
    ASSERT_NE(req, nullptr);
    tunnel.write_text(response_text(req->req_id, 200, {}, "base"));
    EXPECT_EQ(answer.get().body, "base");
}

TEST_F(Streams, ProtocolFaultsCloseWith1002) {
    struct Case {
        const char* what;
        bool accept;
        std::vector<std::pair<std::string, bool>> messages;  // bytes, binary
        std::string reason;                                  // a part of the close reason
    };
    auto credit = *proto::encode_stream_message(Message{1, 0, Message::Credit{1}});
    std::vector<Case> cases = {
        {"binary before the acceptance", false, {{credit, true}}, "before the streams extension was accepted"},
        {"accepted twice", true, {{proto::encode_streams_acceptance(1), false}}, "accepted twice"},
        {"a version never offered", false, {{proto::encode_streams_acceptance(2), false}}, "version 2"},
        {"undecodable", true, {{std::string("\x09\x00\x00\x00\x00\x01", 6), true}}, ""},
        {"a zero stream", true, {{std::string("\x04\x00\x00\x00\x00\x00\x00\x00\x00\x01", 10), true}}, ""},
        {"OPEN from the client", true,
         {{*proto::encode_stream_message(Message{7, 0, Message::Open{"GET", "/", {}}}), true}}, "OPEN"},
    };
    start();
    for (const auto& c : cases) {
        ScriptedTunnel tunnel(port(), TOKEN, "demo");
        if (c.accept) tunnel.accept_streams();
        for (const auto& [bytes, binary] : c.messages) {
            if (binary)
                tunnel.write_binary(bytes);
            else
                tunnel.write_text(bytes);
        }
        EXPECT_EQ(tunnel.wait_closed(), websocket::close_code::protocol_error) << c.what;
        EXPECT_NE(tunnel.close_reason.find(c.reason), std::string::npos) << c.what << ": " << tunnel.close_reason;
        EXPECT_LE(tunnel.close_reason.size(), 123u) << c.what;
        EXPECT_FALSE(tunnel.close_reason.empty()) << c.what;
    }
}

}  // namespace
}  // namespace lumbro::relay::test
