/*
 * Checks the binary form of stream messages from three sides: the bytes a message encodes to and
 * decodes back from, the wire bytes the decoder refuses, and the message values the encoder
 * refuses. Each side is a table of named rows run through one loop, and a failing check prints the
 * row's name. Layouts and error texts are compared in full, so a change to either in the codec has
 * to be made in these tables too.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/stream_message.hpp"

namespace {

using lumbro::proto::decode_stream_message;
using lumbro::proto::encode_data_header;
using lumbro::proto::encode_stream_message;
using lumbro::proto::StreamMessage;
namespace flags = lumbro::proto::stream_flags;

// Takes ints so that a byte such as 0xff can be listed without a narrowing error, and appends one
// char at a time so that zero bytes are kept, where a string built from a plain literal would end
// at the first one.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Each row is encoded, compared byte for byte and decoded again. Numbers go out high byte first:
// status 404 is 0x0194 and becomes 1, 0x94, and a credit of 262144 is 0x00040000 and becomes 0, 4,
// 0, 0. The open row repeats a header name in another case to show that order, spelling and
// duplicates survive the round trip.
TEST(StreamMessage, EncodesTheDocumentedLayout) {
    const struct {
        const char* name;
        StreamMessage message;
        std::string encoded;
    } cases[] = {
        {"open",
         {7, flags::END, StreamMessage::Open{"GET", "/a?b", {{"Set-Cookie", "x"}, {"set-cookie", ""}}}},
         bytes({1, 1, 0, 0, 0, 7, 0, 3}) + "GET" + bytes({0, 4}) + "/a?b" + bytes({0, 2, 0, 10}) + "Set-Cookie" +
             bytes({0, 1}) + "x" + bytes({0, 10}) + "set-cookie" + bytes({0, 0})},
        {"head", {0x01020304, 0, StreamMessage::Head{404, {}, {}}}, bytes({2, 0, 1, 2, 3, 4, 1, 0x94, 0, 0})},
        {"head with a body", {2, flags::END, StreamMessage::Head{200, {{"a", "b"}}, "hi"}},
         bytes({2, 1, 0, 0, 0, 2, 0, 200, 0, 1, 0, 1}) + "a" + bytes({0, 1}) + "bhi"},
        {"data", {1, flags::END, StreamMessage::Data{std::string_view("\0\xff", 2)}}, bytes({3, 1, 0, 0, 0, 1, 0, 0xff})},
        {"empty last data", {1, flags::END, StreamMessage::Data{}}, bytes({3, 1, 0, 0, 0, 1})},
        {"credit", {0xffffffff, 0, StreamMessage::Credit{262144}}, bytes({4, 0, 0xff, 0xff, 0xff, 0xff, 0, 4, 0, 0})},
        {"reset", {2, 0, StreamMessage::Reset{"visitor gone"}}, bytes({5, 0, 0, 0, 0, 2}) + "visitor gone"},
    };
    for (const auto& c : cases) {
        const auto encoded = encode_stream_message(c.message);
        ASSERT_TRUE(encoded) << c.name << ": " << encoded.error().message;
        EXPECT_EQ(*encoded, c.encoded) << c.name;
        // Version 2 is needed by the row with a body in HEAD; at version 1 the decoder refuses
        // bytes after the headers.
        const auto decoded = decode_stream_message(*encoded, 2);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, c.message) << c.name;
    }
}

// A DATA message is its 6-byte header followed by the raw chunk, with no length field between
// them, so the header can be built without the chunk at hand. The chunk has MAX_STREAM_DATA bytes,
// a size the encoder still has to accept.
TEST(StreamMessage, DataHeaderIsTheFrontOfAnEncodedChunk) {
    const std::string chunk(lumbro::proto::MAX_STREAM_DATA, 'z');
    const auto whole = encode_stream_message({9, flags::END, StreamMessage::Data{chunk}});
    ASSERT_TRUE(whole);
    EXPECT_EQ(encode_data_header(9, flags::END) + chunk, *whole);
}

TEST(StreamMessage, RefusesWhatAPeerCouldNotUse) {
    // The header of an open message on stream 1 without flags; rows append the fields. In "value
    // splitting a line" the bytes after GET read as target length 1, '/', one header, name length
    // 1, 'a', value length 3.
    const std::string head = bytes({1, 0, 0, 0, 0, 1});
    const struct {
        const char* name;
        std::string bytes;
        std::string_view error;
        // Rows that give no fourth value decode at version 2.
        int version = 2;
    } cases[] = {
        {"short header", bytes({3, 0, 0, 0, 1}), "stream message of 5 bytes is shorter than its 6-byte header"},
        {"unknown kind", bytes({6, 0, 0, 0, 0, 1}), "unknown stream message kind 6"},
        {"kind zero", bytes({0, 0, 0, 0, 0, 1}), "unknown stream message kind 0"},
        {"upgrade on data", bytes({3, 2, 0, 0, 0, 1}), "flags 0x02 are not allowed on stream message kind 3"},
        {"end on credit", bytes({4, 1, 0, 0, 0, 1, 0, 0, 0, 1}), "flags 0x01 are not allowed on stream message kind 4"},
        {"stream zero", bytes({3, 0, 0, 0, 0, 0}), "stream id 0"},
        {"open cut in method", head + bytes({0, 3}) + "GE", "message ends inside the method"},
        {"open without headers", head + bytes({0, 3}) + "GET" + bytes({0, 1}) + "/", "message ends inside the header count"},
        {"method not a token", head + bytes({0, 3}) + "G T" + bytes({0, 1, '/', 0, 0}), "method is not a token"},
        {"target with space", head + bytes({0, 3}) + "GET" + bytes({0, 3}) + "/ x" + bytes({0, 0}),
         "target is empty or holds spaces or controls"},
        {"empty target", head + bytes({0, 3}) + "GET" + bytes({0, 0, 0, 0}), "target is empty or holds spaces or controls"},
        {"header name with colon", head + bytes({0, 3}) + "GET" + bytes({0, 1, '/', 0, 1, 0, 2}) + "a:" + bytes({0, 0}),
         "header name 1 is not a token"},
        {"value splitting a line",
         head + bytes({0, 3}) + "GET" + bytes({0, 1, '/', 0, 1, 0, 1, 'a', 0, 3}) + "x\r\n", "header value 1 holds CR, LF or NUL"},
        {"value with NUL", head + bytes({0, 3}) + "GET" + bytes({0, 1, '/', 0, 1, 0, 1, 'a', 0, 1, 0}),
         "header value 1 holds CR, LF or NUL"},
        {"bytes after the headers", head + bytes({0, 3}) + "GET" + bytes({0, 1, '/', 0, 0, 9}), "1 bytes after the end of the message"},
        {"status 99", bytes({2, 0, 0, 0, 0, 1, 0, 99, 0, 0}), "status 99 is not between 100 and 999"},
        {"status cut", bytes({2, 0, 0, 0, 0, 1, 1}), "message ends inside the status"},
        {"a body in HEAD at version 1", bytes({2, 0, 0, 0, 0, 1, 0, 200, 0, 0, 'x'}), "1 bytes after the end of the message", 1},
        {"a body in HEAD over the limit", bytes({2, 0, 0, 0, 0, 1, 0, 200, 0, 0}) + std::string(65537, 'x'),
         "body of 65537 bytes in HEAD is larger than 65536"},
        {"data over the limit", bytes({3, 0, 0, 0, 0, 1}) + std::string(65537, 'x'), "data chunk of 65537 bytes is larger than 65536"},
        {"credit of 0", bytes({4, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "credit of 0 bytes"},
        {"credit too long", bytes({4, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0}), "1 bytes after the end of the message"},
        {"reset not UTF-8", bytes({5, 0, 0, 0, 0, 1, 0x80}), "reset reason is not UTF-8"},
        {"reset too long", bytes({5, 0, 0, 0, 0, 1}) + std::string(1025, 'r'), "reset reason of 1025 bytes is longer than 1024"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_stream_message(c.bytes, c.version);
        // A row that decodes ends the test here, because error() below needs a failed result.
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().message, c.error) << c.name;
    }
}

// The encoder applies the same limits before anything is sent. The target row is one the decoder
// cannot meet: "/" plus 65535 letters is 65536 bytes, one more than a 2-byte length can express.
TEST(StreamMessage, EncoderRefusesWhatTheDecoderWould) {
    // Kept in a variable because the DATA message holds a view of it, which has to be alive when
    // the loop encodes the row.
    const std::string too_large(65537, 'b');
    const struct {
        const char* name;
        StreamMessage message;
        std::string_view error;
    } cases[] = {
        {"stream zero", {0, 0, StreamMessage::Credit{1}}, "stream id 0"},
        {"end on reset", {1, flags::END, StreamMessage::Reset{"x"}}, "flags 0x01 are not allowed on this kind"},
        {"header injection", {1, 0, StreamMessage::Head{200, {{"x", "a\r\nb: c"}}, {}}}, "header value 1 holds CR, LF or NUL"},
        {"target too long", {1, 0, StreamMessage::Open{"GET", "/" + std::string(65535, 'a'), {}}},
         "target of 65536 bytes is longer than 65535"},
        {"chunk too large", {1, 0, StreamMessage::Data{too_large}}, "data chunk of 65537 bytes is larger than 65536"},
        {"status 1000", {1, 0, StreamMessage::Head{1000, {}, {}}}, "status 1000 is not between 100 and 999"},
        {"body in HEAD too large", {1, 0, StreamMessage::Head{200, {}, too_large}},
         "body of 65537 bytes in HEAD is larger than 65536"},
    };
    for (const auto& c : cases) {
        const auto encoded = encode_stream_message(c.message);
        ASSERT_FALSE(encoded) << c.name;
        EXPECT_EQ(encoded.error().message, c.error) << c.name;
    }
}

}  // namespace
