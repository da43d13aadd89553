#pragma once
// An HTTP/1.1 client: plain requests on Beast, the rest on libcurl, driven by the Asio runtime.
//
// One `Client` is a cheap, copyable handle to a shared connection pool; any number of coroutines
// on any threads may send through it at once. A `Settings` record says how it behaves, so the
// tunnel's client for the local server and the doctor's client share this code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"

namespace lumbro::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Settings {
    // Redirects followed; 0 passes a 3xx answer back as it is.
    long max_redirects = 0;
    // Limit on the whole exchange, none when unset.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Limit on connecting, none when unset.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Idle keep-alive connections are dropped after this long.
    std::chrono::seconds max_idle = std::chrono::seconds(90);
    // Address pins in libcurl's CURLOPT_RESOLVE form, "host:port:address".
    std::vector<std::string> resolve;
    // PEM roots to trust instead of the system's (TLS is always verified).
    std::optional<std::string> ca_pem;
    // Schemes the client may use, in libcurl's CURLOPT_PROTOCOLS_STR form.
    std::string protocols = "http,https";
    // Adds "accept: */*" to requests that carry no Accept header.
    bool default_accept = true;
    // Sent when set; no User-Agent otherwise.
    std::optional<std::string> user_agent;
    // Plain http:// requests that no proxy variable applies to go over the client's own
    // keep-alive connections (on Beast); the rest, and all of them when false, through libcurl.
    // Both follow the rules of this header.
    bool own_plain_connections = true;
};

// Asked before a response body's bytes are kept, so that a caller can bound the memory many
// bodies take together. One gate serves one request.
class BodyGate {
public:
    virtual ~BodyGate() = default;
    // Room for `bytes` more body bytes: the whole announced length at once when the response
    // head gave one, more as the body grows otherwise. True: granted at once. False: no more of
    // the body is read until `granted` is called (once, on any thread).
    virtual bool request(std::size_t bytes, std::function<void()> granted) = 0;
};

// Proxies always come from the environment (http_proxy, https_proxy, all_proxy, no_proxy, as
// libcurl reads them) and names are looked up with the system resolver unless pinned.

struct Request {
    std::string method = "GET";
    // Absolute URL text, parsed by the URL standard before it is used.
    std::string url;
    // Added in order; a name given twice is sent twice. Host and Content-Length come from the
    // URL and the body.
    HeaderList headers;
    // Sent with a Content-Length when not empty; an empty body sends none.
    std::string body;
    // The exchange ends once the final response head has arrived (a redirect being followed
    // is not final): the body is neither waited for nor read, and the answer's body is empty.
    bool head_only = false;
    // A body longer than this fails the exchange; the rest of it is not read and the
    // connection is not kept.
    std::size_t max_body = std::numeric_limits<std::size_t>::max();
    // When set, asked for room before body bytes are kept.
    std::shared_ptr<BodyGate> gate;
};

struct Response {
    std::uint16_t status = 0;
    // Lower-case names, in the order received; repeated names are kept.
    HeaderList headers;
    std::string body;
};

// Failure messages (one line; details, such as libcurl's own text, follow as causes):
//   "builder error"                           the URL, method or a header cannot be sent
//   "error sending request for url ({href})"  connecting, sending, or the response head failed
//   "error decoding response body"            the body could not be read to its end
//   "response body larger than {max_body} bytes"
class Client {
public:
    static Result<Client> create(boost::asio::any_io_executor executor, Settings settings);

    // Sends the request and reads the whole answer.
    boost::asio::awaitable<Result<Response>> send(Request request) const;

    class Impl;

private:
    explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Header syntax shared with callers that check before building a request.
bool is_token(std::string_view text);
// Whether a field of that name (compared without case) is in the list.
bool has_header(const HeaderList& headers, std::string_view name);
// Every byte 0x20 and above except 0x7F, or TAB.
bool is_valid_header_value(std::string_view value);

}  // namespace lumbro::http
