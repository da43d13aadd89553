// The pure pieces of the doctor's report: elapsed times, the masked token, the probe's URL.
#include <gtest/gtest.h>

#include "doctor/doctor.hpp"

namespace lumbro::doctor {
namespace {

using std::chrono::nanoseconds;

// The unit is the largest one that reaches a whole 1, and nothing is rounded: 999'999'999 stays
// "999.999999ms" instead of becoming "1s". The fraction loses its trailing zeros, so 45'210'300 ns
// is 45.210300 ms and prints as "45.2103ms".
TEST(FormatElapsed, UnitsAndExactFractions) {
    struct Case {
        const char* name;
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {"whole seconds", 2'000'000'000, "2s"},
        {"half second", 1'500'000'000, "1.5s"},
        {"one nanosecond over a second", 1'000'000'001, "1.000000001s"},
        {"ten seconds", 10'000'000'000, "10s"},
        {"long run", 125'250'000'000, "125.25s"},
        {"milliseconds with six digits", 152'837'601, "152.837601ms"},
        {"milliseconds, trailing zeros cut", 45'210'300, "45.2103ms"},
        {"one millisecond", 1'000'000, "1ms"},
        {"just under a second", 999'999'999, "999.999999ms"},
        {"microseconds", 12'500, "12.5\u00b5s"},
        {"one microsecond", 1'000, "1\u00b5s"},
        {"microseconds, three digits", 1'001, "1.001\u00b5s"},
        {"just under a millisecond", 999'999, "999.999\u00b5s"},
        {"nanoseconds", 987, "987ns"},
        {"zero", 0, "0ns"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_elapsed(nanoseconds(c.nanos)), c.text) << c.name;
}

// Six bytes of head and four of tail make ten, so a 10-byte token would be shown in full and is
// masked as "****". From 11 bytes on at least one byte stays hidden. A cut inside a UTF-8
// character moves so that less is shown: four "€" are 12 bytes, the head keeps two of them, and
// the tail, starting at the third one's last byte, keeps only the fourth.
TEST(MaskToken, ShowsSixAndFourBytesOfLongTokens) {
    struct Case {
        const char* name;
        std::string token;
        std::string shown;
    } cases[] = {
        {"16 bytes", "lmb_abcdefgh1234", "lmb_ab...1234"},
        {"11 bytes, the shortest shown", "lmb_abcdefg", "lmb_ab...defg"},
        {"10 bytes", "lmb_abcdef", "****"},
        {"empty", "", "****"},
        // "é" is two bytes: the 6th byte would cut it, so the head stops before it.
        {"head cut inside a character", "lmb_a\u00e9bcdefgh", "lmb_a...efgh"},
        // "€" is three bytes; the last four bytes start inside it, so the tail shows two.
        {"tail cut inside a character", "lmb_abcdefgh\u20acyz", "lmb_ab...yz"},
        {"characters ending at both cuts", "lmb_ab\u00e9\u00e9\u00e9xy\u00e9z", "lmb_ab...y\u00e9z"},
        {"only multi-byte characters", "\u20ac\u20ac\u20ac\u20ac", "\u20ac\u20ac...\u20ac"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_token(c.token), c.shown) << c.name;
}

TEST(ProbeWebsocketUrl, PlainTextReplacement) {
    struct Case {
        const char* server;
        const char* url;
    } cases[] = {
        {"https://relay.lumbro.dev", "wss://relay.lumbro.dev/api/tunnel?name=doctor-probe"},
        {"http://203.0.113.10:8080", "ws://203.0.113.10:8080/api/tunnel?name=doctor-probe"},
        {"https://203.0.113.10/", "wss://203.0.113.10//api/tunnel?name=doctor-probe"},
        {"https://r.example/base", "wss://r.example/base/api/tunnel?name=doctor-probe"},
        {"ftp://r.example", "ftp://r.example/api/tunnel?name=doctor-probe"},
        {"https://r.example/?next=http://x", "wss://r.example/?next=ws://x/api/tunnel?name=doctor-probe"},
        {"HTTPS://r.example", "HTTPS://r.example/api/tunnel?name=doctor-probe"},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_websocket_url(c.server), c.url) << c.server;
}

}  // namespace
}  // namespace lumbro::doctor
