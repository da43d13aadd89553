// The client's upgrade request and the registered reason phrases.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/websocket.hpp"
#include "url/url.hpp"

namespace lumbro::net {

namespace {

// Makes the Sec-WebSocket-Key: 16 random bytes in Base64. Those are six groups of up to three
// bytes, four characters each, so 24 characters plus the NUL that EVP_EncodeBlock writes fill
// `out` exactly. The returned count leaves out the NUL.
std::string new_key() {
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    unsigned char out[25];
    int n = EVP_EncodeBlock(out, raw, sizeof raw);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

// Turns a URL into a request with a fresh key. The scheme is only stored here; open_websocket is
// what refuses anything but "ws" and "wss".
Result<UpgradeRequest> make_upgrade_request(std::string_view ws_url) {
    auto parsed = url::Url::parse(ws_url);
    if (!parsed) {
        // The parser's own message for an empty host is mapped to the same text as the check on
        // host() below, so callers see one wording for both cases.
        if (parsed.error().message == "empty host") return fail("URL error: URL contains empty host name");
        return fail("URL error: {}", parsed.error().message);
    }
    if (!parsed->has_host()) return fail("URL error: No host name in the URL");
    if (parsed->host().empty()) return fail("URL error: URL contains empty host name");

    UpgradeRequest request;
    request.url_ = parsed->href();
    request.scheme_ = std::string(parsed->scheme());
    request.host_ = parsed->host();
    request.port_ = parsed->port();
    request.target_ = parsed->path();
    if (auto query = parsed->query()) request.target_ += fmt::format("?{}", *query);
    if (request.target_.empty()) request.target_.push_back('/');
    // The key belongs to this request: exchange_upgrade passes it to the check of the server's
    // answer, so it must not change after wire() has been sent.
    request.key_ = new_key();
    return request;
}

// Names are stored in lower case, so a later header replaces an earlier one however it is spelled:
// "X-Id: 1" and then "x-id: 2" leave a single "x-id: 2" in the first one's place. The value is not
// checked here; open_websocket does that before it sends.
void UpgradeRequest::add_header(std::string name, std::string value) {
    name = ascii_lowercase(name);
    for (auto& header : headers_)
        if (header.first == name) {
            header.second = std::move(value);
            return;
        }
    headers_.emplace_back(std::move(name), std::move(value));
}

std::string UpgradeRequest::wire() const {
    // Without a port in the request, the Host header is the bare host; with 8080 it becomes
    // "example.com:8080".
    std::string host = port_ ? fmt::format("{}:{}", host_, *port_) : host_;
    std::string out = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n",
        target_, host, key_);
    for (const auto& [name, value] : headers_) out += fmt::format("{}: {}\r\n", name, value);
    // The empty line ends the head; without it the server would go on waiting for more headers.
    out += "\r\n";
    return out;
}

// Refuses control characters except the tab. CR and LF are among them, as they would end the
// header line early and start another one. An empty value passes.
bool is_valid_header_value(std::string_view value) {
    // The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
    // negative and fail the test against 0x20.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// The views point at string literals and stay valid for the whole run. A status that is not
// listed, such as 299, gives an empty view, which status_text turns into its own wording.
std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

// 404 gives "404 Not Found", 299 gives "299 <unknown status code>".
std::string status_text(unsigned status) {
    auto phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

}  // namespace lumbro::net
