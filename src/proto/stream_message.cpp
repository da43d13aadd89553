// Stream messages: a fixed 6-byte header (kind, flags, stream id) and a payload per kind. The
// decoder checks everything a peer could later trip over (a header field that would split a
// request line, a chunk bigger than the window allows), so the rest of the program never sees
// a malformed message.

#include "proto/stream_message.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace lumbro::proto {

namespace {

constexpr std::size_t MAX_STRING16 = 0xffff;
constexpr std::size_t MAX_HEADER_COUNT = 0xffff;

// The characters of an HTTP token (method, field name).
bool is_tchar(unsigned char c) {
    // Bytes arrive as unsigned char, so values from 0x80 up stay large and fail every test here
    // instead of turning negative.
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). The neighbours
    // of the letters stay out, as '@' becomes 0x60, just below 'a', and '[' becomes 0x7b, just
    // above 'z'.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    // The loop alone would accept an empty string, and an empty method or field name must be
    // refused.
    if (s.empty()) return false;
    for (const unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// A request target goes into a request line as it is: no spaces, no controls.
bool is_target(std::string_view s) {
    if (s.empty()) return false;
    // Bytes above 0x7f pass, so a target with raw UTF-8 in it is accepted as it stands.
    for (const unsigned char c : s)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

// A field value may not end a line or a string early.
bool is_field_value(std::string_view s) {
    // The length is given because a view built from the bare literal would stop at the NUL and
    // leave it out of the search. An empty value passes.
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Both directions test flags against this mask, and a set bit outside it refuses the message. DATA
// with flags 0x03 leaves 0x03 & ~0x01 = 0x02, so it fails: UPGRADE belongs to OPEN alone.
std::uint8_t allowed_flags(StreamKind kind) {
    switch (kind) {
        case StreamKind::open: return stream_flags::END | stream_flags::UPGRADE;
        case StreamKind::head:
        case StreamKind::data: return stream_flags::END;
        case StreamKind::credit:
        case StreamKind::reset: return 0;
    }
    return 0;
}

// High byte first, so status 200 is written as 00 c8. Bits above the low 16 are dropped without an
// error, so a caller with a wider value has to check the range beforehand.
void put_u16(std::string& out, std::size_t v) {
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// The size is checked before anything is appended, because a length cut to 16 bits would make the
// reader take the rest of the string for the next field. `what` only names the field in the error.
Result<> put_string16(std::string& out, std::string_view s, std::string_view what) {
    if (s.size() > MAX_STRING16) return fail("{} of {} bytes is longer than 65535", what, s.size());
    put_u16(out, s.size());
    out.append(s);
    return {};
}

// Writes a count, then each name and value with its own length: the single field a: b becomes 00
// 01, 00 01 61, 00 01 62. On an error `out` keeps what was already written, so the caller must
// discard it. Errors give the field's position counted from 1. Reader::headers applies the same
// two checks, so a rule changed here has to change there too.
Result<> put_headers(std::string& out, const HeaderList& headers) {
    if (headers.size() > MAX_HEADER_COUNT) return fail("{} header fields are more than 65535", headers.size());
    put_u16(out, headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto& [name, value] = headers[i];
        if (!is_token(name)) return fail("header name {} is not a token", i + 1);
        if (!is_field_value(value)) return fail("header value {} holds CR, LF or NUL", i + 1);
        if (auto r = put_string16(out, name, "header name"); !r) return r;
        if (auto r = put_string16(out, value, "header value"); !r) return r;
    }
    return {};
}

// Reads the payload front to back; every read checks the bytes left.
class Reader {
public:
    // Holds a view and copies nothing, so the bytes must outlive the reader and the views that
    // string16 and rest hand out.
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    Result<std::uint16_t> u16(std::string_view what) {
        if (rest_.size() < 2) return fail("message ends inside {}", what);
        // The bytes are consumed only after the size check, so a failed read leaves the position
        // where it was.
        const auto v = static_cast<std::uint16_t>((byte(0) << 8) | byte(1));
        rest_.remove_prefix(2);
        return v;
    }

    Result<std::uint32_t> u32(std::string_view what) {
        if (rest_.size() < 4) return fail("message ends inside {}", what);
        const std::uint32_t v = (std::uint32_t{byte(0)} << 24) | (std::uint32_t{byte(1)} << 16) |
                                (std::uint32_t{byte(2)} << 8) | std::uint32_t{byte(3)};
        rest_.remove_prefix(4);
        return v;
    }

    // A length of 0 is valid and gives an empty view; whether empty is acceptable is for the
    // caller to decide. When the length runs past the end, its two bytes are already consumed, so
    // reading must stop at the first error.
    Result<std::string_view> string16(std::string_view what) {
        auto size = u16(what);
        if (!size) return std::unexpected(size.error());
        if (rest_.size() < *size) return fail("message ends inside {}", what);
        const auto s = rest_.substr(0, *size);
        rest_.remove_prefix(*size);
        return s;
    }

    Result<HeaderList> headers() {
        auto count = u16("the header count");
        if (!count) return std::unexpected(count.error());
        HeaderList list;
        list.reserve(*count);
        for (std::size_t i = 0; i < *count; ++i) {
            auto name = string16("a header name");
            if (!name) return std::unexpected(name.error());
            auto value = string16("a header value");
            if (!value) return std::unexpected(value.error());
            // Checked once both strings are read, so a field that is cut short is reported as a
            // message that ends early rather than as a bad name.
            if (!is_token(*name)) return fail("header name {} is not a token", i + 1);
            if (!is_field_value(*value)) return fail("header value {} holds CR, LF or NUL", i + 1);
            // The pair builds its own strings from the views, so the list stays valid after the
            // message buffer is gone.
            list.emplace_back(*name, *value);
        }
        return list;
    }

    // For payloads whose length follows from their own fields. Those that take everything left use
    // rest instead, where nothing can be left over.
    Result<> end() const {
        if (!rest_.empty()) return fail("{} bytes after the end of the message", rest_.size());
        return {};
    }

    std::string_view rest() const { return rest_; }

private:
    // Goes through unsigned char because a plain char may be signed: 0xc8 would become negative
    // and its sign bits would spoil the OR in u16 and u32. The index is not checked, so callers
    // compare the size first.
    unsigned byte(std::size_t i) const { return static_cast<unsigned char>(rest_[i]); }

    std::string_view rest_;
};

}  // namespace

// Gives the same six bytes that encode_stream_message puts before a DATA payload: stream 5 with
// END is 03 01 00 00 00 05. Nothing is checked here, so the caller keeps to a nonzero stream,
// flags allowed on DATA and a chunk of at most MAX_STREAM_DATA bytes.
std::string encode_data_header(std::uint32_t stream, std::uint8_t flags) {
    std::string out;
    out.reserve(STREAM_HEADER_SIZE);
    out.push_back(static_cast<char>(StreamKind::data));
    out.push_back(static_cast<char>(flags));
    put_u32(out, stream);
    return out;
}

// Writes the header, then the payload of whichever alternative is set. The text is local until the
// end, so an error at any step drops the partial message. The agreed version is not known here:
// for a peer below version 2 the caller must leave a HEAD's body empty, since decoding at that
// version refuses bytes after the fields.
Result<std::string> encode_stream_message(const StreamMessage& message) {
    if (message.stream == 0) return fail("stream id 0");
    std::string out;
    out.reserve(STREAM_HEADER_SIZE);
    // The wire number comes from the alternative's type and not from its index in the variant, so
    // reordering the variant would not change the format.
    const auto kind = std::visit(
        [](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, StreamMessage::Open>) return StreamKind::open;
            if constexpr (std::is_same_v<T, StreamMessage::Head>) return StreamKind::head;
            if constexpr (std::is_same_v<T, StreamMessage::Data>) return StreamKind::data;
            if constexpr (std::is_same_v<T, StreamMessage::Credit>) return StreamKind::credit;
            if constexpr (std::is_same_v<T, StreamMessage::Reset>) return StreamKind::reset;
        },
        message.kind);
    if ((message.flags & ~allowed_flags(kind)) != 0)
        return fail("flags {:#04x} are not allowed on this kind", message.flags);
    out.push_back(static_cast<char>(kind));
    out.push_back(static_cast<char>(message.flags));
    put_u32(out, message.stream);

    // Starts out as success and stays so for the kinds that append their payload directly.
    Result<> written;
    if (const auto* open = std::get_if<StreamMessage::Open>(&message.kind)) {
        if (!is_token(open->method)) return fail("method is not a token");
        if (!is_target(open->target)) return fail("target is empty or holds spaces or controls");
        written = put_string16(out, open->method, "method");
        // Each step runs only while the earlier ones succeeded, so the first error is the one
        // returned.
        if (written) written = put_string16(out, open->target, "target");
        if (written) written = put_headers(out, open->headers);
    } else if (const auto* head = std::get_if<StreamMessage::Head>(&message.kind)) {
        if (head->status < 100 || head->status > 999)
            return fail("status {} is not between 100 and 999", head->status);
        if (head->body.size() > MAX_STREAM_DATA)
            return fail("body of {} bytes in HEAD is larger than {}", head->body.size(), MAX_STREAM_DATA);
        put_u16(out, head->status);
        written = put_headers(out, head->headers);
        // The body has no length prefix; it is whatever follows the last field, so it must be
        // written last. If the fields failed, the append does not matter, as the error is returned
        // below and the text dropped.
        out.append(head->body);
    } else if (const auto* data = std::get_if<StreamMessage::Data>(&message.kind)) {
        if (data->bytes.size() > MAX_STREAM_DATA)
            return fail("data chunk of {} bytes is larger than {}", data->bytes.size(), MAX_STREAM_DATA);
        out.append(data->bytes);
    } else if (const auto* credit = std::get_if<StreamMessage::Credit>(&message.kind)) {
        if (credit->bytes == 0) return fail("credit of 0 bytes");
        put_u32(out, credit->bytes);
    } else if (const auto* reset = std::get_if<StreamMessage::Reset>(&message.kind)) {
        // The limit counts bytes, not characters, and a reason of exactly MAX_RESET_REASON bytes
        // is still accepted.
        if (reset->reason.size() > MAX_RESET_REASON)
            return fail("reset reason of {} bytes is longer than {}", reset->reason.size(), MAX_RESET_REASON);
        if (!is_valid_utf8(reset->reason)) return fail("reset reason is not UTF-8");
        out.append(reset->reason);
    }
    if (!written) return std::unexpected(written.error());
    return out;
}

// Checks the header first, then reads the payload by kind. OPEN and CREDIT leave the switch for
// the shared check that nothing follows; HEAD, DATA and RESET may take all that is left and return
// from their own case.
Result<StreamMessage> decode_stream_message(std::string_view bytes, int version) {
    if (bytes.size() < STREAM_HEADER_SIZE)
        return fail("stream message of {} bytes is shorter than its 6-byte header", bytes.size());
    const auto raw_kind = static_cast<unsigned char>(bytes[0]);
    // Must come before the cast: the switch below has no default and relies on the kind being one
    // of the five enumerators.
    if (raw_kind < 1 || raw_kind > 5) return fail("unknown stream message kind {}", raw_kind);
    const auto kind = static_cast<StreamKind>(raw_kind);

    StreamMessage message;
    message.flags = static_cast<std::uint8_t>(bytes[1]);
    if ((message.flags & ~allowed_flags(kind)) != 0)
        return fail("flags {:#04x} are not allowed on stream message kind {}", message.flags, raw_kind);
    Reader header(bytes.substr(2, 4));
    // Dereferenced without a test because the size check above guarantees the four bytes this
    // reader covers.
    message.stream = *header.u32("the stream id");
    if (message.stream == 0) return fail("stream id 0");

    Reader in(bytes.substr(STREAM_HEADER_SIZE));
    switch (kind) {
        case StreamKind::open: {
            auto method = in.string16("the method");
            if (!method) return std::unexpected(method.error());
            auto target = in.string16("the target");
            if (!target) return std::unexpected(target.error());
            auto headers = in.headers();
            if (!headers) return std::unexpected(headers.error());
            if (!is_token(*method)) return fail("method is not a token");
            if (!is_target(*target)) return fail("target is empty or holds spaces or controls");
            // The strings are copied, so a decoded OPEN can outlive `bytes`, unlike a DATA chunk
            // or a HEAD's body.
            message.kind = StreamMessage::Open{std::string(*method), std::string(*target), std::move(*headers)};
            break;
        }
        case StreamKind::head: {
            auto status = in.u16("the status");
            if (!status) return std::unexpected(status.error());
            auto headers = in.headers();
            if (!headers) return std::unexpected(headers.error());
            if (*status < 100 || *status > 999) return fail("status {} is not between 100 and 999", *status);
            // What follows the fields is body from version 2 on; before, it is a fault.
            if (version < 2) {
                if (auto done = in.end(); !done) return std::unexpected(done.error());
            } else if (in.rest().size() > MAX_STREAM_DATA) {
                return fail("body of {} bytes in HEAD is larger than {}", in.rest().size(), MAX_STREAM_DATA);
            }
            // The body is a view of the rest of the message, empty when the fields end it. Below
            // version 2 the check above has already shown that nothing is left.
            message.kind = StreamMessage::Head{*status, std::move(*headers), version < 2 ? std::string_view() : in.rest()};
            return message;
        }
        case StreamKind::data:
            if (in.rest().size() > MAX_STREAM_DATA)
                return fail("data chunk of {} bytes is larger than {}", in.rest().size(), MAX_STREAM_DATA);
            message.kind = StreamMessage::Data{in.rest()};
            return message;
        case StreamKind::credit: {
            auto granted = in.u32("the credit");
            if (!granted) return std::unexpected(granted.error());
            if (*granted == 0) return fail("credit of 0 bytes");
            message.kind = StreamMessage::Credit{*granted};
            break;
        }
        case StreamKind::reset:
            if (in.rest().size() > MAX_RESET_REASON)
                return fail("reset reason of {} bytes is longer than {}", in.rest().size(), MAX_RESET_REASON);
            if (!is_valid_utf8(in.rest())) return fail("reset reason is not UTF-8");
            message.kind = StreamMessage::Reset{std::string(in.rest())};
            return message;
    }
    // A CREDIT with five payload bytes, for instance, is read as four and refused here for the one
    // left over.
    if (auto done = in.end(); !done) return std::unexpected(done.error());
    return message;
}

}  // namespace lumbro::proto
