/*
 * Translates between public HTTP messages and tunnel frames. For a framed request, encode_request
 * cleans the path, builds a merged header map and encodes the body; stream_request_headers gives a
 * streamed request an ordered list instead, using the same filter for hop-bound fields. The UTF-8
 * check on header values has to run before encoding, because request_headers silently skips a
 * value that fails it. On the way back, fill_response checks the status, decodes the body and
 * works out its length again. The functions keep no state between calls.
 */
#include "relay/forwarding.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "base/text.hpp"
#include "proto/base64.hpp"

namespace lumbro::relay {

namespace {

// The characters of an HTTP token, which is the grammar of a field name. Space, colon and control
// characters reach the default, so a name cannot break the header line it is written to.
bool token_char(char c) {
    if (ascii_isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~': return true;
        default: return false;
    }
}

bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!token_char(c)) return false;
    return true;
}

// Field values may carry any byte but control characters (HTAB excepted).
bool valid_value(std::string_view value) {
    // The byte is unsigned so that 0x80 and above compare as large numbers; as signed chars they
    // would be below 0x20 and be refused. CR and LF are refused, which keeps a value on its own
    // line.
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The field names that a Connection header lists are hop-by-hop too.
bool named_by_connection(const PublicRequest& request, std::string_view lower_name) {
    // Connection may be repeated and its items are matched in any case. With "close, X-Trace" the
    // items are "close" and "X-Trace", so x-trace is dropped from this request.
    for (const auto& field : request) {
        if (!ascii_iequals(field.name_string(), "connection")) continue;
        std::string_view rest = field.value();
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (ascii_iequals(item, lower_name)) return true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

// The length of the UTF-8 sequence that the lead byte announces (0: not a lead byte).
std::size_t utf8_length(unsigned char lead) {
    // Continuation bytes (0x80 to 0xbf) and values from 0xf8 match no mask and give 0. The result
    // is only what the lead byte claims; the bytes after it still need checking.
    if (lead < 0x80) return 1;
    if ((lead & 0xe0) == 0xc0) return 2;
    if ((lead & 0xf0) == 0xe0) return 3;
    if ((lead & 0xf8) == 0xf0) return 4;
    return 0;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[byte >> 4]);
    out.push_back(hex[byte & 0xf]);
}

}  // namespace

std::string percent_encode_invalid_utf8(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // Moves on by a whole sequence when it is valid and by one byte when it is not, so reading
    // resumes right after a bad byte. For the bytes 61 C3 28, "a" is copied, C3 announces two
    // bytes but 28 does not continue it, so the result is "a%C3(". A "%" already in the path is
    // left alone.
    for (std::size_t i = 0; i < path.size();) {
        auto n = utf8_length(static_cast<unsigned char>(path[i]));
        // A sequence cut short by the end of the path fails the length test and is encoded byte by
        // byte.
        if (n != 0 && i + n <= path.size() && is_valid_utf8(path.substr(i, n))) {
            out.append(path.substr(i, n));
            i += n;
        } else {
            append_percent_encoded(out, static_cast<unsigned char>(path[i]));
            ++i;
        }
    }
    return out;
}

std::string escape_for_log(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    for (unsigned char c : target) {
        // Space is encoded too and a line break becomes %0A, so a target stays one word on one log
        // line. A "%" is copied as it is, so a literal %0A in the target looks the same.
        if (c > 0x20 && c < 0x7f)
            out.push_back(static_cast<char>(c));
        else
            append_percent_encoded(out, c);
    }
    return out;
}

std::optional<std::string> non_utf8_header(const PublicRequest& request) {
    for (const auto& field : request)
        if (!is_valid_utf8(field.value())) return std::string(field.name_string());
    return std::nullopt;
}

std::optional<http::status> transfer_coding_refusal(const PublicRequest& request) {
    // Codings from repeated fields are gathered in order into one list, as if the fields were
    // joined by commas, because the place of "chunked" in the whole list decides the answer.
    std::vector<std::string> codings;
    // Kept apart from the list: a field that names no coding leaves the list empty but still
    // counts as present, and gets 400.
    bool present = false;
    for (const auto& field : request) {
        if (field.name() != http::field::transfer_encoding) continue;
        present = true;
        std::string_view rest = field.value();
        while (!rest.empty()) {
            auto comma = rest.find(',');
            auto item = trim(rest.substr(0, comma));
            if (!item.empty()) codings.push_back(ascii_lowercase(item));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!present) return std::nullopt;
    auto chunked = std::count(codings.begin(), codings.end(), "chunked");
    // "chunked, gzip" and "chunked, chunked" stop here with 400; "gzip" and "gzip, chunked" go on
    // to the 501 below; a single "chunked" passes. The empty test must come first, since back()
    // needs an element.
    if (codings.empty() || (chunked > 0 && (chunked > 1 || codings.back() != "chunked")))
        return http::status::bad_request;
    if (codings.size() > 1 || codings.back() != "chunked") return http::status::not_implemented;
    return std::nullopt;
}

bool hop_by_hop(std::string_view n) {
    // The comparison is exact, so callers have to lower-case the name first.
    return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "te" ||
           n == "trailer" || n == "transfer-encoding" || n == "upgrade" ||
           n == "proxy-authenticate" || n == "proxy-authorization";
}

std::optional<PublicTarget> split_public_target(std::string_view target) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    auto rest = target.substr(1);
    // The name ends at the first slash or question mark: "/demo?x=/y" gives "demo" and the tail
    // "?x=/y", which becomes "/?x=/y". For "/" the name is empty; its form is not checked here.
    auto end = rest.find_first_of("/?");
    // A view into `target`, so the returned name is valid only while that text lives. The path is
    // a copy of its own.
    auto name = rest.substr(0, end);
    if (end == std::string_view::npos) return PublicTarget{name, "/"};
    auto tail = rest.substr(end);
    // Built by appending: `"/" + std::string(tail)` inserts at the front, where GCC 12 at -O3
    // warns about an overlapping copy that cannot happen (-Wrestrict).
    std::string path;
    if (tail.front() == '?') {
        path.reserve(tail.size() + 1);
        path += '/';
    }
    path += tail;
    return PublicTarget{name, std::move(path)};
}

namespace {

// Fields of the visitor's request that the app never sees, framed or streamed: those of this
// connection, and the X-Forwarded-* fields the relay sets itself.
bool stays_on_this_hop(const PublicRequest& request, std::string_view lower) {
    // X-Forwarded-For is not listed, because both callers collect its values and add the visitor's
    // address. The scan of the request's Connection fields comes last, as it is the costliest
    // test.
    return hop_by_hop(lower) || lower == "expect" || lower == "x-forwarded-proto" || lower == "x-forwarded-host" ||
           lower == "x-forwarded-prefix" || named_by_connection(request, lower);
}

}  // namespace

proto::Headers request_headers(const PublicRequest& request, const ClientInfo& client) {
    proto::Headers headers;
    // Lower-case name -> the spelling first seen, so "Accept" and "accept" share one entry.
    std::map<std::string, std::string, std::less<>> spelling;
    std::string forwarded_for;
    std::optional<std::string> host;
    for (const auto& field : request) {
        std::string_view name = field.name_string();
        std::string_view value = field.value();
        auto lower = ascii_lowercase(name);
        // The body's framing belongs to this hop: the client frames the body it replays.
        if (lower == "content-length" || stays_on_this_hop(request, lower)) continue;
        // Frames carry UTF-8 text only (requests with other values are refused before).
        if (!is_valid_utf8(value) || !valid_name(name)) continue;
        // Host is noted for X-Forwarded-Host, first one winning, and then still goes on as an
        // ordinary header.
        if (lower == "host") {
            if (!host) host = std::string(value);
        }
        if (lower == "x-forwarded-for") {
            if (!forwarded_for.empty()) forwarded_for += ", ";
            forwarded_for += value;
            continue;
        }
        // With "Accept: a" followed by "accept: b", the second try_emplace finds the first
        // spelling, `fresh` is false, and headers["Accept"] becomes "a, b".
        auto [it, fresh] = spelling.try_emplace(lower, name);
        auto& slot = headers[it->second];
        // Cookie pairs are separated by semicolons, so joining them with a comma would run two
        // cookies together.
        if (!fresh) slot += lower == "cookie" ? "; " : ", ";
        slot += value;
    }
    if (!forwarded_for.empty()) forwarded_for += ", ";
    // The address the relay saw itself goes last; the entries before it are whatever the visitor's
    // request claimed.
    forwarded_for += client.address;
    headers["X-Forwarded-For"] = std::move(forwarded_for);
    headers["X-Forwarded-Proto"] = client.proto;
    if (host) headers["X-Forwarded-Host"] = *host;
    if (!client.prefix.empty()) headers["X-Forwarded-Prefix"] = client.prefix;
    return headers;
}

proto::HeaderList stream_request_headers(const PublicRequest& request, const ClientInfo& client, bool upgrade) {
    proto::HeaderList headers;
    std::string forwarded_for;
    std::optional<std::string> host;
    for (const auto& field : request) {
        std::string_view name = field.name_string();
        std::string_view value = field.value();
        auto lower = ascii_lowercase(name);
        // This has to come before the hop filter, which lists "upgrade" and would drop the field.
        if (upgrade && lower == "upgrade") {
            headers.emplace_back(name, value);
            continue;
        }
        if (stays_on_this_hop(request, lower) || !valid_name(name)) continue;
        if (lower == "host" && !host) host = std::string(value);
        if (lower == "x-forwarded-for") {
            if (!forwarded_for.empty()) forwarded_for += ", ";
            forwarded_for += value;
            continue;
        }
        headers.emplace_back(name, value);
    }
    // Whatever else the visitor's Connection said concerned its hop only.
    if (upgrade) headers.emplace_back("Connection", "Upgrade");
    if (!forwarded_for.empty()) forwarded_for += ", ";
    forwarded_for += client.address;
    headers.emplace_back("X-Forwarded-For", std::move(forwarded_for));
    headers.emplace_back("X-Forwarded-Proto", client.proto);
    if (host) headers.emplace_back("X-Forwarded-Host", *host);
    if (!client.prefix.empty()) headers.emplace_back("X-Forwarded-Prefix", client.prefix);
    return headers;
}

std::string encode_request(std::string_view req_id, const PublicRequest& request, std::string path,
                           const ClientInfo& client) {
    proto::Frame::Request frame;
    frame.req_id = std::string(req_id);
    frame.method = std::string(request.method_string());
    frame.path = percent_encode_invalid_utf8(path);
    frame.headers = request_headers(request, client);
    // Base64 lets a body of arbitrary bytes travel inside JSON text, at about four thirds of its
    // size.
    frame.body_b64 = proto::base64_encode(request.body());
    return proto::encode_frame(proto::Frame{std::move(frame)});
}

Result<> fill_response(proto::Frame::Response& frame, PublicResponse& response, bool head_request) {
    // A 1xx status is interim and cannot end a request, and a status line has room for three
    // digits only.
    if (frame.status < 200 || frame.status > 999)
        return fail("the tunnel answered with status {}", frame.status);
    auto& body = response.body();
    // Decoded straight into the body, which is not zero-filled first.
    std::optional<std::size_t> size;
    // The capacity is an upper bound; the callback's return value, the bytes really written,
    // becomes the body's size. Bad base64 returns 0 and leaves `size` empty, which carries the
    // failure out of the callback.
    body.resize_and_overwrite(proto::base64_decoded_capacity(frame.body_b64.size()), [&](char* p, std::size_t) {
        size = proto::base64_decode_to(frame.body_b64, p);
        return size.value_or(0);
    });
    if (!size) return fail("the tunnel answered with a body that is not base64");
    // Swapping with a temporary releases the encoded text now, where clear() could keep its memory
    // beside the decoded body.
    std::string().swap(frame.body_b64);

    response.result(frame.status);
    std::optional<std::string_view> length;
    for (const auto& [name, value] : frame.headers) {
        auto lower = ascii_lowercase(name);
        // Held back instead of copied: the decoded body decides the real length, and this value
        // serves only a HEAD answer.
        if (lower == "content-length") {
            length = value;
            continue;
        }
        if (hop_by_hop(lower) || !valid_name(name) || !valid_value(value)) continue;
        // insert adds a field where set would replace it, so several Set-Cookie headers all
        // survive.
        response.insert(name, value);
    }
    // These statuses never carry a body, so any bytes from the tunnel are discarded and no
    // Content-Length is written, for HEAD as well.
    bool no_body = frame.status == 204 || frame.status == 304;
    if (head_request || no_body) {
        body.clear();
        // A HEAD answer tells the length the GET would have had.
        if (head_request && !no_body && length && !length->empty() &&
            std::all_of(length->begin(), length->end(), ascii_isdigit))
            response.set(http::field::content_length, *length);
    } else {
        response.content_length(body.size());
    }
    return {};
}

}  // namespace lumbro::relay
