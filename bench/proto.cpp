// Frame codec and base64 speed, side by side with OpenSSL's base64 and Boost.JSON's parser on the
// same bytes. A summary of the ratios is printed after the runs.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <random>
#include <string>

#include "proto/base64.hpp"
#include "proto/frame.hpp"

namespace {

using namespace lumbro::proto;

// Body sizes in raw bytes: 1 KiB, 1 MiB and 16 MiB. The registration loop and the summary loop in
// main both walk this list, so a size added here gets its runs and its summary row together.
constexpr std::int64_t SIZES[] = {1 << 10, 1 << 20, 16 << 20};

// Returns n pseudo-random bytes, made on the first call for that size and cached. Seeding with n
// makes the bytes repeat from run to run. Callers may hold the reference while other sizes are
// added, because std::map never moves its elements.
const std::string& body(std::size_t n) {
    static std::map<std::size_t, std::string> bodies;
    auto& b = bodies[n];
    // A new entry is an empty string, so its size differs from n and it gets filled; for n = 0
    // there is nothing to fill.
    if (b.size() != n) {
        std::mt19937_64 rng(n);
        b.resize(n);
        for (auto& c : b) c = static_cast<char>(rng());
    }
    return b;
}

const std::string& encoded(std::size_t n) {
    static std::map<std::size_t, std::string> texts;
    auto& t = texts[n];
    // Zero is left out because its encoding is empty as well, and an empty string is what marks an
    // entry as not yet made.
    if (t.empty() && n != 0) t = base64_encode(body(n));
    return t;
}

const Headers& headers() {
    static const Headers h{{"accept", "*/*"},
                           {"content-type", "application/octet-stream"},
                           {"user-agent", "curl/8.5.0"},
                           {"x-forwarded-for", "203.0.113.7"}};
    return h;
}

const std::string& request_text(std::size_t n) {
    static std::map<std::size_t, std::string> texts;
    auto& t = texts[n];
    // The frame carries the base64 text as its body, so the text is longer than n: 1024 raw bytes
    // already take 1368 base64 characters before the id, path and headers are added.
    if (t.empty()) t = encode_frame({Frame::Request{"r-1234", "POST", "/upload?x=1", headers(), encoded(n)}});
    return t;
}

void set_bytes(benchmark::State& state) {
    // Counts raw body bytes for encoders and decoders alike, not the longer base64 or frame text,
    // so the throughput columns share one unit.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void base64_encode_ours(benchmark::State& state) {
    const auto& in = body(state.range(0));
    // Allocated before the loop, so the timing covers the conversion alone.
    std::string out(base64_encoded_size(in.size()), '\0');
    for (auto _ : state) {
        base64_encode_to(in, out.data());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume the output is read, so the writes cannot be dropped as dead
        // stores.
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void base64_encode_openssl(benchmark::State& state) {
    const auto& in = body(state.range(0));
    // EVP_EncodeBlock ends its output with a NUL, hence one byte more: 1024 bytes give 1368
    // characters plus the terminator.
    std::string out(base64_encoded_size(in.size()) + 1, '\0');
    for (auto _ : state) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void base64_decode_ours(benchmark::State& state) {
    const auto& in = encoded(state.range(0));
    std::string out(base64_decoded_capacity(in.size()), '\0');
    for (auto _ : state) {
        auto n = base64_decode_to(in, out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

void base64_decode_openssl(benchmark::State& state) {
    const auto& in = encoded(state.range(0));
    // EVP_DecodeBlock writes three bytes for each four characters and does not take off the
    // padding: 1368 characters give 1026 bytes for a 1024-byte body. The extra room covers those
    // bytes.
    std::string out(base64_decoded_capacity(in.size()) + 3, '\0');
    for (auto _ : state) {
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}

// The allocating forms, for comparison with the frame encoders below (which allocate too).
void base64_encode_string(benchmark::State& state) {
    const auto& in = body(state.range(0));
    // The result string is created and freed inside the loop, so allocation is part of the time.
    // This is the base that both encode ratios in the summary are divided by.
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(in));
    set_bytes(state);
}

void base64_decode_string(benchmark::State& state) {
    const auto& in = encoded(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(base64_decode(in));
    set_bytes(state);
}

// A response frame whose body is already base64.
void encode_frame_response(benchmark::State& state) {
    // Built before the loop, so the time covers turning it into text and not filling in its
    // fields.
    const Frame frame{Frame::Response{"r-1234", 200, headers(), encoded(state.range(0))}};
    for (auto _ : state) benchmark::DoNotOptimize(encode_frame(frame));
    set_bytes(state);
}

// A response frame straight from the raw body.
void encode_response_raw(benchmark::State& state) {
    const auto& in = body(state.range(0));
    // Base64 encoding happens inside the timed call here, unlike in encode_frame_response.
    for (auto _ : state) benchmark::DoNotOptimize(encode_response("r-1234", 200, headers(), in));
    set_bytes(state);
}

void decode_frame_request(benchmark::State& state) {
    const auto& text = request_text(state.range(0));
    for (auto _ : state) {
        auto frame = decode_frame(text);
        // Marks the run as failed, which keeps its time out of the recorder's medians.
        if (!frame) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(frame);
    }
    set_bytes(state);
}

void boost_json_parse_request(benchmark::State& state) {
    const auto& text = request_text(state.range(0));
    // Parses the same text that decode_frame_request gets, so the two times can be divided
    // directly.
    for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
    set_bytes(state);
}

// Keeps the median CPU time per iteration of every benchmark for the summary. CPU time rather
// than wall time: the machine may be shared, and each benchmark runs on one thread.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Keyed by function name and argument, such as "base64_encode_ours/1024". The lookup in main
    // builds the same key, so the two must change together.
    std::map<std::string, double> times;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                times[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string size_name(std::int64_t n) {
    // Shifts drop any remainder, so the labels are exact for whole units: 1 << 20 gives "1 MiB"
    // and 1 << 10 gives "1 KiB".
    return n >= (1 << 20) ? std::to_string(n >> 20) + " MiB" : std::to_string(n >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
    // Fixed allocator thresholds: the many-megabyte buffers then come from a heap that stays
    // mapped between iterations, as in a long-running process, instead of each iteration paying
    // for fresh pages whenever glibc's adaptive mmap threshold happens to send it to mmap.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // The names are also the keys of the summary: a name changed here but not in the printf
    // arguments below would show as 0.00.
    const std::pair<const char*, void (*)(benchmark::State&)> benches[] = {
        {"base64_encode_ours", base64_encode_ours},       {"base64_encode_openssl", base64_encode_openssl},
        {"base64_decode_ours", base64_decode_ours},       {"base64_decode_openssl", base64_decode_openssl},
        {"base64_encode_string", base64_encode_string},   {"base64_decode_string", base64_decode_string},
        {"encode_frame_response", encode_frame_response}, {"encode_response_raw", encode_response_raw},
        {"decode_frame_request", decode_frame_request},   {"boost_json_parse_request", boost_json_parse_request},
    };
    // Ten functions at three sizes make 30 cases. Seven repetitions give a true middle value for
    // the median, which the recorder picks up.
    for (const auto& [name, fn] : benches)
        for (auto n : SIZES)
            benchmark::RegisterBenchmark(name, fn)
                ->Arg(n)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.05)
                ->Repetitions(7)
                ->DisplayAggregatesOnly(true);

    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();

    auto& t = recorder.times;
    // A case left out by a command-line filter has no entry and yields 0, which ratio then turns
    // into 0.00 instead of dividing by zero.
    auto time = [&](const char* name, std::int64_t n) {
        auto it = t.find(std::string(name) + "/" + std::to_string(n));
        return it == t.end() ? 0.0 : it->second;
    };
    auto ratio = [](double a, double b) { return (a > 0 && b > 0) ? a / b : 0.0; };
    std::printf("\nSummary (ratios of median CPU time per iteration, same run)\n");
    std::printf("%-8s %12s %12s %14s %16s %16s\n", "body", "enc vs ossl", "dec vs ossl", "decode_frame", "encode_frame",
                "encode_response");
    std::printf("%-8s %12s %12s %14s %16s %16s\n", "", "(>= 3x)", "(>= 3x)", "vs boost (>=1)", "/ base64 (<=1.3)",
                "/ base64 (<=1.3)");
    for (auto n : SIZES) {
        // The first three ratios put the other library on top, so higher is better: 300 us against
        // 100 us prints 3.00x. The last two put the frame encoder over plain base64, so lower is
        // better: 130 us against 100 us prints 1.30.
        std::printf("%-8s %11.2fx %11.2fx %13.2fx %16.2f %16.2f\n", size_name(n).c_str(),
                    ratio(time("base64_encode_openssl", n), time("base64_encode_ours", n)),
                    ratio(time("base64_decode_openssl", n), time("base64_decode_ours", n)),
                    ratio(time("boost_json_parse_request", n), time("decode_frame_request", n)),
                    ratio(time("encode_frame_response", n), time("base64_encode_string", n)),
                    ratio(time("encode_response_raw", n), time("base64_encode_string", n)));
    }
    return 0;
}
