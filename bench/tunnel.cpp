// Requests through the real client: a relay stand-in (a WebSocket server on loopback) sends
// `request` frames to a running `lumbro http`, which replays them against a local HTTP server on
// loopback and sends `response` frames back. For 1 and 32 requests in flight and bodies of
// 1 KiB and 1 MiB it prints requests per second, p50/p99 latency through the tunnel and for the
// same requests sent straight to the local server with the same concurrency, the latency the
// tunnel adds, and the client's CPU time per request. Every body that comes back is compared with
// the one served.
//
// A plain main() printing one table reads better here than Google Benchmark's runs: all cases
// share one long-running client, and each row compares two measurements.
//
//   BENCH_SECONDS=2 build-bench/bench/bench_tunnel     (seconds per measurement, default 2)

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include "base/error.hpp"
#include "proto/base64.hpp"
#include "proto/frame.hpp"

// Declared by hand because POSIX leaves this declaration to the program; ClientProcess::start
// copies the child's environment from it.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using lumbro::fail;
using lumbro::Result;
using lumbro::proto::Frame;

// Makes asynchronous calls return the error code in a tuple instead of throwing, so the coroutines
// can turn it into a Result with its own message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Passed to `lumbro login` and then expected back as the bearer token of the tunnel upgrade.
constexpr const char* TOKEN = "lmb_x";
// Used for --name, for the expected upgrade target and for the ready frame. It goes into the
// target without escaping, so it must consist of characters that need none in a query.
constexpr const char* NAME = "bench";
// No answer for this long counts as a stall and fails the run.
constexpr auto STALL_LIMIT = 15s;

// A body the local server serves, with its base64 as the client must send it back.
struct Body {
    std::string label;
    // Compared with the whole request target, so it carries the leading slash and no query.
    std::string path;
    std::string bytes;
    std::string b64;
};

Body make_body(std::string label, std::string path, std::size_t size) {
    Body body{std::move(label), std::move(path), std::string(size, '\0'), {}};
    // Seeded with the size, so a body is the same on each run of the program.
    std::mt19937_64 rng(size);
    for (auto& c : body.bytes) c = static_cast<char>(rng());
    body.b64 = lumbro::proto::base64_encode(body.bytes);
    return body;
}

// Reads the length of one measurement from BENCH_SECONDS. Unset or empty means 2 seconds; a bad
// value ends the program with status 2, before main has created its temporary directory.
double seconds_setting() {
    const char* text = std::getenv("BENCH_SECONDS");
    if (!text || !*text) return 2.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    // Refuses text without a number, trailing characters as in "2s", zero, negatives and values
    // over 600. Writing !(value > 0) instead of value <= 0 also catches NaN.
    if (end == text || *end || !(value > 0) || value > 600) {
        std::fprintf(stderr, "bench_tunnel: BENCH_SECONDS must be a number of seconds, got \"%s\"\n", text);
        std::exit(2);
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// The local server: keep-alive HTTP/1.1, GET of the bodies by path.

asio::awaitable<void> serve_local(tcp::socket socket, const std::vector<Body>& bodies) {
    // Handles one connection until the peer closes it, an operation fails or a request asks not to
    // be kept alive. The bodies are used by reference and must outlive the coroutine.
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.reserve(16 << 10);
    for (;;) {
        http::request<http::string_body> request;
        auto [ec, n] = co_await http::async_read(stream, buffer, request, use_tuple);
        if (ec) break;
        const Body* found = nullptr;
        for (const auto& b : bodies)
            if (request.target() == b.path) found = &b;
        // A span body points into the stored bytes, so a 1 MiB answer is sent without copying it
        // into the response first.
        http::response<http::span_body<const char>> response{found ? http::status::ok : http::status::not_found,
                                                             request.version()};
        response.set(http::field::content_type, "application/octet-stream");
        if (found) response.body() = {found->bytes.data(), found->bytes.size()};
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, which tells a keep-alive client where the answer
        // ends. An unknown path gets a length of 0.
        response.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, response, use_tuple);
        if (wec || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    // Closes the sending side so the peer sees the end of the stream; an error here no longer
    // matters because the connection is finished.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts until the acceptor reports an error and gives each connection its own coroutine, so 32
// connections are served side by side on one thread.
asio::awaitable<void> accept_local(tcp::acceptor& acceptor, const std::vector<Body>& bodies) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) co_return;
        // Turns off Nagle's algorithm, whose waiting for acknowledgements could otherwise show up
        // in the latencies.
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(acceptor.get_executor(), serve_local(std::move(socket), bodies), asio::detached);
    }
}

// ---------------------------------------------------------------------------------------------
// The client as a child process.

class ClientProcess {
public:
    ClientProcess() = default;
    // The object owns the child: a copy would signal and reap the same pid a second time.
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;
    ~ClientProcess() { stop(); }

    // Starts `lumbro args...` with HOME=home, input from /dev/null and output to log_path.
    Result<> start(const std::string& home, const std::vector<std::string>& args, const std::string& log_path) {
        // Call this only while no child is held, since a second start would overwrite the pid of
        // the first and leave it running.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv = *e;
            auto name = kv.substr(0, kv.find('='));
            // HOME and NO_COLOR are set anew below, so the inherited ones must go to avoid
            // duplicates. The proxy variables are dropped to keep loopback traffic from being sent
            // to a proxy, and the others so that the caller's own settings do not reach the child.
            static const std::string_view removed[] = {"HOME", "NO_COLOR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                       "LUMBRO_LOG", "http_proxy", "HTTP_PROXY", "https_proxy",
                                                       "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
            if (std::find(std::begin(removed), std::end(removed), name) == std::end(removed))
                env.emplace_back(kv);
        }
        env.push_back("HOME=" + home);
        env.push_back("NO_COLOR=1");

        std::vector<std::string> argv_text{LUMBRO_BIN};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // These arrays hold pointers into the strings of argv_text and env, so neither vector may
        // change from here until posix_spawn has returned.
        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        // Both arrays must end with a null pointer, which is how the new program finds their end.
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Opened for appending because the login and the long-running client write to the same
        // log.
        posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // The actions run in the order they were added, so descriptor 1 is already the log when it
        // is duplicated onto standard error.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Reports failure through its return value and not through errno, so rc is what goes into
        // the message.
        int rc = posix_spawn(&pid_, LUMBRO_BIN, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            // The pid is unspecified after a failed spawn; -1 keeps stop() from signalling some
            // other process.
            pid_ = -1;
            return fail("starting {}: {}", LUMBRO_BIN, lumbro::os_error_text(rc));
        }
        return {};
    }

    pid_t pid() const { return pid_; }

    // Waits for the child's end; its exit status, or 128 + signal.
    int wait() {
        // Needs a held child: with a pid of -1, waitpid would wait for any child of this process.
        // Ending by SIGTERM, signal 15, gives 143.
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Once reaped, the pid may be given to another process, so it is forgotten at once.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        // Zero means the child has not changed state. Any other result drops the pid, and a child
        // that has ended is reaped by this very call, so its exit status is not available
        // afterwards.
        if (waitpid(pid_, &status, WNOHANG) == 0) return true;
        pid_ = -1;
        return false;
    }

    void stop() {
        if (pid_ < 0) return;
        kill(pid_, SIGTERM);
        // Blocks until the child has gone, so its files and sockets are released when stop()
        // returns. A client that ignored SIGTERM would hold the program here.
        wait();
    }

    // User plus system CPU time so far, from /proc/<pid>/stat.
    Result<double> cpu_seconds() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // counting fields starts after the last one.
        auto paren = text.rfind(')');
        if (paren == std::string::npos) return fail("reading /proc/{}/stat", pid_);
        // After the command name: state (field 3) ... utime (field 14), stime (field 15).
        std::istringstream fields(text.substr(paren + 1));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        // Stops after field 15, so the stream is in a failed state only if the line ended too
        // early; the check below relies on that.
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        if (!fields) return fail("reading /proc/{}/stat", pid_);
        // The counters are in clock ticks: at 100 ticks per second, 150 user and 50 system ticks
        // make 2.0 seconds, and the resolution is 10 ms.
        return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
};

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// ---------------------------------------------------------------------------------------------
// The relay stand-in: one tunnel connection, driven one measurement at a time.

using WebSocket = websocket::stream<beast::tcp_stream>;

struct Relay {
    // Port 0 lets the system pick a free one. The constructor also starts listening, so a client
    // may connect before accept_tunnel runs and will wait in the queue.
    explicit Relay(asio::io_context& ioc) : acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acceptor;
    // Empty until accept_tunnel has received a valid upgrade; tunnel_run and the helpers it uses
    // need it filled.
    std::optional<WebSocket> ws;
    beast::flat_buffer buffer;
    // Counts on across runs, so an id is not used twice and an answer cannot be matched to a
    // request of an earlier measurement.
    std::uint64_t next_id = 0;
};

// Accepts the client's upgrade on GET /api/tunnel?name=bench and sends `ready`.
asio::awaitable<Result<>> accept_tunnel(Relay& relay, std::chrono::seconds wait) {
    asio::steady_timer timer(relay.acceptor.get_executor(), wait);
    // Whichever finishes first cancels the other; index 1 means that the timer won.
    auto first = co_await (relay.acceptor.async_accept(use_tuple) || timer.async_wait(use_tuple));
    if (first.index() == 1) co_return fail("the client did not connect within {}s", wait.count());
    auto [ec, socket] = std::get<0>(std::move(first));
    if (ec) co_return fail("relay stand-in: accept: {}", ec.message());
    socket.set_option(tcp::no_delay(true));

    beast::tcp_stream stream(std::move(socket));
    // Bounds the reading of the upgrade, in case a client connects and then sends nothing.
    stream.expires_after(10s);
    http::request<http::string_body> upgrade;
    auto [rec, rn] = co_await http::async_read(stream, relay.buffer, upgrade, use_tuple);
    if (rec) co_return fail("relay stand-in: reading the upgrade: {}", rec.message());
    const std::string want_target = std::string("/api/tunnel?name=") + NAME;
    if (!websocket::is_upgrade(upgrade) || upgrade.target() != want_target)
        co_return fail("relay stand-in: unexpected request {} {}", std::string(upgrade.method_string()),
                       std::string(upgrade.target()));
    if (upgrade[http::field::authorization] != std::string("Bearer ") + TOKEN)
        co_return fail("relay stand-in: unexpected authorization \"{}\"",
                       std::string(upgrade[http::field::authorization]));

    // The deadline belongs to the TCP stream and would move with it into the WebSocket, where it
    // would cut off the tunnel after 10 seconds.
    stream.expires_never();
    relay.ws.emplace(std::move(stream));
    auto& ws = *relay.ws;
    // A 1 MiB body comes back as 1,398,104 base64 characters plus the rest of its frame, far below
    // this limit of 64 MiB.
    ws.read_message_max(64u << 20);
    // Sends a message as one WebSocket frame instead of splitting it at the write buffer's size.
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(upgrade, use_tuple);
    if (aec) co_return fail("relay stand-in: websocket accept: {}", aec.message());
    ws.text(true);
    // A named string and not a temporary, because asio::buffer only refers to the bytes and they
    // must stay until the write has finished.
    const std::string ready =
        lumbro::proto::encode_frame(Frame{Frame::Ready{NAME, "https://203.0.113.10/" + std::string(NAME)}});
    auto [wec, wn] = co_await ws.async_write(asio::buffer(ready), use_tuple);
    if (wec) co_return fail("relay stand-in: sending ready: {}", wec.message());
    co_return Result<>{};
}

// Latencies in seconds and the span they were taken over.
struct Run {
    std::vector<double> latencies;
    double seconds = 0;
};

// Shared by tunnel_run and its watcher, which both run on the single bench thread and therefore
// need no lock. Each holds a shared_ptr, since the watcher can outlast the run by up to one timer
// period.
struct RunState {
    Clock::time_point last_progress = Clock::now();
    bool done = false;
    bool stalled = false;
};

// Closes the tunnel connection when no answer has come for STALL_LIMIT: the read fails.
asio::awaitable<void> watch_for_stall(std::shared_ptr<RunState> state, Relay& relay) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!state->done) {
        timer.expires_after(250ms);
        co_await timer.async_wait(use_tuple);
        // Looking at done again after the wait keeps a watcher from closing the connection once
        // its run is over. With a check every 250 ms, a stall is noticed shortly after the 15
        // seconds have passed.
        if (!state->done && Clock::now() - state->last_progress > STALL_LIMIT) {
            // Set before the socket is closed, so that tunnel_run can tell a stall from a
            // connection the client dropped.
            state->stalled = true;
            beast::error_code ignored;
            beast::get_lowest_layer(*relay.ws).socket().close(ignored);
            co_return;
        }
    }
}

// The text is held by reference and must live until the write ends, so callers await this at once.
// A WebSocket stream allows one write at a time, which tunnel_run keeps to by awaiting each send.
asio::awaitable<Result<>> send_frame(Relay& relay, const std::string& text) {
    auto [ec, n] = co_await relay.ws->async_write(asio::buffer(text), use_tuple);
    if (ec) co_return fail("relay stand-in: sending to the client: {}", ec.message());
    co_return Result<>{};
}

asio::awaitable<Result<>> send_request(Relay& relay, const Body& body,
                                       std::unordered_map<std::string, Clock::time_point>& pending) {
    std::string id = "r" + std::to_string(relay.next_id++);
    const std::string text = lumbro::proto::encode_frame(
        Frame{Frame::Request{id, "GET", body.path, {{"accept", "*/*"}, {"user-agent", "bench_tunnel"}}, ""}});
    // The clock starts after the frame is encoded but before it is written, so the latency
    // includes the write. The entry must be there before the answer can be looked up.
    pending.emplace(std::move(id), Clock::now());
    co_return co_await send_frame(relay, text);
}

// Keeps `in_flight` requests for `body` going through the tunnel for `length`, then waits for
// the last answers. Every body that comes back must be the one served.
asio::awaitable<Result<Run>> tunnel_run(Relay& relay, const Body& body, int in_flight, Clock::duration length) {
    auto state = std::make_shared<RunState>();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, watch_for_stall(state, relay), asio::detached);
    // Ends the watcher on whichever path the coroutine leaves by, including the early error
    // returns.
    struct Done {
        RunState& state;
        ~Done() { state.done = true; }
    } done{*state};

    auto& ws = *relay.ws;
    std::unordered_map<std::string, Clock::time_point> pending;
    Run run;
    const auto start = Clock::now();
    const auto stop_at = start + length;
    auto last = start;
    bool checked_decoded = false;
    for (int i = 0; i < in_flight; ++i)
        if (auto sent = co_await send_request(relay, body, pending); !sent) co_return std::unexpected(sent.error());

    // One answer lets out one new request, which holds the number in flight steady. After stop_at
    // nothing is sent, so the map empties and the loop ends once the last answers are in.
    while (!pending.empty()) {
        // async_read appends to the buffer, so the previous message is dropped first; the storage
        // stays allocated for the next one.
        relay.buffer.consume(relay.buffer.size());
        auto [ec, n] = co_await ws.async_read(relay.buffer, use_tuple);
        if (ec) {
            if (state->stalled)
                co_return fail("no answer from the client for {}s ({} requests outstanding)",
                               std::chrono::duration_cast<std::chrono::seconds>(STALL_LIMIT).count(),
                               pending.size());
            co_return fail("relay stand-in: reading from the client: {}", ec.message());
        }
        // Taken before decoding and comparing, so the checks on this answer do not count towards
        // its own latency.
        const auto now = Clock::now();
        std::string_view text(static_cast<const char*>(relay.buffer.data().data()), relay.buffer.size());
        auto frame = lumbro::proto::decode_frame(text);
        if (!frame) co_return fail("relay stand-in: bad frame from the client: {}", frame.error().report());
        // Answered to keep the connection up, but not counted as progress: a client that still
        // pings without answering requests is treated as stalled.
        if (std::holds_alternative<Frame::Ping>(frame->kind)) {
            const std::string pong = lumbro::proto::encode_frame(Frame{Frame::Pong{}});
            if (auto sent = co_await send_frame(relay, pong); !sent) co_return std::unexpected(sent.error());
            continue;
        }
        if (auto* error = std::get_if<Frame::Error>(&frame->kind))
            co_return fail("the client answered {} with an error: {}", error->req_id, error->message);
        auto* response = std::get_if<Frame::Response>(&frame->kind);
        if (!response) continue;
        auto it = pending.find(response->req_id);
        if (it == pending.end()) co_return fail("an answer for an unknown request {}", response->req_id);
        run.latencies.push_back(std::chrono::duration<double>(now - it->second).count());
        pending.erase(it);
        // The last answer also marks the end of the measured span, so the rate includes the
        // draining of the outstanding requests.
        state->last_progress = last = now;

        if (response->status != 200) co_return fail("{}: status {} through the tunnel", body.path, response->status);
        // The base64 text is canonical, so equal text means an equal body.
        if (response->body_b64 != body.b64)
            co_return fail("{}: the body through the tunnel differs ({} base64 characters, {} expected)", body.path,
                           response->body_b64.size(), body.b64.size());
        // One real decode per run confirms that the expected base64 stands for the served bytes;
        // after that, comparing text is enough and costs less.
        if (!checked_decoded) {
            auto decoded = lumbro::proto::base64_decode(response->body_b64);
            if (!decoded || *decoded != body.bytes) co_return fail("{}: the decoded body differs", body.path);
            checked_decoded = true;
        }
        if (now < stop_at)
            if (auto sent = co_await send_request(relay, body, pending); !sent) co_return std::unexpected(sent.error());
    }
    run.seconds = std::chrono::duration<double>(last - start).count();
    co_return run;
}

// ---------------------------------------------------------------------------------------------
// The same requests straight to the local server: one keep-alive connection per request in flight.

asio::awaitable<Result<std::vector<double>>> direct_worker(tcp::endpoint local, const Body& body,
                                                          Clock::time_point stop_at) {
    // Sends one request at a time over a single connection, so the number of workers is the number
    // in flight.
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(STALL_LIMIT);
    auto [cec] = co_await stream.async_connect(local, use_tuple);
    if (cec) co_return fail("connecting to the local server: {}", cec.message());
    stream.socket().set_option(tcp::no_delay(true));
    http::request<http::empty_body> request{http::verb::get, body.path, 11};
    request.set(http::field::host, fmt::format("127.0.0.1:{}", local.port()));
    request.set(http::field::accept, "*/*");
    request.keep_alive(true);
    // Room for full-size socket reads: Beast reads no more than the buffer's free capacity
    // (at least 512 bytes), and an empty buffer would take a large body 512 bytes at a time.
    beast::flat_buffer buffer;
    buffer.reserve(64 << 10);
    // The body's storage goes from one response to the next, so a large body is not allocated
    // (and its pages faulted in) anew for every request.
    std::string storage;
    std::vector<double> latencies;
    // The condition comes last, so at least one latency is recorded even if connecting took longer
    // than the whole measurement.
    do {
        const auto start = Clock::now();
        // Renewed for each round; the write and the read that follow share this one deadline.
        stream.expires_after(STALL_LIMIT);
        auto [wec, wn] = co_await http::async_write(stream, request, use_tuple);
        if (wec) co_return fail("direct request: {}", wec.message());
        http::response<http::string_body> response;
        response.body() = std::move(storage);
        // Empties the string but keeps its capacity, which is the point of handing the storage on.
        response.body().clear();
        auto [rec, rn] = co_await http::async_read(stream, buffer, response, use_tuple);
        if (rec) co_return fail("direct response: {}", rec.message());
        latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        if (response.result() != http::status::ok || response.body() != body.bytes)
            co_return fail("{}: the local server's answer differs", body.path);
        storage = std::move(response.body());
    } while (Clock::now() < stop_at);
    co_return latencies;
}

// Runs on the calling thread: waits for `in_flight` workers on `ioc`.
Result<Run> direct_run(asio::io_context& ioc, tcp::endpoint local, const Body& body, int in_flight,
                       Clock::duration length) {
    // Must not be called on the thread that runs `ioc`: the blocking get() would hold up the very
    // workers it is waiting for.
    const auto start = Clock::now();
    std::vector<std::future<Result<std::vector<double>>>> workers;
    for (int i = 0; i < in_flight; ++i)
        workers.push_back(asio::co_spawn(ioc, direct_worker(local, body, start + length), asio::use_future));
    Run run;
    std::optional<lumbro::Error> error;
    for (auto& w : workers) {
        // All workers are collected even after one has failed, so none is still sending when the
        // caller moves on. The first error is the one returned.
        auto latencies = w.get();
        if (!latencies) {
            if (!error) error = latencies.error();
            continue;
        }
        run.latencies.insert(run.latencies.end(), latencies->begin(), latencies->end());
    }
    if (error) return std::unexpected(*error);
    // Unlike the latencies, this span includes connecting, and it lasts until the slowest worker
    // is done.
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

// ---------------------------------------------------------------------------------------------
// Figures.

double percentile(std::vector<double> values, double p) {
    // The values are taken by copy because they get sorted. With 10 values, p = 0.50 picks index 5
    // and p = 0.99 picks index 9; the min keeps p = 1 inside the array.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())));
    return values[index];
}

// Times are in seconds here; print_table scales them to milliseconds, and the CPU time to
// microseconds.
struct Row {
    std::string name;
    double tunnel_rps = 0, direct_rps = 0;
    double tunnel_p50 = 0, tunnel_p99 = 0, direct_p50 = 0, direct_p99 = 0;
    double cpu_per_request = 0;
    std::size_t requests = 0;
};

void print_table(const std::vector<Row>& rows, double seconds) {
    fmt::print("\nlumbro http between a loopback relay stand-in and a loopback local server, GET, {} s per "
               "measurement\n",
               seconds);
    fmt::print("latencies in ms; added = tunnel - direct; CPU = the client's user+system time per request\n\n");
    fmt::print("{:<20} {:>9} {:>9} | {:>8} {:>8} | {:>8} {:>8} | {:>8} {:>8} | {:>9}\n", "case", "req/s",
               "direct", "tun p50", "tun p99", "dir p50", "dir p99", "add p50", "add p99", "CPU us/req");
    // The added columns subtract one percentile from the other and do not pair single requests, so
    // noise can make them negative.
    for (const auto& r : rows)
        fmt::print("{:<20} {:>9.0f} {:>9.0f} | {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f} | {:>8.3f} {:>8.3f} | {:>9.1f}\n",
                   r.name, r.tunnel_rps, r.direct_rps, r.tunnel_p50 * 1e3, r.tunnel_p99 * 1e3, r.direct_p50 * 1e3,
                   r.direct_p99 * 1e3, (r.tunnel_p50 - r.direct_p50) * 1e3, (r.tunnel_p99 - r.direct_p99) * 1e3,
                   r.cpu_per_request * 1e6);
    fmt::print("\n");
    for (const auto& r : rows) fmt::print("{}: {} requests through the tunnel\n", r.name, r.requests);
}

Result<std::vector<Row>> run_bench(const std::string& home, double seconds) {
    // Declared first so that it is destroyed last: the server's coroutines and the span bodies
    // refer to these strings.
    const std::vector<Body> bodies{make_body("1 KiB", "/1k", 1 << 10), make_body("1 MiB", "/1m", 1 << 20)};

    // The local server on its own thread; the relay stand-in and the direct client on another.
    asio::io_context local_ioc(1);
    tcp::acceptor local_acceptor(local_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const tcp::endpoint local = local_acceptor.local_endpoint();
    asio::co_spawn(local_ioc, accept_local(local_acceptor, bodies), asio::detached);
    // Keeps run() from returning when there is nothing to do. The bench context needs its guard
    // most, as it is idle between measurements.
    auto local_work = asio::make_work_guard(local_ioc);
    std::jthread local_thread([&] { local_ioc.run(); });

    asio::io_context bench_ioc(1);
    Relay relay(bench_ioc);
    relay.buffer.reserve(2 << 20);
    auto bench_work = asio::make_work_guard(bench_ioc);
    std::jthread bench_thread([&] { bench_ioc.run(); });
    // Declared after the threads, so it is destroyed before them. The guards keep run() going, and
    // without these stops the joins in the jthread destructors would wait forever.
    struct Stop {
        asio::io_context& a;
        asio::io_context& b;
        ~Stop() {
            a.stop();
            b.stop();
        }
    } stop_on_exit{local_ioc, bench_ioc};

    const std::string relay_url = fmt::format("http://127.0.0.1:{}", relay.acceptor.local_endpoint().port());
    const std::string log_path = home + "/lumbro.log";
    // Declared after the stop object, so on an early return the client is ended first, while both
    // contexts are still running.
    ClientProcess client;
    {
        // The login runs to its end before the client starts, because both use the same home
        // directory. The relay accepts nothing yet, so a login that waited for an answer from it
        // would block here.
        ClientProcess login;
        if (auto started = login.start(home, {"login", "--token", TOKEN, "--server", relay_url}, log_path); !started)
            return std::unexpected(started.error());
        if (int status = login.wait(); status != 0)
            return fail("lumbro login failed with status {}:\n{}", status, read_text(log_path));
    }
    if (auto started = client.start(home, {"http", std::to_string(local.port()), "--name", NAME}, log_path); !started)
        return std::unexpected(started.error());
    // Runs the handshake on the bench thread while this one waits. The log is added to the message
    // because the client's own output usually tells more than a missing connection.
    if (auto accepted = asio::co_spawn(bench_ioc, accept_tunnel(relay, 15s), asio::use_future).get(); !accepted)
        return fail("{}\nclient output:\n{}", accepted.error().report(), read_text(log_path));

    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A fifth of the measurement but at most 300 ms: 1 second gives 200 ms, while 2 seconds would
    // give 400 ms and is cut to 300.
    const auto warm_up = std::min<Clock::duration>(length / 5, 300ms);
    std::vector<Row> rows;
    // Two concurrency levels and two bodies make four rows. Direct and tunnel runs follow one
    // another and never overlap, since each is waited for before the next begins.
    for (int in_flight : {1, 32}) {
        for (const auto& body : bodies) {
            Row row;
            row.name = fmt::format("{} in flight, {}", in_flight, body.label);
            auto context = [&](lumbro::Error e) { return std::unexpected(e.context(row.name)); };

            if (auto warm = direct_run(bench_ioc, local, body, in_flight, warm_up); !warm) return context(warm.error());
            auto direct = direct_run(bench_ioc, local, body, in_flight, length);
            if (!direct) return context(direct.error());

            auto tunnel_warm = asio::co_spawn(bench_ioc, tunnel_run(relay, body, in_flight, warm_up), asio::use_future);
            if (auto warm = tunnel_warm.get(); !warm) return context(warm.error());
            // Read after the warm-up, so neither the client's start nor its first requests are
            // charged to the measurement.
            auto cpu_before = client.cpu_seconds();
            if (!cpu_before) return context(cpu_before.error());
            auto tunnel_measured = asio::co_spawn(bench_ioc, tunnel_run(relay, body, in_flight, length), asio::use_future);
            auto tunnel = tunnel_measured.get();
            if (!tunnel) return context(tunnel.error());
            auto cpu_after = client.cpu_seconds();
            if (!cpu_after) return context(cpu_after.error());
            // Checked after the CPU time is read, because this call reaps a client that has ended
            // and its /proc entry goes with it.
            if (!client.running()) return fail("the client has ended:\n{}", read_text(log_path));

            row.requests = tunnel->latencies.size();
            // Neither division meets zero: a successful run holds at least one answer, so both its
            // count and its span are positive.
            row.tunnel_rps = double(tunnel->latencies.size()) / tunnel->seconds;
            row.direct_rps = double(direct->latencies.size()) / direct->seconds;
            row.tunnel_p50 = percentile(tunnel->latencies, 0.50);
            row.tunnel_p99 = percentile(tunnel->latencies, 0.99);
            row.direct_p50 = percentile(direct->latencies, 0.50);
            row.direct_p99 = percentile(direct->latencies, 0.99);
            // Half a CPU second spread over 1000 requests is 500 us each. Short measurements are
            // coarse here because the counters move in whole clock ticks.
            row.cpu_per_request = (*cpu_after - *cpu_before) / double(tunnel->latencies.size());
            fmt::print(stderr, "done: {}\n", row.name);
            rows.push_back(std::move(row));
        }
    }
    client.stop();
    return rows;
}

}  // namespace

int main() {
    // Writing to a closed connection then fails with an error code instead of ending the process.
    // An ignored signal stays ignored in the spawned client too.
    std::signal(SIGPIPE, SIG_IGN);
    const double seconds = seconds_setting();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char home_template[] = "/tmp/lumbro-bench-tunnel.XXXXXX";
    if (!mkdtemp(home_template)) {
        std::perror("bench_tunnel: mkdtemp");
        return 1;
    }
    const std::string home = home_template;
    auto rows = run_bench(home, seconds);
    std::error_code ignored;
    // Done before looking at the result, so the directory goes on failure too. By now the client
    // has been stopped, and the log text needed for a message has been copied into the error.
    std::filesystem::remove_all(home, ignored);
    if (!rows) {
        std::fprintf(stderr, "bench_tunnel: FAILED: %s\n", rows.error().report().c_str());
        return 1;
    }
    print_table(*rows, seconds);
    return 0;
}
