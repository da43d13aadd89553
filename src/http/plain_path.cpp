#include "http/plain_path.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "url/url.hpp"

namespace lumbro::http {

namespace asio = boost::asio;

namespace {

// Bodies of unknown length ask for room in steps that grow with the body.
constexpr std::size_t FIRST_ROOM_STEP = std::size_t(64) << 10;
constexpr std::size_t LARGEST_ROOM_STEP = std::size_t(1) << 20;
// Without a body limit, a length the server announces is trusted this far for the allocation.
constexpr std::size_t RESERVE_CAP = std::size_t(16) << 20;
// The most body bytes read at once: also the read buffer each connection holds while it reads,
// so 64 answers in flight hold 4 MiB of them.
constexpr std::size_t READ_PIECE = std::size_t(64) << 10;

bool allows_http(std::string_view protocols) {
    while (!protocols.empty()) {
        auto comma = protocols.find(',');
        if (ascii_iequals(protocols.substr(0, comma), "http")) return true;
        protocols = comma == std::string_view::npos ? std::string_view() : protocols.substr(comma + 1);
    }
    return false;
}

// The answer's Content-Length; 0 when there is none or it cannot be read.
std::size_t announced_length(const HeaderList& headers) {
    for (const auto& [name, value] : headers)
        if (name == "content-length") return content_length_value(value).value_or(0);
    return 0;
}

// Waits for a gate that did not grant room at once; its grant may come on any thread.
using Grant = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

std::size_t room_step(std::size_t held, std::size_t expected, std::size_t bytes, std::size_t limit) {
    std::size_t step = expected > held ? expected - held : std::clamp(held, FIRST_ROOM_STEP, LARGEST_ROOM_STEP);
    return std::min(std::max(step, bytes), limit - held);
}

std::size_t body_reservation(std::size_t expected, std::size_t limit) {
    return std::min(expected, limit != std::numeric_limits<std::size_t>::max() ? limit : RESERVE_CAP);
}

std::optional<std::size_t> content_length_value(std::string_view value) {
    if (value.empty() || value.size() >= 19) return std::nullopt;
    std::size_t length = 0;
    for (char c : value) {
        if (!ascii_isdigit(c)) return std::nullopt;
        length = length * 10 + std::size_t(c - '0');
    }
    return length;
}

Error body_too_large(std::size_t limit) { return Error(fmt::format("response body larger than {} bytes", limit)); }

std::optional<PlainTarget> plain_target(const Settings& settings, const Request& request) {
    if (!settings.own_plain_connections || settings.max_redirects > 0 || !settings.resolve.empty() ||
        settings.total_timeout || settings.connect_timeout || !settings.default_accept || settings.user_agent ||
        !allows_http(settings.protocols))
        return std::nullopt;
    if (request.head_only) return std::nullopt;
    for (auto framing : {"host", "content-length", "transfer-encoding"})
        if (has_header(request.headers, framing)) return std::nullopt;
    auto url = url::Url::parse(request.url);
    if (!url || url->scheme() != "http" || !url->username().empty() || !url->password().empty()) return std::nullopt;
    std::string host = url->host();
    if (host.empty() || proxy_applies(host)) return std::nullopt;
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    std::string target = url->path();
    if (auto query = url->query()) {
        target += '?';
        target += *query;
    }
    return PlainTarget{std::move(host), url->port().value_or(80), std::move(target)};
}

namespace {

// Sends the request and reads the answer's head. A kept-alive connection that ends before any
// answer (the server closed it as the request went out) gets the request once more on a fresh
// connection, as libcurl does.
asio::awaitable<Result<std::pair<StreamExchange, AnswerHead>>> send_head(const StreamClient& client,
                                                                         const PlainTarget& target,
                                                                         const StreamRequest& head,
                                                                         const std::string& body) {
    for (bool reuse = true;; reuse = false) {
        auto exchange = co_await client.open(target.host, target.port, head, reuse);
        if (!exchange) co_return std::unexpected(std::move(exchange.error()));
        Result<> sent;
        if (head.has_body) sent = co_await exchange->write_body(body);
        if (sent) sent = co_await exchange->end_body();
        if (sent) {
            auto answer = co_await exchange->read_head();
            if (answer) co_return std::pair{std::move(*exchange), std::move(*answer)};
            sent = std::unexpected(std::move(answer.error()));
        }
        if (!reuse || !exchange->may_retry()) co_return std::unexpected(std::move(sent.error()));
    }
}

}  // namespace

asio::awaitable<Result<Response>> send_plain(const StreamClient& client, PlainTarget target, Request request) {
    const bool has_body = !request.body.empty() && request.method != "HEAD";
    if (has_body) request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
    StreamRequest head{std::move(request.method), std::move(target.target), std::move(request.headers), has_body};
    auto sent = co_await send_head(client, target, head, request.body);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    std::string().swap(request.body);
    StreamExchange& exchange = sent->first;
    AnswerHead& answer = sent->second;

    Response response;
    response.status = answer.status;
    response.headers = std::move(answer.headers);
    for (auto& [name, value] : response.headers) name = ascii_lowercase(name);
    // Beyond the limit nothing more is read, and the connection, with the rest of the body
    // still on it, is not kept.
    const std::size_t limit = request.max_body;
    const std::size_t expected = answer.no_body ? 0 : announced_length(response.headers);
    if (expected > limit) co_return std::unexpected(body_too_large(limit));
    auto& body = response.body;
    if (expected > 0) body.reserve(body_reservation(expected, limit));

    // Body bytes are read in place and counted against the gate's room as they come; a gate that
    // has no room now holds the reading until it grants (the bytes just read wait meanwhile).
    std::size_t room = 0;
    std::shared_ptr<Grant> grant;
    // A 101 answer has no body: what follows it is another protocol's.
    while (!answer.no_body && !exchange.answer_complete()) {
        const std::size_t held = body.size();
        // One byte past the limit is enough to know it is passed.
        const std::size_t most = limit - held < READ_PIECE ? limit - held + 1 : READ_PIECE;
        if (auto read = co_await exchange.append_body(body, most); !read) co_return std::unexpected(read.error());
        const std::size_t bytes = body.size() - held;
        if (bytes == 0) break;
        if (body.size() > limit) co_return std::unexpected(body_too_large(limit));
        if (!request.gate) continue;
        if (room < bytes) {
            const std::size_t want = room_step(held, expected, bytes, limit) - room;
            if (!grant) grant = std::make_shared<Grant>(co_await asio::this_coro::executor, 1);
            if (!request.gate->request(want, [grant] { grant->try_send(boost::system::error_code()); })) {
                auto [ec] = co_await grant->async_receive(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return std::unexpected(Error("error decoding response body"));
            }
            room += want;
        }
        room -= bytes;
    }
    co_return response;
}

}  // namespace lumbro::http
