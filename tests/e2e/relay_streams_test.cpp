// Streams end to end: the real relay and the real `lumbro http`, which agree on carrying HTTP as
// streams, in front of a local app that streams (server-sent events, a WebSocket, bodies far
// larger than one message may be). The visitors are curl and a Beast WebSocket client.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "support/process.hpp"
#include "support/program.hpp"

#ifdef LUMBRO_RELAY_BIN

#include "relay_e2e.hpp"

namespace lumbro {
namespace {

using namespace relay_e2e;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The bytes of every body the tests send or fetch: a pseudo-random pattern whose period is no
// multiple of any chunk size, so a lost, repeated or misplaced chunk changes the digest.
class Pattern {
public:
    static constexpr std::size_t PERIOD = 1'000'003;
    Pattern() : bytes_(PERIOD + CHUNK) {
        std::uint32_t x = 2463534242u;
        for (auto& b : bytes_) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<char>(x);
        }
        // The tail repeats the head, so any window of CHUNK bytes is one contiguous view.
        std::copy_n(bytes_.begin(), CHUNK, bytes_.begin() + PERIOD);
    }
    static constexpr std::size_t CHUNK = 65536;
    // Up to CHUNK bytes of the body at `offset`.
    std::string_view at(std::uint64_t offset, std::size_t size) const {
        return {bytes_.data() + offset % PERIOD, std::min(size, CHUNK)};
    }
    // The sha256 of the body's first `size` bytes, in hex.
    std::string digest(std::uint64_t size) const {
        Sha256 sha;
        for (std::uint64_t done = 0; done < size;) {
            auto piece = at(done, static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - done)));
            sha.update(piece);
            done += piece.size();
        }
        return sha.hex();
    }

    class Sha256 {
    public:
        Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
        ~Sha256() { EVP_MD_CTX_free(ctx_); }
        Sha256(const Sha256&) = delete;
        Sha256& operator=(const Sha256&) = delete;
        void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
        std::string hex() {
            unsigned char digest[32];
            unsigned int n = 0;
            EVP_DigestFinal_ex(ctx_, digest, &n);
            std::string out;
            for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
            return out;
        }

    private:
        EVP_MD_CTX* ctx_;
    };

private:
    std::vector<char> bytes_;
};

const Pattern& pattern() {
    static const Pattern p;
    return p;
}

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr int EVENTS = 5;
constexpr auto EVENT_SPACING = 400ms;

// The local app: a thread per connection, plain blocking sockets.
//   /events       server-sent events, EVENTS of them EVENT_SPACING apart, chunked
//   /ws           a WebSocket that echoes every message; "close-me" makes it close first
//   /bytes/N      N bytes of the pattern with their length
//   /upload       reads the body, answers "<sha256> <bytes>"
//   /cookies      two Set-Cookie and two Link fields
//   anything else "small"
class LocalApp {
public:
    LocalApp() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~LocalApp() {
        stopping_ = true;
        boost::system::error_code ec;
        // A blocking accept does not return when the acceptor is closed under it: a connection
        // wakes it.
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ec);
        accepting_.join();
        acceptor_.close(ec);
        // Connections still served are ended through copies of their descriptors: a connection's
        // socket belongs to its thread alone, which may be closing it right now.
        {
            std::lock_guard lock(mutex_);
            for (int fd : descriptors_)
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::vector<Clock::time_point> events_sent() {
        std::lock_guard lock(mutex_);
        return events_sent_;
    }
    // Bytes of /bytes answers written so far, and when a write of one last failed.
    std::atomic<std::uint64_t> bytes_written{0};
    std::optional<Clock::time_point> download_broken_at() {
        std::lock_guard lock(mutex_);
        return broken_at_;
    }

private:
    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            if (ec || stopping_) return;
            std::lock_guard lock(mutex_);
            descriptors_.push_back(::dup(socket->native_handle()));
            threads_.emplace_back([this, socket = std::move(socket), slot = descriptors_.size() - 1] {
                serve(*socket);
                // Given back first, so that the socket's own close ends the connection.
                std::lock_guard lock(mutex_);
                ::close(std::exchange(descriptors_[slot], -1));
            });
        }
    }

    void serve(tcp::socket& socket) {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        for (;;) {
            http::request_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            http::read_header(socket, buffer, parser, ec);
            if (ec) return;
            std::string target(parser.get().target());
            if (websocket::is_upgrade(parser.get())) return echo(socket, buffer, parser.release());
            if (target == "/upload") {
                auto [digest, size] = read_body(socket, buffer, parser, ec);
                if (ec) return;
                if (!reply(socket, "200 OK", {}, fmt::format("{} {}", digest, size))) return;
                continue;
            }
            read_body(socket, buffer, parser, ec);
            if (ec) return;
            if (target == "/events") {
                if (!events(socket)) return;
            } else if (target.starts_with("/bytes/")) {
                if (!download(socket, std::stoull(target.substr(7)))) return;
            } else if (target == "/cookies") {
                if (!reply(socket, "200 OK",
                           {{"Set-Cookie", "session=abc; Path=/"},
                            {"Set-Cookie", "csrf=xyz; Path=/"},
                            {"Link", "</a.css>; rel=preload"},
                            {"Link", "</b.js>; rel=preload"}},
                           "cookies"))
                    return;
            } else if (!reply(socket, "200 OK", {}, "small")) {
                return;
            }
        }
    }

    // The body's digest and length (bodies of any length, read in pieces).
    std::pair<std::string, std::uint64_t> read_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                                    http::request_parser<http::buffer_body>& parser,
                                                    boost::system::error_code& ec) {
        Pattern::Sha256 sha;
        std::uint64_t size = 0;
        std::vector<char> piece(64 * 1024);
        while (!parser.is_done()) {
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            http::read(socket, buffer, parser, ec);
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return {};
            auto n = piece.size() - parser.get().body().size;
            sha.update({piece.data(), n});
            size += n;
        }
        return {sha.hex(), size};
    }

    static bool reply(tcp::socket& socket, std::string_view status,
                      std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
        std::string head = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n", status, body.size());
        for (const auto& [name, value] : headers) head += fmt::format("{}: {}\r\n", name, value);
        head += "\r\n";
        boost::system::error_code ec;
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
        asio::write(socket, parts, ec);
        return !ec;
    }

    bool events(tcp::socket& socket) {
        boost::system::error_code ec;
        asio::write(socket,
                    asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                                  "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")),
                    ec);
        for (int i = 0; i < EVENTS && !ec; ++i) {
            if (i > 0) std::this_thread::sleep_for(EVENT_SPACING);
            auto event = fmt::format("data: event {}\n\n", i);
            {
                std::lock_guard lock(mutex_);
                events_sent_.push_back(Clock::now());
            }
            asio::write(socket, asio::buffer(fmt::format("{:x}\r\n{}\r\n", event.size(), event)), ec);
        }
        if (!ec) asio::write(socket, asio::buffer(std::string_view("0\r\n\r\n")), ec);
        return !ec;
    }

    bool download(tcp::socket& socket, std::uint64_t size) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size)), ec);
        for (std::uint64_t done = 0; done < size && !ec;) {
            auto piece = pattern().at(done, static_cast<std::size_t>(std::min<std::uint64_t>(Pattern::CHUNK, size - done)));
            asio::write(socket, asio::buffer(piece), ec);
            done += piece.size();
            bytes_written += piece.size();
        }
        if (ec) {
            std::lock_guard lock(mutex_);
            broken_at_ = Clock::now();
        }
        return !ec;
    }

    static void echo(tcp::socket& socket, beast::flat_buffer& buffer, http::request<http::buffer_body> request) {
        websocket::stream<tcp::socket&> ws(socket);
        ws.read_message_max(64 * MiB);
        boost::system::error_code ec;
        // A WebSocket client waits for the 101 before it sends: nothing of it is in `buffer`.
        (void)buffer;
        ws.accept(request, ec);
        if (ec) return;
        for (;;) {
            beast::flat_buffer message;
            ws.read(message, ec);
            if (ec) return;
            auto text = beast::buffers_to_string(message.data());
            if (text == "close-me") {
                ws.close(websocket::close_reason(websocket::close_code::going_away, "app closes"), ec);
                // Read until the visitor's close answers ours.
                while (!ec) ws.read(message, ec);
                return;
            }
            ws.binary(!ws.got_text());
            ws.write(message.data(), ec);
            if (ec) return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread accepting_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> descriptors_;
    std::vector<std::thread> threads_;
    std::vector<Clock::time_point> events_sent_;
    std::optional<Clock::time_point> broken_at_;
};

// The peak resident memory of a process, in MiB, from /proc.
// (Unused in sanitizer builds, which leave out the test that measures memory.)
[[maybe_unused]] double peak_rss_mib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

class StreamsE2E : public RelayE2E {
protected:
    void SetUp() override {
        // Room for the large upload; the limit itself is the relay tests' business.
        relay = start_relay(0, {"--max-body", "300MiB"});
        login(TOKEN);
        client = start_client(app.port(), "app");
        ASSERT_TRUE(client->wait_for_output("Forwarding " + relay_url + "/app  ->  ")) << client->out();
        // Requests that come before the relay has read the client's acceptance go as frames.
        ASSERT_TRUE(relay->wait_for_output("tunnel app speaks streams version 2")) << relay->out();
        base = relay_url + "/app";
    }

    // The shell's output of curl piped into sha256sum: "<digest> <http code>".
    std::pair<std::string, std::string> digest_of_download(const std::string& url) {
        RunOptions o;
        o.args = {"-c", "set -o pipefail; curl -sS --max-time 600 -w '%{http_code}' -o >(sha256sum >\"$0\") \"$1\"",
                  digests.file("download"), url};
        o.timeout = 600s;
        auto r = test::run("/bin/bash", o);
        // The process substitution may finish a moment after curl.
        for (int i = 0; i < 100 && test::read_file(digests.file("download")).size() < 64; ++i)
            std::this_thread::sleep_for(50ms);
        auto digest = test::read_file(digests.file("download")).substr(0, 64);
        return {digest, r.out + r.err};
    }

    // curl fetching 1 GiB at `rate` (curl's --limit-rate), once the app has written `bytes` of
    // it; nothing when it did not get that far.
    std::unique_ptr<Child> start_download(const std::string& rate, std::uint64_t bytes) {
        RunOptions o;
        o.args = {"-sS", "--max-time", "600", "--limit-rate", rate, "-o", "/dev/null",
                  base + "/bytes/" + std::to_string(1024 * MiB)};
        auto download = std::make_unique<Child>("/usr/bin/curl", o);
        auto until = Clock::now() + 20s;
        while (app.bytes_written < bytes && Clock::now() < until) std::this_thread::sleep_for(10ms);
        if (app.bytes_written < bytes) return nullptr;
        return download;
    }

    LocalApp app;
    std::unique_ptr<Child> relay;
    std::unique_ptr<Child> client;
    std::string base;
    test::TempDir digests;
};

TEST_F(StreamsE2E, ServerSentEventsArriveAsTheyAreSent) {
    asio::io_context io;
    tcp::socket visitor(io);
    visitor.connect({asio::ip::make_address("127.0.0.1"), relay_port});
    asio::write(visitor, asio::buffer(fmt::format("GET /app/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", relay_port)));
    std::vector<Clock::time_point> arrived;
    std::string seen;
    char piece[4096];
    while (arrived.size() < EVENTS) {
        boost::system::error_code ec;
        auto n = visitor.read_some(asio::buffer(piece), ec);
        ASSERT_FALSE(ec) << ec.message() << "\n" << seen;
        seen.append(piece, n);
        while (occurrences(seen, "data: event ") > arrived.size()) arrived.push_back(Clock::now());
    }
    auto sent = app.events_sent();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(EVENTS));
    EXPECT_NE(ascii_lowercase(seen).find("content-type: text/event-stream"), std::string::npos) << seen;
    for (int i = 0; i < EVENTS; ++i) {
        auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(arrived[i] - sent[i]);
        std::printf("event %d reached the visitor %lld ms after it was sent\n", i, static_cast<long long>(delay.count()));
        // Each event is seen before the app has sent the next one.
        if (i + 1 < EVENTS) {
            EXPECT_TRUE(arrived[i] < sent[i + 1]) << "event " << i << " waited for the next";
        }
    }
}

TEST_F(StreamsE2E, RepeatedFieldsArriveIntact) {
    auto r = curl(base + "/cookies", {"-D", "-"});
    EXPECT_EQ(r.http, 200u);
    for (auto field : {"set-cookie: session=abc; Path=/app", "set-cookie: csrf=xyz; Path=/app",
                       "link: </a.css>; rel=preload", "link: </b.js>; rel=preload"})
        EXPECT_NE(ascii_lowercase(r.body).find(ascii_lowercase(field)), std::string::npos) << field << "\n" << r.body;
}

TEST_F(StreamsE2E, WebSocketEchoesBothWaysAndClosesFromEitherSide) {
    asio::io_context io;
    auto open = [&] {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
        ws->next_layer().connect({asio::ip::make_address("127.0.0.1"), relay_port});
        ws->read_message_max(64 * MiB);
        ws->handshake(fmt::format("127.0.0.1:{}", relay_port), "/app/ws");
        return ws;
    };

    auto ws = open();
    std::string big(pattern().at(0, Pattern::CHUNK));
    while (big.size() < MiB) big += pattern().at(big.size(), Pattern::CHUNK);
    ws->binary(true);
    ws->write(asio::buffer(big));
    beast::flat_buffer echoed;
    ws->read(echoed);
    EXPECT_TRUE(beast::buffers_to_string(echoed.data()) == big) << "the 1 MiB message came back changed";
    ws->text(true);
    ws->write(asio::buffer(std::string("hello")));
    echoed.clear();
    ws->read(echoed);
    EXPECT_EQ(beast::buffers_to_string(echoed.data()), "hello");
    // The visitor closes.
    ws->close(websocket::close_code::normal);

    // The app closes.
    auto second = open();
    second->text(true);
    second->write(asio::buffer(std::string("close-me")));
    boost::system::error_code ec;
    echoed.clear();
    second->read(echoed, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(second->reason().code, websocket::close_code::going_away);
    EXPECT_EQ(std::string(second->reason().reason.data(), second->reason().reason.size()), "app closes");

    // The tunnel goes on serving plain requests.
    EXPECT_EQ(curl(base + "/after").body, "small");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// (A sanitizer's own memory would hide the programs'; the sanitizer runs check the same paths
// with smaller bodies below.)
TEST_F(StreamsE2E, GigabyteDownloadAndLargeUploadKeepMemoryFlat) {
    constexpr std::uint64_t DOWNLOAD = 1024 * MiB;
    constexpr std::uint64_t UPLOAD = 256 * MiB;
    auto [digest, curl_out] = digest_of_download(base + "/bytes/" + std::to_string(DOWNLOAD));
    EXPECT_EQ(curl_out, "200");
    EXPECT_EQ(digest, pattern().digest(DOWNLOAD));

    {
        std::ofstream file(digests.file("upload"), std::ios::binary);
        for (std::uint64_t done = 0; done < UPLOAD; done += Pattern::CHUNK) {
            auto piece = pattern().at(done, Pattern::CHUNK);
            file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    auto up = curl(base + "/upload", {"--max-time", "600", "-T", digests.file("upload"), "-X", "POST"});
    EXPECT_EQ(up.http, 200u);
    EXPECT_EQ(up.body, fmt::format("{} {}", pattern().digest(UPLOAD), UPLOAD));

    auto relay_mib = peak_rss_mib(relay->pid());
    std::printf("peak resident memory after 1 GiB down and 256 MiB up: relay %.1f MiB\n", relay_mib);
    EXPECT_LT(relay_mib, 64.0);
    // Under Wine the child is Wine's loader, whose memory says little about the program's.
    if (!test::lumbro_program().windows) {
        auto client_mib = peak_rss_mib(client->pid());
        std::printf("peak resident memory of the client: %.1f MiB\n", client_mib);
        EXPECT_LT(client_mib, 64.0);
    }
}
#endif

TEST_F(StreamsE2E, LargerThanOneMessageAndIntact) {
    // Over the 64 MiB a base frame may hold.
    constexpr std::uint64_t SIZE = 80 * MiB;
    auto [digest, curl_out] = digest_of_download(base + "/bytes/" + std::to_string(SIZE));
    EXPECT_EQ(curl_out, "200");
    EXPECT_EQ(digest, pattern().digest(SIZE));
}

TEST_F(StreamsE2E, SmallRequestIsServedDuringALargeDownload) {
    auto download = start_download("50M", 8 * MiB);
    ASSERT_TRUE(download) << "the download did not start";

    auto start = Clock::now();
    auto small = curl(base + "/small");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(small.body, "small");
    auto written = app.bytes_written.load();
    std::printf("a small request took %lld ms with %llu MiB of the download written\n",
                static_cast<long long>(took.count()), static_cast<unsigned long long>(written / MiB));
    // It did not wait for the download to end.
    EXPECT_LT(written, 1024 * MiB);
    download->stop();
}

TEST_F(StreamsE2E, VisitorAbortingADownloadFreesTheLocalConnection) {
    auto download = start_download("20M", 4 * MiB);
    ASSERT_TRUE(download) << "the download did not start";
    download->stop(9);
    auto stopped = Clock::now();
    auto until = stopped + 10s;
    while (!app.download_broken_at() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    auto broken = app.download_broken_at();
    ASSERT_TRUE(broken) << "the local connection stayed open after the visitor left";
    std::printf("the local connection was dropped %lld ms after the visitor left\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*broken - stopped).count()));
    EXPECT_LT(*broken - stopped, 2s);
    EXPECT_EQ(curl(base + "/after").body, "small");
}

// The relay's --no-streams leaves the tunnel on the base frames: the same app still answers, and
// an answer of more than one message can be is refused as before.
TEST_F(RelayE2E, WithoutStreamsTheBaseFramesServe) {
    LocalApp app;
    auto relay = start_relay(0, {"--no-streams"});
    login(TOKEN);
    auto client = start_client(app.port(), "app");
    ASSERT_TRUE(client->wait_for_output("Forwarding ")) << client->out();
    EXPECT_EQ(curl(relay_url + "/app/small").body, "small");
    EXPECT_EQ(curl(relay_url + "/app/bytes/" + std::to_string(80 * MiB), {"-o", "/dev/null"}).http, 502u);
}

}  // namespace
}  // namespace lumbro

#endif
