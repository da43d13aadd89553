// The response head of the upgrade and its checks.

#include "net/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/text.hpp"

namespace lumbro::net {

namespace {

// Reads the HTTP response to a WebSocket upgrade and decides whether the upgrade was accepted.
// parse_response_head keeps no state between calls: it starts at the first byte each time, so a
// caller that gets Partial must pass all bytes received so far plus the new ones. Once the head is
// Complete, verify_response checks it against the key sent in the request, using find_header and
// accept_key, and returns an error or nothing.
bool is_token_char(unsigned char c) {
    if (ascii_isalnum(static_cast<char>(c))) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Taking unsigned char matters: bytes from 0x80 up count as large values and pass, whereas a
// signed char would make them negative. Other control characters, including NUL, are refused.
bool is_value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// Starts from a fresh result, so headers read before the error are not passed on.
HeadParse invalid(std::string reason) {
    HeadParse result;
    result.state = HeadParse::State::Invalid;
    result.reason = std::move(reason);
    return result;
}

// Reads a line ending at position `i` ("\r\n" or "\n"). Returns 1 when it ends there,
// 0 when more data is needed, -1 for a bare "\r".
int line_end(std::string_view data, std::size_t& i) {
    if (i >= data.size()) return 0;
    if (data[i] == '\n') {
        ++i;
        return 1;
    }
    // Other bytes give -1 too, which is how "HTTP/1.1 1010" is refused: after three digits the
    // fourth is neither a space nor a line end.
    if (data[i] != '\r') return -1;
    // A "\r" as the last byte may still be followed by "\n", so this asks for more data and leaves
    // i where it is.
    if (i + 1 >= data.size()) return 0;
    if (data[i + 1] != '\n') return -1;
    i += 2;
    return 1;
}

}  // namespace

HeadParse parse_response_head(std::string_view data, std::size_t max_headers) {
    // Filled in along the way and returned as it is whenever the data runs out; its state stays
    // Partial until the empty line is reached.
    HeadParse partial;
    std::size_t i = 0;
    // Empty lines before the status line are skipped.
    while (i < data.size() && (data[i] == '\r' || data[i] == '\n')) ++i;

    // "HTTP/1.0" or "HTTP/1.1".
    constexpr std::string_view prefix = "HTTP/1.";
    // Compared byte by byte so that a wrong start fails early: "HTT" is Partial, but "HTX" is
    // already Invalid.
    for (std::size_t k = 0; k < prefix.size(); ++k, ++i) {
        if (i >= data.size()) return partial;
        if (data[i] != prefix[k]) return invalid("invalid HTTP version");
    }
    if (i >= data.size()) return partial;
    if (data[i] != '0' && data[i] != '1') return invalid("invalid HTTP version");
    partial.response.version = data[i] == '0' ? 10 : 11;
    ++i;
    if (i >= data.size()) return partial;
    if (data[i] != ' ') return invalid("invalid HTTP version");
    ++i;

    // Three-digit status, then a reason phrase or the line end.
    unsigned status = 0;
    for (int k = 0; k < 3; ++k, ++i) {
        if (i >= data.size()) return partial;
        if (!ascii_isdigit(data[i])) return invalid("invalid response status");
        status = status * 10 + static_cast<unsigned>(data[i] - '0');
    }
    partial.response.status = status;
    if (i >= data.size()) return partial;
    // The reason phrase is optional; its characters are checked but not kept.
    if (data[i] == ' ') {
        ++i;
        while (i < data.size() && data[i] != '\r' && data[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(data[i])))
                return invalid("invalid response status");
            ++i;
        }
    }
    if (int end = line_end(data, i); end <= 0)
        return end == 0 ? partial : invalid("invalid response status");

    // Header lines up to the empty line.
    auto& headers = partial.response.headers;
    while (true) {
        if (i >= data.size()) return partial;
        if (data[i] == '\r' || data[i] == '\n') {
            int end = line_end(data, i);
            if (end == 0) return partial;
            if (end < 0) return invalid("invalid new line");
            partial.state = HeadParse::State::Complete;
            // Counts everything up to and including the empty line, so bytes from this offset on
            // follow the head. "HTTP/1.1 101" with two "\r\n" gives 16.
            partial.length = i;
            return partial;
        }
        // Tested after the empty line, so exactly max_headers lines are still accepted. With a
        // limit of 2, the first byte of a third header line triggers it.
        if (headers.size() == max_headers) {
            HeadParse too_many;
            too_many.state = HeadParse::State::TooManyHeaders;
            return too_many;
        }
        std::size_t name_start = i;
        // Spaces are not token characters, so a folded continuation line or a space before the
        // colon ends up as an invalid name.
        while (i < data.size() && data[i] != ':') {
            if (!is_token_char(static_cast<unsigned char>(data[i])))
                return invalid("invalid header name");
            ++i;
        }
        if (i >= data.size()) return partial;
        if (i == name_start) return invalid("invalid header name");
        std::string name(data.substr(name_start, i - name_start));
        ++i;
        while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
        std::size_t value_start = i;
        while (i < data.size() && data[i] != '\r' && data[i] != '\n') {
            if (!is_value_char(static_cast<unsigned char>(data[i])))
                return invalid("invalid header value");
            ++i;
        }
        // Leading and trailing blanks are not part of the value: ":  websocket " is stored as
        // "websocket".
        std::string_view value = data.substr(value_start, i - value_start);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        // The header is stored only after its line end has been seen, so a value cut off by the
        // end of the data is not mistaken for a whole one.
        int end = line_end(data, i);
        if (end == 0) return partial;
        if (end < 0) return invalid("invalid header value");
        headers.emplace_back(std::move(name), std::string(value));
    }
}

std::string accept_key(std::string_view key) {
    std::string input(key);
    // The fixed GUID that the WebSocket protocol (RFC 6455) appends to the key.
    input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters, and EVP_EncodeBlock adds a NUL,
    // hence 29. The returned n is 28, without the NUL.
    unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

const std::string* find_header(const HandshakeResponse& response, std::string_view name) {
    for (const auto& [n, v] : response.headers)
        if (ascii_iequals(n, name)) return &v;
    return nullptr;
}

std::optional<HandshakeError> verify_response(HandshakeResponse& response, std::string_view key,
                                              std::string body) {
    using Kind = HandshakeError::Kind;
    auto protocol = [](std::string detail) {
        return HandshakeError{Kind::Protocol, "WebSocket protocol error: " + detail, {}};
    };
    if (response.version < 11) return protocol("HTTP version must be 1.1 or higher");
    if (response.status != 101) {
        // Stored before the error is built, so the response inside the error carries the body.
        response.body = std::move(body);
        return HandshakeError{Kind::HandshakeRejected,
                              "HTTP error: " + status_text(response.status), response};
    }
    const std::string* upgrade = find_header(response, "Upgrade");
    if (!upgrade || !ascii_iequals(*upgrade, "websocket"))
        return protocol("No \"Upgrade: websocket\" header");
    const std::string* connection = find_header(response, "Connection");
    bool names_upgrade = false;
    if (connection) {
        std::string_view rest = *connection;
        // Splits the list at spaces and commas: "keep-alive, Upgrade" gives "keep-alive", an empty
        // piece and "Upgrade", which matches. Empty pieces simply do not match.
        while (!rest.empty() && !names_upgrade) {
            auto cut = rest.find_first_of(" ,");
            names_upgrade = ascii_iequals(rest.substr(0, cut), "Upgrade");
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        }
    }
    if (!names_upgrade) return protocol("No \"Connection: upgrade\" header");
    const std::string* accept = find_header(response, "Sec-WebSocket-Accept");
    // Compared exactly, unlike the header values above, because case is significant in base64.
    if (!accept || *accept != accept_key(key))
        return protocol("Key mismatch in \"Sec-WebSocket-Accept\" header");
    if (find_header(response, "Sec-WebSocket-Protocol"))
        return protocol("SubProtocol error: Server sent a subprotocol but none was requested");
    return std::nullopt;
}

}  // namespace lumbro::net
