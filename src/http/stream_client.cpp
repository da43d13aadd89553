#include "http/stream_client.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/text.hpp"
#include "http/socket_watch.hpp"
#include "url/url.hpp"

// GCC 12 pairs the class-specific operator delete of Asio's coroutine frames with the
// aligned_alloc inside their operator new once it inlines a coroutine's start, and warns about a
// mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace lumbro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Answer heads as large as libcurl takes.
constexpr std::uint32_t MAX_ANSWER_HEAD = 100u << 10;
// The first read of an answer takes up to this much: a head and a small body in one go.
constexpr std::size_t FIRST_READ = 16u << 10;

Error builder_error(std::string detail) {
    Error e("builder error");
    e.causes.push_back(std::move(detail));
    return e;
}

Error sending_error(const std::string& href, std::string detail) {
    Error e(fmt::format("error sending request for url ({})", href));
    e.causes.push_back(std::move(detail));
    return e;
}

Error body_error(std::string detail) {
    Error e("error decoding response body");
    e.causes.push_back(std::move(detail));
    return e;
}

// An idle connection still open: nothing to read, not even its end.
bool still_open(tcp::socket& socket) { return socket.is_open() && nothing_to_read(socket.native_handle()); }

// An answer's head as it came (Beast's own field container groups repeated names together; the
// relay must see them in their order) and its body handed out in pieces of a given size.
class AnswerParser : public beast::http::basic_parser<false> {
public:
    unsigned status = 0;
    unsigned version = 0;
    HeaderList fields;

    // Where the next body bytes go, and how many may.
    void sink(std::string& out, std::size_t room) {
        out_ = &out;
        room_ = room;
    }

private:
    using error_code = beast::error_code;
    void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view, int v, error_code&) override {
        status = static_cast<unsigned>(code);
        version = static_cast<unsigned>(v);
    }
    void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
        fields.emplace_back(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
        return take(body, ec);
    }
    void on_finish_impl(error_code&) override {}

    std::size_t take(beast::string_view body, error_code& ec) {
        std::size_t n = out_ ? std::min(room_, body.size()) : 0;
        if (n > 0) out_->append(body.data(), n);
        room_ -= n;
        // Bytes that did not fit end the read; they come with the next one. A piece that the
        // body's last bytes fill exactly is no reason to stop: the parser must see the body end,
        // or it would wait on the connection for bytes that never come.
        if (n < body.size()) ec = beast::http::error::need_buffer;
        return n;
    }

    std::string* out_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace

// Idle keep-alive connections by "host:port", oldest first. Exchanges of any session take
// and give back connections, so the lists are guarded.
class StreamPool {
public:
    explicit StreamPool(std::chrono::seconds max_idle) : max_idle_(max_idle) {}

    std::optional<tcp::socket> take(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end()) return std::nullopt;
        auto& list = it->second;
        // The most recently used connection is the likeliest to be open still.
        while (!list.empty()) {
            Idle idle = std::move(list.back());
            list.pop_back();
            if (Clock::now() - idle.since < max_idle_ && still_open(idle.socket)) return std::move(idle.socket);
        }
        return std::nullopt;
    }

    void give_back(const std::string& key, tcp::socket socket) {
        std::lock_guard lock(mutex_);
        auto& list = idle_[key];
        auto now = Clock::now();
        std::erase_if(list, [&](const Idle& idle) { return now - idle.since >= max_idle_; });
        list.push_back(Idle{std::move(socket), now});
    }

private:
    struct Idle {
        tcp::socket socket;
        Clock::time_point since;
    };
    std::chrono::seconds max_idle_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Idle>> idle_;
};

struct StreamExchange::State {
    State(std::shared_ptr<StreamPool> p, std::string k, tcp::socket s, std::string h)
        : pool(std::move(p)), key(std::move(k)), socket(std::move(s)), href(std::move(h)) {}

    ~State() {
        if (body_done && answer_done && !broken && reusable && socket.is_open())
            pool->give_back(key, std::move(socket));
    }

    std::shared_ptr<StreamPool> pool;
    std::string key;
    tcp::socket socket;
    std::string href;
    bool chunked = false;
    bool head_request = false;
    bool body_done = false;
    bool answer_done = false;
    bool broken = false;
    bool reusable = false;
    // Taken from the idle connections, and ended before any byte of an answer came.
    bool reused = false;
    bool ended_unanswered = false;
    beast::flat_buffer buffer;
    std::optional<AnswerParser> parser;
};

StreamExchange::StreamExchange(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamExchange::StreamExchange(StreamExchange&&) noexcept = default;
StreamExchange& StreamExchange::operator=(StreamExchange&&) noexcept = default;
StreamExchange::~StreamExchange() = default;

const std::string& StreamExchange::href() const { return state_->href; }
bool StreamExchange::answer_complete() const { return state_->answer_done; }
bool StreamExchange::may_retry() const { return state_->reused && state_->ended_unanswered; }

asio::awaitable<Result<>> StreamExchange::write_body(std::string_view bytes) {
    auto& s = *state_;
    if (bytes.empty()) co_return Result<>{};
    boost::system::error_code ec;
    if (s.chunked) {
        std::string size_line = fmt::format("{:x}\r\n", bytes.size());
        std::array<asio::const_buffer, 3> pieces{asio::buffer(size_line), asio::buffer(bytes.data(), bytes.size()),
                                                 asio::buffer("\r\n", 2)};
        std::tie(ec, std::ignore) = co_await asio::async_write(s.socket, pieces, use_tuple);
    } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(s.socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    }
    if (ec) {
        s.broken = true;
        s.ended_unanswered = !s.parser;
        co_return std::unexpected(sending_error(s.href, ec.message()));
    }
    co_return Result<>{};
}

asio::awaitable<Result<>> StreamExchange::end_body() {
    auto& s = *state_;
    if (s.chunked) {
        auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer("0\r\n\r\n", 5), use_tuple);
        if (ec) {
            s.broken = true;
            s.ended_unanswered = !s.parser;
            co_return std::unexpected(sending_error(s.href, ec.message()));
        }
    }
    s.body_done = true;
    co_return Result<>{};
}

asio::awaitable<Result<AnswerHead>> StreamExchange::read_head() {
    auto& s = *state_;
    for (bool first = true;; first = false) {
        s.parser.emplace();
        s.parser->header_limit(MAX_ANSWER_HEAD);
        s.parser->body_limit(boost::none);
        if (s.head_request) s.parser->skip(true);
        // Beast reads no more than the buffer's free room, 512 bytes unless reserved.
        if (s.buffer.capacity() < FIRST_READ) s.buffer.reserve(FIRST_READ);
        auto [ec, n] = co_await beast::http::async_read_header(s.socket, s.buffer, *s.parser, use_tuple);
        if (ec) {
            s.broken = true;
            s.ended_unanswered = first && s.buffer.size() == 0 && !s.parser->got_some();
            co_return std::unexpected(sending_error(s.href, ec.message()));
        }
        unsigned status = s.parser->status;
        // Interim answers (100 Continue, 103 Early Hints) are not the answer.
        if (status / 100 == 1 && status != 101) continue;
        if (status < 100 || status > 999 || s.parser->version < 10) {
            s.broken = true;
            co_return std::unexpected(sending_error(s.href, fmt::format("unsupported answer status {}", status)));
        }
        AnswerHead head;
        head.status = static_cast<std::uint16_t>(status);
        head.headers = std::move(s.parser->fields);
        head.no_body = s.parser->is_done();
        s.answer_done = head.no_body && status != 101;
        s.reusable = s.parser->keep_alive() && status != 101;
        co_return head;
    }
}

asio::awaitable<Result<>> StreamExchange::read_body(std::string& out, std::size_t max) {
    out.clear();
    co_return co_await append_body(out, max);
}

asio::awaitable<Result<>> StreamExchange::append_body(std::string& out, std::size_t max) {
    auto& s = *state_;
    const std::size_t start = out.size();
    while (!s.answer_done) {
        // Beast reads no more than the buffer's free room: room for a whole chunk keeps large
        // bodies from arriving in crumbs. A body that came with the head needs none.
        if (s.buffer.size() == 0 && s.buffer.capacity() < max) s.buffer.reserve(max);
        s.parser->sink(out, max - (out.size() - start));
        auto [ec, n] = co_await beast::http::async_read_some(s.socket, s.buffer, *s.parser, use_tuple);
        if (ec == beast::http::error::need_buffer) ec = {};
        if (ec) {
            s.broken = true;
            out.resize(start);
            co_return std::unexpected(body_error(ec.message()));
        }
        if (s.parser->is_done()) s.answer_done = true;
        // What has arrived goes on at once: a stream of events must not wait for the next one.
        if (out.size() > start) break;
    }
    co_return Result<>{};
}

Result<> StreamExchange::take_buffered_body(std::string& out, std::size_t max) {
    auto& s = *state_;
    out.clear();
    while (!s.answer_done && s.buffer.size() > 0 && out.size() < max) {
        s.parser->sink(out, max - out.size());
        beast::error_code ec;
        const std::size_t used = s.parser->put(s.buffer.data(), ec);
        s.buffer.consume(used);
        // Bytes that did not fit stay for the next read; a piece cut short waits for the rest.
        if (ec == beast::http::error::need_buffer || ec == beast::http::error::need_more) ec = {};
        if (ec) {
            s.broken = true;
            out.clear();
            return std::unexpected(body_error(ec.message()));
        }
        if (s.parser->is_done()) s.answer_done = true;
        if (used == 0) break;
    }
    return {};
}

tcp::socket StreamExchange::take_upgraded(std::string& leftover) {
    auto& s = *state_;
    leftover.assign(static_cast<const char*>(s.buffer.data().data()), s.buffer.size());
    s.buffer.clear();
    s.broken = true;
    return std::move(s.socket);
}

void StreamExchange::abort() {
    auto& s = *state_;
    s.broken = true;
    boost::system::error_code ignored;
    s.socket.close(ignored);
}

StreamClient::StreamClient(std::chrono::seconds max_idle) : pool_(std::make_shared<StreamPool>(max_idle)) {}

asio::awaitable<Result<StreamExchange>> StreamClient::open(const std::string& host, std::uint16_t port,
                                                           const StreamRequest& request, bool reuse) const {
    if (!is_token(request.method)) co_return std::unexpected(builder_error("invalid HTTP method"));
    if (!request.target.starts_with('/')) co_return std::unexpected(builder_error("relative URL without a base"));
    auto parsed = url::Url::parse(fmt::format("http://{}:{}{}", host, port, request.target));
    if (!parsed) co_return std::unexpected(builder_error(parsed.error().message));
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name)) co_return std::unexpected(builder_error("invalid HTTP header name"));
        if (!is_valid_header_value(value)) co_return std::unexpected(builder_error("failed to parse header value"));
    }

    // The head, as libcurl would write it: Host first, the fields in order, Accept when the
    // request has none.
    bool bracketed = host.find(':') != std::string::npos;
    std::string authority = bracketed ? "[" + host + "]" : host;
    if (port != 80) authority += fmt::format(":{}", port);
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", request.method, request.target, authority);
    for (const auto& [name, value] : request.headers) {
        head += trim(value).empty() ? fmt::format("{}:\r\n", name) : fmt::format("{}: {}\r\n", name, value);
    }
    if (!has_header(request.headers, "accept")) head += "Accept: */*\r\n";
    bool chunked = request.has_body && !has_header(request.headers, "content-length");
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";

    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_unique<StreamExchange::State>(pool_, fmt::format("{}:{}", host, port), tcp::socket(executor),
                                                         parsed->href());
    state->chunked = chunked;
    state->head_request = request.method == "HEAD";
    state->body_done = !request.has_body;

    // An idle connection first; one the server closed meanwhile fails the write, and a fresh
    // connection takes its place.
    if (auto idle = reuse ? pool_->take(state->key) : std::nullopt) {
        auto [ec, n] = co_await asio::async_write(*idle, asio::buffer(head), use_tuple);
        if (!ec) {
            state->socket = std::move(*idle);
            state->reused = true;
            co_return StreamExchange(std::move(state));
        }
    }

    tcp::resolver resolver(executor);
    std::string service = std::to_string(port);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, service, use_tuple);
    if (rec) co_return std::unexpected(sending_error(state->href, rec.message()));
    auto [cec, endpoint] = co_await asio::async_connect(state->socket, endpoints, use_tuple);
    if (cec) co_return std::unexpected(sending_error(state->href, cec.message()));
    boost::system::error_code ignored;
    state->socket.set_option(tcp::no_delay(true), ignored);
    auto [wec, n] = co_await asio::async_write(state->socket, asio::buffer(head), use_tuple);
    if (wec) co_return std::unexpected(sending_error(state->href, wec.message()));
    co_return StreamExchange(std::move(state));
}

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

bool proxy_applies(std::string_view host) {
    // libcurl reads only the lower-case http_proxy for http (the upper-case one can be set by a
    // CGI request's Proxy header).
    std::string proxy = environment("http_proxy");
    if (proxy.empty()) proxy = environment("all_proxy");
    if (proxy.empty()) proxy = environment("ALL_PROXY");
    if (proxy.empty()) return false;
    std::string no_proxy = environment("no_proxy");
    if (no_proxy.empty()) no_proxy = environment("NO_PROXY");
    std::string name = ascii_lowercase(host);
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    std::string_view rest = no_proxy;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string entry = ascii_lowercase(trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (entry == "*") return false;
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
        while (entry.starts_with('.')) entry.erase(0, 1);
        if (entry.empty()) continue;
        if (name == entry) return false;
        if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.')
            return false;
    }
    return true;
}

}  // namespace lumbro::http
