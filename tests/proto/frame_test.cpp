/*
 * Pins down the JSON text of frames in both directions: the exact bytes the encoder writes, the
 * texts the decoder takes, and the exact message for each text it refuses. Most tests walk a table
 * whose rows carry a name that is printed on failure; refusals go through one helper that compares
 * the whole message. Several rows hold two faults at once, and these fix the order in which the
 * decoder finds them: a wrong tag before later syntax errors, and field faults before trailing
 * characters. Faults in the tag or in reading the text give a line and column, while faults in
 * fields do not. Long strings and bodies are held against simple reference code or a second way of
 * encoding.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "proto/base64.hpp"
#include "proto/frame.hpp"

namespace {

using lumbro::proto::decode_frame;
using lumbro::proto::encode_frame;
using lumbro::proto::encode_response;
using lumbro::proto::Frame;
using lumbro::proto::Headers;
using lumbro::proto::Utf8Checked;

// The list of kinds that ends each message about an unknown tag. It is a std::string so that the
// tables can join it to literals with +; a new kind of frame has to be added here too.
const std::string UNKNOWN_TAIL = "expected one of `ready`, `request`, `response`, `error`, `ping`, `pong`";

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(EncodeFrame, WritesTheCompactTextOfEveryKind) {
    const struct {
        const char* name;
        Frame frame;
        std::string_view text;
    } cases[] = {
        {"ready", {Frame::Ready{"demo-app", "https://203.0.113.10/demo-app"}},
         R"({"type":"ready","tunnel_id":"demo-app","public_url":"https://203.0.113.10/demo-app"})"},
        {"request",
         {Frame::Request{"r1", "POST", "/items?x=1", {{"accept", "*/*"}, {"Content-Type", "text/plain"}}, "YWJj"}},
         R"({"type":"request","req_id":"r1","method":"POST","path":"/items?x=1","headers":{"Content-Type":"text/plain","accept":"*/*"},"body_b64":"YWJj"})"},
        {"response", {Frame::Response{"r1", 200, {{"content-type", "text/plain"}}, "YWJj"}},
         R"({"type":"response","req_id":"r1","status":200,"headers":{"content-type":"text/plain"},"body_b64":"YWJj"})"},
        {"error", {Frame::Error{"r1", "(reason)"}}, R"j({"type":"error","req_id":"r1","message":"(reason)"})j"},
        {"ping", {Frame::Ping{}}, R"({"type":"ping"})"},
        {"pong", {Frame::Pong{}}, R"({"type":"pong"})"},
        {"empty headers and body", {Frame::Response{"r", 0, {}, ""}},
         R"({"type":"response","req_id":"r","status":0,"headers":{},"body_b64":""})"},
        {"largest status", {Frame::Response{"r", 65535, {}, ""}},
         R"({"type":"response","req_id":"r","status":65535,"headers":{},"body_b64":""})"},
        {"escapes", {Frame::Error{"r", "a\nb\"c\\d/\xc3\xa9\b\f\r\t"}},
         R"({"type":"error","req_id":"r","message":"a\nb\"c\\d/é\b\f\r\t"})"},
        {"other controls", {Frame::Error{"r", std::string("\0\x01\x1f\x7f", 4)}},
         "{\"type\":\"error\",\"req_id\":\"r\",\"message\":\"\\u0000\\u0001\\u001f\x7f\"}"},
        {"escaped header name and value", {Frame::Response{"r", 200, {{"x\"q", "v\nw"}}, ""}},
         R"({"type":"response","req_id":"r","status":200,"headers":{"x\"q":"v\nw"},"body_b64":""})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_frame(c.frame), c.text) << c.name;
}

TEST(EncodeFrame, HeadersGoOutInByteOrderAndLaterInsertReplaces) {
    Headers h;
    h["x-b"] = "1";
    h["X-A"] = "2";
    // The name is the same byte for byte, so this replaces "1" and leaves a single entry. In the
    // text X-A comes first, as 'X' (0x58) sorts before 'x' (0x78).
    h["x-b"] = "3";
    EXPECT_EQ(encode_frame({Frame::Response{"r", 204, h, ""}}),
              R"({"type":"response","req_id":"r","status":204,"headers":{"X-A":"2","x-b":"3"},"body_b64":""})");
}

// Plain escaper to hold the block-wise copy against, with escapes at every offset around the
// block boundaries.
std::string reference_escape(std::string_view s) {
    std::string out = "\"";
    // The bytes have to be unsigned: as a signed char, 0xc3 would be negative, fall below 0x20 and
    // be escaped as a control.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

TEST(EncodeFrame, EscapesAtEveryOffsetOfLongStrings) {
    const std::string specials = std::string("\"\\\n\x01\x1f", 5);
    // The lengths lie just below, at and just above 16 and 32, where a block-wise copy passes from
    // whole blocks to the rest; 100 adds a longer run of blocks with a remainder.
    for (std::size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
        for (std::size_t pos = 0; pos < len; ++pos) {
            for (char sp : specials) {
                std::string msg(len, 'm');
                msg[pos] = sp;
                // A second escape close behind the first checks that copying takes up again at the
                // right byte. In the last three offsets there is no room for it, and the first
                // escape stands alone.
                if (pos + 3 < len) msg[pos + 3] = '"';
                const std::string text = encode_frame({Frame::Error{"r", msg}});
                ASSERT_EQ(text, R"({"type":"error","req_id":"r","message":)" + reference_escape(msg) + "}")
                    << "length " << len << " offset " << pos;
                // The extra parentheses keep the preprocessor from splitting the macro's argument
                // at the comma inside the braces.
                ASSERT_EQ(decode_frame(text), (Frame{Frame::Error{"r", msg}}));
            }
        }
    }
}

TEST(EncodeResponse, MatchesEncodeFrameOfTheEncodedBody) {
    std::mt19937 rng(3);
    // Lengths 0 to 3 cover the empty body and each amount of base64 padding; 100 and 4099 both
    // leave one byte over after groups of three, so they end in "==".
    for (std::size_t n : {0u, 1u, 2u, 3u, 100u, 4099u}) {
        std::string body(n, '\0');
        for (auto& c : body) c = static_cast<char>(rng());
        // Both the header value and the request id below need escaping, so the two ways of
        // encoding must also agree outside the body.
        const Headers h{{"content-type", "text/plain"}, {"x-q", "a\"b"}};
        EXPECT_EQ(encode_response("r\n1", 201, h, body),
                  encode_frame({Frame::Response{"r\n1", 201, h, lumbro::proto::base64_encode(body)}}))
            << "body length " << n;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding: accepted texts

struct Accepted {
    const char* name;
    std::string text;
    Frame frame;
};

TEST(DecodeFrame, AcceptsTheseTexts) {
    const Accepted cases[] = {
        {"spec ready", R"({"type":"ready","tunnel_id":"demo-app","public_url":"https://203.0.113.10/demo-app"})",
         {Frame::Ready{"demo-app", "https://203.0.113.10/demo-app"}}},
        {"request",
         R"({"type":"request","req_id":"r1","method":"POST","path":"/items?x=1","headers":{"Content-Type":"text/plain","accept":"*/*"},"body_b64":"YWJj"})",
         {Frame::Request{"r1", "POST", "/items?x=1", {{"Content-Type", "text/plain"}, {"accept", "*/*"}}, "YWJj"}}},
        {"ping with extra member", R"({"type":"ping","extra":1})", {Frame::Ping{}}},
        {"tag last", R"({"req_id":"r1","message":"m","type":"error"})", {Frame::Error{"r1", "m"}}},
        {"tag in the middle", R"({"tunnel_id":"t","type":"ready","public_url":"u"})", {Frame::Ready{"t", "u"}}},
        {"ready with object note", R"({"type":"ready","tunnel_id":"t","public_url":"u","note":{"a":[1,{"b":null}]}})",
         {Frame::Ready{"t", "u"}}},
        {"ready with array note", R"({"type":"ready","note":[true,false,null,-1.5e3],"tunnel_id":"t","public_url":"u"})",
         {Frame::Ready{"t", "u"}}},
        {"ready with number note", R"({"type":"ready","tunnel_id":"t","public_url":"u","note":-7})", {Frame::Ready{"t", "u"}}},
        {"ready with string note", R"({"type":"ready","tunnel_id":"t","public_url":"u","note":"x"})", {Frame::Ready{"t", "u"}}},
        {"ready with null note", R"({"type":"ready","tunnel_id":"t","public_url":"u","note":null})", {Frame::Ready{"t", "u"}}},
        {"fields of other kinds are not examined",
         R"({"type":"ready","tunnel_id":"t","public_url":"u","status":"x","headers":5,"message":[]})",
         {Frame::Ready{"t", "u"}}},
        {"ping ignores everything", R"({"type":"ping","status":-1,"tunnel_id":{},"tunnel_id":[]})", {Frame::Ping{}}},
        {"status 65535", R"({"type":"response","req_id":"r","status":65535,"headers":{},"body_b64":""})",
         {Frame::Response{"r", 65535, {}, ""}}},
        {"status 0", R"({"type":"response","req_id":"r","status":0,"headers":{},"body_b64":""})",
         {Frame::Response{"r", 0, {}, ""}}},
        {"repeated header keeps the last value",
         R"({"type":"response","req_id":"r","status":200,"headers":{"X-A":"1","X-A":"2"},"body_b64":""})",
         {Frame::Response{"r", 200, {{"X-A", "2"}}, ""}}},
        {"header names keep their case",
         R"({"type":"response","req_id":"r","status":200,"headers":{"x-a":"1","X-A":"2"},"body_b64":""})",
         {Frame::Response{"r", 200, {{"X-A", "2"}, {"x-a", "1"}}, ""}}},
        {"surrounding white space", " \t\r\n{\"type\":\"pong\"} \n", {Frame::Pong{}}},
        {"escaped key and tag", R"({"typ\u0065":"p\u0069ng"})", {Frame::Ping{}}},
        {"escapes in values",
         R"({"type":"error","req_id":"\u0072\n","message":"a\"b\\c\/d\u00e9\ud83d\ude00"})",
         {Frame::Error{"r\n", "a\"b\\c/d\xc3\xa9\xf0\x9f\x98\x80"}}},
        {"escaped header name",
         R"({"type":"response","req_id":"r","status":1,"headers":{"x\u002da":"v\tw"},"body_b64":"YQ=="})",
         {Frame::Response{"r", 1, {{"x-a", "v\tw"}}, "YQ=="}}},
        {"array ready", R"(["ready","t","u"])", {Frame::Ready{"t", "u"}}},
        {"array request", R"(["request","r","GET","/",{"a":"b"},""])", {Frame::Request{"r", "GET", "/", {{"a", "b"}}, ""}}},
        {"array response", R"([ "response" , "r" , 404 , {} , "YQ==" ])", {Frame::Response{"r", 404, {}, "YQ=="}}},
        {"array error", R"(["error","r","m"])", {Frame::Error{"r", "m"}}},
        {"array ping", R"(["ping"])", {Frame::Ping{}}},
        {"body body_b64 not checked as base64", R"({"type":"error","req_id":"","message":""})", {Frame::Error{"", ""}}},
    };
    for (const auto& c : cases) {
        const auto got = decode_frame(c.text);
        // This has to be an ASSERT, because the next check reads the frame out of the result.
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, c.frame) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding: refused texts, with their messages

struct Refused {
    const char* name;
    std::string text;
    // The complete message, compared for equality, so a change of wording or of a column in the
    // decoder has to be made here as well.
    std::string message;
};

// The status is pasted in as raw JSON, which lets a row try any token; a string has to bring its
// own quotes, as in "200" with the quotes included.
std::string response_with_status(std::string_view status) {
    return R"({"type":"response","req_id":"r","status":)" + std::string(status) + R"(,"headers":{},"body_b64":""})";
}

// The headers too are raw JSON, so they need not be an object.
std::string response_with_headers(std::string_view headers) {
    return R"({"type":"response","req_id":"r","status":200,"headers":)" + std::string(headers) + R"(,"body_b64":""})";
}

void expect_refused(const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
        const auto got = decode_frame(c.text);
        // A text that is wrongly accepted ends this helper, since there is no error to read, and
        // the rows after it are not tried. The test that called it goes on.
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().message, c.message) << c.name;
        EXPECT_TRUE(got.error().causes.empty()) << c.name;
    }
}

TEST(DecodeFrame, TagFaultsCarryTheirPosition) {
    expect_refused({
        {"tags are case-sensitive", R"({"type":"Ready","tunnel_id":"t","public_url":"u"})",
         "unknown variant `Ready`, " + UNKNOWN_TAIL + " at line 1 column 15"},
        {"space before the tag", R"({"type": "Ready","tunnel_id":"t","public_url":"u"})",
         "unknown variant `Ready`, " + UNKNOWN_TAIL + " at line 1 column 16"},
        {"unknown tag after escapes", R"({"type":"p\u0069n"})", "unknown variant `pin`, " + UNKNOWN_TAIL + " at line 1 column 18"},
        {"no type", R"({"tunnel_id":"t"})", "missing field `type` at line 1 column 17"},
        {"empty object", "{}", "missing field `type` at line 1 column 2"},
        {"no type, with fields after white space", "{\"a\":1\n }", "missing field `type` at line 2 column 2"},
        {"two type members", R"({"type":"ping","type":"pong"})", "duplicate field `type` at line 1 column 21"},
        {"two type members, white space after the key", R"({"type":"ping", "type" : "pong"})",
         "duplicate field `type` at line 1 column 23"},
        {"type is an integer", R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"type is negative", R"({"type":-12})", "invalid type: integer `-12`, expected variant identifier at line 1 column 11"},
        {"type is a float", R"({"type":-1.5})", "invalid type: floating point `-1.5`, expected variant identifier at line 1 column 12"},
        {"type is null", R"({"type":null})", "invalid type: unit value, expected variant identifier at line 1 column 12"},
        {"type is true", R"({"type":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
        {"type is false", R"({"type":false})", "invalid type: boolean `false`, expected variant identifier at line 1 column 13"},
        {"type is an object", R"({"type":{"a":1}})", "invalid type: map, expected variant identifier at line 1 column 8"},
        {"type is an array", R"({"type":[]})", "invalid type: sequence, expected variant identifier at line 1 column 8"},
        {"tag fault comes before later syntax errors", R"({"type":"nope",,,)",
         "unknown variant `nope`, " + UNKNOWN_TAIL + " at line 1 column 14"},
        {"tag on a later line", "{\n  \"type\": 7\n}", "invalid type: integer `7`, expected variant identifier at line 2 column 11"},
    });
}

TEST(DecodeFrame, FieldFaultsCarryNoPosition) {
    expect_refused({
        {"missing public_url", R"({"type":"ready","tunnel_id":"t"})", "missing field `public_url`"},
        {"missing fields in table order", R"({"type":"request","path":"/"})", "missing field `req_id`"},
        {"missing headers", R"({"type":"request","req_id":"r","method":"GET","path":"/","body_b64":""})",
         "missing field `headers`"},
        {"duplicate tunnel_id", R"({"type":"ready","tunnel_id":"t","tunnel_id":"u","public_url":"p"})",
         "duplicate field `tunnel_id`"},
        {"duplicate before tag", R"({"message":"a","message":"b","type":"error","req_id":"r"})", "duplicate field `message`"},
        {"wrong type is found before the duplicate", R"({"type":"ready","tunnel_id":5,"tunnel_id":"x","public_url":"u"})",
         "invalid type: integer `5`, expected a string"},
        {"duplicate is found before the wrong type", R"({"type":"ready","tunnel_id":"x","tunnel_id":5,"public_url":"u"})",
         "duplicate field `tunnel_id`"},
        {"earlier wrong value beats a later duplicate of another field",
         R"({"type":"error","message":5,"req_id":"a","req_id":"b"})", "invalid type: integer `5`, expected a string"},
        {"earlier duplicate beats a later wrong value of another field",
         R"({"type":"error","req_id":"a","req_id":"b","message":5})", "duplicate field `req_id`"},
        {"the value of a duplicate is not examined", R"({"type":"ready","tunnel_id":"a","public_url":"u","tunnel_id":5})",
         "duplicate field `tunnel_id`"},
        {"string field holds an integer", R"({"type":"error","req_id":5,"message":"m"})",
         "invalid type: integer `5`, expected a string"},
        {"string field holds a map", R"({"type":"error","req_id":{},"message":"m"})", "invalid type: map, expected a string"},
        {"string field holds a sequence", R"({"type":"error","req_id":"r","message":[1]})",
         "invalid type: sequence, expected a string"},
        {"string field holds null", R"({"type":"error","req_id":null,"message":"m"})", "invalid type: unit value, expected a string"},
        {"string field holds a boolean", R"({"type":"error","req_id":false,"message":"m"})",
         "invalid type: boolean `false`, expected a string"},
        {"string field holds a float", R"({"type":"error","req_id":0.25,"message":"m"})",
         "invalid type: floating point `0.25`, expected a string"},
        {"status 65536", response_with_status("65536"), "invalid value: integer `65536`, expected u16"},
        {"status -1", response_with_status("-1"), "invalid value: integer `-1`, expected u16"},
        {"status largest u64", response_with_status("18446744073709551615"),
         "invalid value: integer `18446744073709551615`, expected u16"},
        {"status smallest i64", response_with_status("-9223372036854775808"),
         "invalid value: integer `-9223372036854775808`, expected u16"},
        {"status 200.0", response_with_status("200.0"), "invalid type: floating point `200.0`, expected u16"},
        {"status 2e2", response_with_status("2e2"), "invalid type: floating point `200.0`, expected u16"},
        {"status -0", response_with_status("-0"), "invalid type: floating point `-0.0`, expected u16"},
        {"status 1e20", response_with_status("1e20"), "invalid type: floating point `100000000000000000000.0`, expected u16"},
        {"status beyond u64", response_with_status("18446744073709551616"),
         "invalid type: floating point `18446744073709552000.0`, expected u16"},
        {"status 1.5e-7", response_with_status("1.5e-7"), "invalid type: floating point `0.00000015`, expected u16"},
        {"status string", response_with_status(R"("200")"), R"(invalid type: string "200", expected u16)"},
        {"status string with escapes", response_with_status(R"("a\"b\n\u0001\u00e9\u0301")"),
         "invalid type: string \"a\\\"b\\n\\u{1}\xc3\xa9\\u{301}\", expected u16"},
        {"status boolean", response_with_status("true"), "invalid type: boolean `true`, expected u16"},
        {"status null", response_with_status("null"), "invalid type: unit value, expected u16"},
        {"status map", response_with_status("{}"), "invalid type: map, expected u16"},
        {"headers array", response_with_headers(R"(["a","b"])"), "invalid type: sequence, expected a map"},
        {"headers string", response_with_headers(R"("a")"), R"(invalid type: string "a", expected a map)"},
        {"header value number", response_with_headers(R"({"a":"x","b":1,"c":null})"), "invalid type: integer `1`, expected a string"},
        {"header value object", response_with_headers(R"({"a":{"b":"c"}})"), "invalid type: map, expected a string"},
        {"header value array", response_with_headers(R"({"a":["b"]})"), "invalid type: sequence, expected a string"},
        {"header value null", response_with_headers(R"({"a":null})"), "invalid type: unit value, expected a string"},
        {"field faults come before trailing characters", R"({"type":"ready"} x)", "missing field `tunnel_id`"},
    });
}

TEST(DecodeFrame, ArrayForm) {
    // Lengths leave out the tag, so ["request","r1","GET"] has length 2. Elements are checked one
    // by one before the count is found short: ["response","r","200"] lacks two fields, yet the
    // complaint is about its status. Too many elements are told in different words from too few.
    // Only faults in the tag have a position here, by the same rule as in the object form: [5]
    // gives column 2, the number itself, and [{}] gives column 1, the byte before the brace.
    expect_refused({
        {"too few elements", R"(["request","r1","GET"])", "invalid length 2, expected struct variant Frame::Request with 5 elements"},
        {"no fields", R"(["ready"])", "invalid length 0, expected struct variant Frame::Ready with 2 elements"},
        {"too many elements", R"(["ready","t","u","x"])", "invalid length 3, expected 2 elements in sequence"},
        {"ping with an element", R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
        {"wrong element type", R"(["ready",5,"u"])", "invalid type: integer `5`, expected a string"},
        {"wrong type before too few", R"(["response","r","200"])", R"(invalid type: string "200", expected u16)"},
        {"headers element not a map", R"(["response","r",200,[],""])", "invalid type: sequence, expected a map"},
        {"empty array", "[]", "missing field `type` at line 1 column 2"},
        {"tag not a string", "[5]", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {"tag a map", "[{}]", "invalid type: map, expected variant identifier at line 1 column 1"},
        {"unknown tag", R"(["Ready","t","u"])", "unknown variant `Ready`, " + UNKNOWN_TAIL + " at line 1 column 8"},
    });
}

TEST(DecodeFrame, ReadingFaultsCarryTheirPosition) {
    // These are 15 bytes, so a second value right behind them is noticed at column 16, and an x
    // after one space at column 17.
    const std::string pong = R"({"type":"pong"})";
    // The ping rows show that a member the kind ignores must still be sound JSON. A bad literal is
    // reported where it starts (nul at column 20), but a number out of range at its last digit
    // (1e400 covers 20 to 24). Text that ends too early gives the column of the last byte read,
    // which is 0 for an empty text and also right after a line break.
    expect_refused({
        {"trailing character", pong + " x", "trailing characters at line 1 column 17"},
        {"trailing character on a later line", pong + "\n\n  x", "trailing characters at line 3 column 3"},
        {"second value", pong + pong, "trailing characters at line 1 column 16"},
        {"integer", "5", "invalid type: integer `5`, expected internally tagged enum Frame at line 1 column 1"},
        {"negative integer", " -15 ", "invalid type: integer `-15`, expected internally tagged enum Frame at line 1 column 4"},
        {"float", "2.5", "invalid type: floating point `2.5`, expected internally tagged enum Frame at line 1 column 3"},
        {"string", R"("x")", R"(invalid type: string "x", expected internally tagged enum Frame at line 1 column 3)"},
        {"null", "null", "invalid type: unit value, expected internally tagged enum Frame at line 1 column 4"},
        {"true", "true", "invalid type: boolean `true`, expected internally tagged enum Frame at line 1 column 4"},
        {"false", "\nfalse", "invalid type: boolean `false`, expected internally tagged enum Frame at line 2 column 5"},
        {"empty text", "", "incomplete JSON at line 1 column 0"},
        {"white space only", "  \n", "incomplete JSON at line 2 column 0"},
        {"unterminated object", R"({"type":"ping")", "incomplete JSON at line 1 column 14"},
        {"missing colon", R"({"type" "ping"})", "syntax error at line 1 column 9"},
        {"bad literal", R"({"type":"ping","x":nul})", "syntax error at line 1 column 20"},
        {"syntax error on a later line", "{\n\"type\":\n}", "syntax error at line 3 column 1"},
        {"number out of range", R"({"type":"ping","x":1e400})", "number out of range at line 1 column 24"},
        {"trailing comma", R"({"type":"ping",})", "syntax error at line 1 column 16"},
    });
}

// The outer object counts as the first level, so levels - 1 arrays go inside it. The count is
// unsigned and must be at least 1.
std::string nested(std::size_t levels) {
    return R"({"type":"ping","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

std::string objects(std::size_t levels) {
    std::string text = R"({"type":"ping","x":)";
    // The loop starts at 1 because the outer object is already open; each round adds one level and
    // five bytes. The closing braces then number exactly levels, the outer one included.
    for (std::size_t i = 1; i < levels; ++i) text += R"({"a":)";
    return text + "1" + std::string(levels, '}');
}

TEST(DecodeFrame, RecursionLimit) {
    // 127 levels are the most that is accepted: here the object and 126 arrays.
    EXPECT_EQ(decode_frame(nested(127)), (Frame{Frame::Ping{}}));
    EXPECT_EQ(decode_frame(objects(127)), (Frame{Frame::Ping{}}));
    // The 128th opening bracket sits at byte 19 + 126 of the text.
    expect_refused({
        {"128 levels", nested(128), "recursion limit exceeded at line 1 column 146"},
        {"many levels", nested(100000), "recursion limit exceeded at line 1 column 146"},
        {"128 levels of objects", objects(128), "recursion limit exceeded at line 1 column 650"},
        {"an array of one element is read as the tag", std::string(127, '[') + std::string(127, ']'),
         "invalid type: sequence, expected variant identifier at line 1 column 1"},
    });
}

TEST(DecodeFrame, RoundTripsEncodedFrames) {
    std::mt19937 rng(5);
    std::string bytes(5000, '\0');
    // The mask keeps the bytes below 0x80, so the message is valid UTF-8 and passes the decoder's
    // check, while control characters, quotes and backslashes can still turn up. The same bytes
    // travel twice below, as base64 in a request and as escaped text in an error.
    for (auto& c : bytes) c = static_cast<char>(rng() & 0x7f);
    const Frame frames[] = {
        {Frame::Ready{"demo-app", "https://203.0.113.10/demo-app"}},
        {Frame::Request{"r1", "PROPFIND", "/a?b=1&c=\"d\"", {{"X-Y", "1"}, {"a", "\t"}}, lumbro::proto::base64_encode(bytes)}},
        {Frame::Response{"r2", 65535, {}, ""}},
        {Frame::Error{"r3", "local request failed: error sending request for url (http://127.0.0.1:3000/)"}},
        {Frame::Error{"", bytes}},
        {Frame::Ping{}},
        {Frame::Pong{}},
    };
    // Equality covers the kind as well as the fields, so a frame that came back as another kind
    // would fail.
    for (const auto& f : frames) EXPECT_EQ(decode_frame(encode_frame(f)), f);
}

}  // namespace

// A text message that is not UTF-8 never reaches the decoder from a WebSocket, which refuses it
// first; the decoder checks only texts that come from elsewhere.
TEST(DecodeFrame, TextThatIsNotUtf8IsRefusedWhereNoWebSocketCheckedIt) {
    // The byte 0xe9 opens a sequence of three bytes in UTF-8, but a quote follows it. It is byte
    // 44 of the text, the column that the message below gives.
    const std::string text = "{\"type\":\"error\",\"req_id\":\"r\",\"message\":\"caf\xe9\"}";
    auto checked = decode_frame(text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "syntax error at line 1 column 44");
    // With this argument the decoder takes the caller's word that the text was checked, so the
    // same bytes are accepted and the stray one comes through unchanged. A caller whose text did
    // not come from a WebSocket has to leave the argument out.
    auto trusted = decode_frame(text, Utf8Checked::by_websocket);
    // The check must hold before the next line reads the frame; std::get there would throw if the
    // frame were of another kind.
    ASSERT_TRUE(trusted.has_value()) << trusted.error().report();
    EXPECT_EQ(std::get<Frame::Error>(trusted->kind).message, "caf\xe9");
}
