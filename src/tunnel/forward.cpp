/*
 * Replays one relayed request against the local server and writes out what the session has queued.
 * forward_request builds the call with local_request, waits for the client, turns the result into
 * a frame with answer_frame and queues that frame together with its room in the budget.
 * writer_task takes messages off the queue in order and writes them to the WebSocket. A failed
 * result from the client still becomes an answer, in the form of an error frame.
 */
#include "tunnel/forward.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/text.hpp"
#include "proto/base64.hpp"

namespace lumbro::tunnel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view TARGET = "lumbro::tunnel";

bool is_dropped(std::string_view name) {
    auto lower = ascii_lowercase(name);
    for (auto dropped : DROPPED_REQUEST_HEADERS)
        if (lower == dropped) return true;
    return false;
}

// Tab and 0x20 to 0x7E pass, and so does an empty value; "é" in UTF-8 (0xC3 0xA9) does not.
bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

std::string error_frame(std::string_view req_id, std::string message) {
    return proto::encode_frame(proto::Frame{proto::Frame::Error{std::string(req_id), std::move(message)}});
}

}  // namespace

std::string effective_method(std::string_view method) {
    return http::is_token(method) ? std::string(method) : std::string("GET");
}

http::Request local_request(const ForwardJob& job) {
    http::Request request;
    request.method = effective_method(job.method);
    // A path that does not start with "/" would run into the authority ("@host/x" names
    // another host): it is never sent. An empty URL fails to build.
    if (job.path.starts_with('/')) request.url = fmt::format("http://{}:{}{}", job.host, job.port, job.path);
    for (const auto& [name, value] : job.headers)
        if (!is_dropped(name)) request.headers.emplace_back(name, value);
    // A body that does not decode is sent as an empty one.
    request.body = proto::base64_decode(job.body_b64).value_or(std::string());
    return request;
}

proto::Headers response_headers(const http::HeaderList& headers) {
    proto::Headers out;
    for (const auto& [name, value] : headers)
        if (is_visible_ascii(value)) out.insert_or_assign(name, value);
    return out;
}

std::string answer_frame(std::string_view req_id, const Result<http::Response>& result) {
    if (!result) {
        const auto& message = result.error().message;
        // This message goes out word for word; any other gets the prefix, so "timed out" becomes
        // "local request failed: timed out".
        if (message == "error decoding response body") return error_frame(req_id, message);
        return error_frame(req_id, "local request failed: " + message);
    }
    std::string frame = proto::encode_response(req_id, result->status, response_headers(result->headers),
                                               result->body);
    // The body is within its limit, so only a huge request id or huge headers get here.
    if (frame.size() > net::MAX_MESSAGE_SIZE)
        return error_frame(req_id, fmt::format("local request failed: response larger than {} bytes with its "
                                               "headers",
                                               net::MAX_MESSAGE_SIZE));
    return frame;
}

asio::awaitable<void> forward_request(ForwardJob job) {
    auto started = std::chrono::steady_clock::now();
    // One room serves the whole exchange: the client asks it for space while reading, then it
    // travels with the frame.
    auto room = job.budget->room();
    http::Request request = local_request(job);
    request.max_body = MAX_RESPONSE_BODY;
    request.gate = room;
    // The request holds the body now.
    std::string().swap(job.body_b64);
    // Kept for the log line, because the request is moved into send.
    std::size_t bytes_in = request.body.size();
    std::string method = request.method;
    std::string frame;
    {
        // The local answer goes as soon as its frame exists: only the frame waits for the queue.
        auto result = co_await job.client.send(std::move(request));
        frame = answer_frame(job.req_id, result);
        if (log::enabled(TARGET, log::Level::debug)) {
            auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
            log::write(log::Level::debug, TARGET, "forwarded request",
                       {{"method", method},
                        {"path", job.path},
                        {"outcome", result ? std::to_string(result->status) : result.error().message},
                        {"ms", fmt::format("{:.1f}", elapsed.count())},
                        {"bytes_in", std::to_string(bytes_in)},
                        {"bytes_out", std::to_string(result ? result->body.size() : 0)}});
        }
    }
    // The size must be read before the next line moves the frame. Until this takes effect the
    // budget counts the answer as unfinished, and dispatch may let another one go beyond the
    // limit.
    room->finished(frame.size());
    OutMessage answer{OutMessage::Kind::text, std::move(frame), std::move(room)};
    co_await job.outbound.send(std::move(answer));
}

asio::awaitable<void> writer_task(OutboundQueue queue, std::shared_ptr<net::WebSocket> ws) {
    for (;;) {
        // Each message lives for one turn of the loop, so its hold on the room ends after its
        // write and before the next receive.
        auto message = co_await queue.receive();
        if (!message) break;
        Result<> sent;
        switch (message->kind) {
            case OutMessage::Kind::text: sent = co_await ws->write_text(message->payload); break;
            case OutMessage::Kind::binary: sent = co_await ws->write_binary(message->header, message->payload); break;
            case OutMessage::Kind::ping: sent = co_await ws->ping(std::move(message->payload)); break;
            case OutMessage::Kind::close:
                // Nothing goes after a close frame.
                (void)co_await ws->close(message->close_code, message->payload);
                // A made-up failure leaves the loop the same way as a failed write.
                sent = fail("closed");
                break;
        }
        if (!sent) break;
    }
    // Releases what is still queued, along with its rooms, and wakes senders waiting for space.
    queue.close();
}

}  // namespace lumbro::tunnel
