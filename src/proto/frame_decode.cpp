// Reading frames. Boost.JSON's streaming parser walks the text once; the handler below keeps the
// members that may be fields (the tag need not come first, so the kind may be known only at the
// end), and the fields are matched against the kind once the whole value has been read.
//
// Messages follow the usual serde-style wording ("invalid type: {found}, expected {what}",
// "missing field `x`", ...). Faults found while reading carry " at line {} column {}"; faults in
// the fields, found after reading, carry no position.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "proto/frame.hpp"

namespace lumbro::proto {

namespace {

namespace json = boost::json;

// Nesting at or beyond this depth, the outer value included, is refused.
constexpr int RECURSION_LIMIT = 128;

enum class Kind : std::uint8_t { ready, request, response, error, ping, pong };
constexpr std::array<std::string_view, 6> VARIANTS = {"Ready", "Request", "Response", "Error", "Ping", "Pong"};

enum class Field : std::uint8_t { tunnel_id, public_url, req_id, method, path, headers, body_b64, status, message, none };
constexpr std::array<std::string_view, 9> FIELD_NAMES = {"tunnel_id", "public_url", "req_id", "method", "path",
                                                         "headers",   "body_b64",   "status", "message"};

struct FieldList {
    std::array<Field, 5> fields;
    std::size_t size;
};

constexpr FieldList fields_of(Kind kind) {
    using enum Field;
    switch (kind) {
        case Kind::ready: return {{tunnel_id, public_url}, 2};
        case Kind::request: return {{req_id, method, path, headers, body_b64}, 5};
        case Kind::response: return {{req_id, status, headers, body_b64}, 4};
        case Kind::error: return {{req_id, message}, 2};
        default: return {{}, 0};
    }
}

// Equality with a literal, compared at the literal's fixed length.
template <std::size_t N>
bool is(std::string_view s, const char (&literal)[N]) {
    return s.size() == N - 1 && std::memcmp(s.data(), literal, N - 1) == 0;
}

// Runs for every member, so it is decided by length and first byte before one comparison.
Field field_named(std::string_view name) {
    switch (name.size()) {
        case 4: return is(name, "path") ? Field::path : Field::none;
        case 6:
            if (is(name, "req_id")) return Field::req_id;
            if (is(name, "method")) return Field::method;
            return is(name, "status") ? Field::status : Field::none;
        case 7:
            if (is(name, "headers")) return Field::headers;
            return is(name, "message") ? Field::message : Field::none;
        case 8: return is(name, "body_b64") ? Field::body_b64 : Field::none;
        case 9: return is(name, "tunnel_id") ? Field::tunnel_id : Field::none;
        case 10: return is(name, "public_url") ? Field::public_url : Field::none;
        default: return Field::none;
    }
}

std::optional<Kind> kind_tagged(std::string_view tag) {
    switch (tag.size()) {
        case 4:
            if (is(tag, "ping")) return Kind::ping;
            if (is(tag, "pong")) return Kind::pong;
            return std::nullopt;
        case 5:
            if (is(tag, "ready")) return Kind::ready;
            if (is(tag, "error")) return Kind::error;
            return std::nullopt;
        case 7: return is(tag, "request") ? std::optional(Kind::request) : std::nullopt;
        case 8: return is(tag, "response") ? std::optional(Kind::response) : std::nullopt;
        default: return std::nullopt;
    }
}

std::string_view name_of(Field f) { return FIELD_NAMES[static_cast<std::size_t>(f)]; }

// Rust's shortest round-trip float text without exponent, with ".0" when it has no point.
std::string float_text(double d) {
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d < 0 ? "-inf" : "inf");
    std::string out = std::signbit(d) ? "-" : "";
    d = std::fabs(d);
    if (d == 0) return out + "0.0";
    char buf[64];
    const auto end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
    const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const long point = exp + 1;  // digits before the decimal point
    const long k = static_cast<long>(digits.size());
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= k) {
        out += digits + std::string(static_cast<std::size_t>(point - k), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Code points that Rust's debug form of a string writes as \u{..}: controls, format and
// combining characters, separators other than the space, and code points that are not assigned
// or private. (A compact approximation of the Unicode tables for the ranges met in practice.)
bool debug_escaped(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad) return true;
    if (c < 0x300) return false;
    if (c <= 0x36f) return true;                                  // combining diacritical marks
    if (c >= 0x483 && c <= 0x489) return true;                    // combining Cyrillic
    if (c >= 0x591 && c <= 0x5bd) return true;                    // Hebrew points
    if (c >= 0x610 && c <= 0x61a) return true;                    // Arabic marks
    if (c >= 0x64b && c <= 0x65f) return true;
    if (c == 0x61c || c == 0x6dd || c == 0x70f) return true;      // format characters
    if (c >= 0x1ab0 && c <= 0x1aff) return true;
    if (c >= 0x1dc0 && c <= 0x1dff) return true;
    if (c >= 0x200b && c <= 0x200f) return true;                  // zero-width, direction marks
    if (c >= 0x2028 && c <= 0x202e) return true;                  // separators, embeddings
    if (c >= 0x2060 && c <= 0x206f) return true;
    if (c >= 0x20d0 && c <= 0x20ff) return true;                  // combining marks for symbols
    if (c >= 0xd800 && c <= 0xf8ff) return true;                  // surrogates, private use
    if (c >= 0xfe00 && c <= 0xfe0f) return true;                  // variation selectors
    if (c >= 0xfe20 && c <= 0xfe2f) return true;
    if (c == 0xfeff || (c >= 0xfff0 && c <= 0xfffb) || c == 0xfffe || c == 0xffff) return true;
    if (c >= 0xe0000) return true;                                // tags, selectors, private use
    return false;
}

// A string as Rust's debug form writes it: quoted, with \" \\ \n \r \t \0 and \u{..} escapes.
std::string debug_string(std::string_view s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
        if (i + len > s.size()) len = 1;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (debug_escaped(c))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

// One JSON value as far as checking it against a field needs it.
struct Held {
    enum class Type : std::uint8_t { string, integer, floating, boolean, null, map, seq };
    Type type = Type::null;
    bool negative = false;   // integer: below zero (value in `integer`)
    std::uint64_t integer = 0;  // magnitude
    double floating = 0;
    bool boolean = false;
    std::string text;
    Headers map;             // entries of an object kept as headers
    std::string map_fault;   // description of its first member value that is not a string

    // The found part of an "invalid type" or "invalid value" message.
    std::string describe() const {
        switch (type) {
            case Type::string: return "string " + debug_string(text);
            case Type::integer: return fmt::format("integer `{}{}`", negative ? "-" : "", integer);
            case Type::floating: return fmt::format("floating point `{}`", float_text(floating));
            case Type::boolean: return boolean ? "boolean `true`" : "boolean `false`";
            case Type::null: return "unit value";
            case Type::map: return "map";
            case Type::seq: return "sequence";
        }
        return {};
    }
};

std::string invalid_type(const Held& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found.describe(), expected);
}

// Where a fault found while reading lies, relative to the offset at which the parser stopped.
struct Fault {
    std::string message;
    std::size_t delta = 0;   // position = stop offset + delta
    bool skip_space = false; // then past any white space
    bool peek = false;       // position is the byte at the stop offset, counted from one
};

// The parser handler. Depth counts the open objects and arrays, the outer value included.
class Reader {
public:
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    std::optional<Fault> fault;
    std::optional<Kind> kind;
    bool array_form = false;
    std::size_t elements = 0;  // array form: elements after the tag
    // Per field: the value of its first occurrence, and where it occurred first and second
    // (counting the members of the outer object; the array form has no repeats).
    struct Kept {
        Held value;
        std::size_t first = NONE;
        std::size_t second = NONE;
    };
    static constexpr std::size_t NONE = std::size_t(-1);
    std::array<Kept, 9> kept;

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return open(Held::Type::map, ec); }
    bool on_array_begin(json::error_code& ec) { return open(Held::Type::seq, ec); }

    bool on_object_end(std::size_t, json::error_code& ec) { return close(ec); }
    bool on_array_end(std::size_t, json::error_code& ec) { return close(ec); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (key_wanted()) key_part(s);
        return true;
    }

    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (!key_wanted()) return true;
        key_part(s);
        in_key_ = false;
        if (depth_ == 2) return true;  // a header name; its value follows
        // A member of the outer object.
        ++member_;
        slot_ = Slot::ignore;
        if (is(key_, "type")) {
            if (tag_seen_) return stop({"duplicate field `type`", 1, true}, ec);
            tag_seen_ = true;
            slot_ = Slot::tag;
        } else if (const Field f = field_named(key_); f != Field::none) {
            slot_ = Slot::capture;
            field_ = f;
        }
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        if (!in_string_) begin_string();
        if (string_target_) string_target_->append(s.data(), s.size());
        return true;
    }

    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        if (!in_string_) begin_string();
        in_string_ = false;
        if (string_target_) string_target_->append(s.data(), s.size());
        switch (string_role_) {
            case StringRole::tag: return tag(ec);
            case StringRole::top: {
                Held h;
                h.type = Held::Type::string;
                h.text = std::move(scratch_);
                return stop({invalid_type(h, "internally tagged enum Frame"), 1}, ec);
            }
            case StringRole::header:
                // Names usually arrive in order; the hint makes that case cheap.
                headers_->map.insert_or_assign(headers_->map.end(), std::move(key_), std::move(scratch_));
                return true;
            default: return true;
        }
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }

    bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) {
        Held h;
        if (v == 0 && !s.empty() && s.front() == '-') {
            // "-0" is a float to the field checks, as it is in most JSON readers.
            h.type = Held::Type::floating;
            h.floating = -0.0;
        } else {
            h.type = Held::Type::integer;
            h.negative = v < 0;
            h.integer = v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        }
        return scalar(std::move(h), 0, ec);
    }

    bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
        Held h;
        h.type = Held::Type::integer;
        h.integer = v;
        return scalar(std::move(h), 0, ec);
    }

    bool on_double(double v, json::string_view, json::error_code& ec) {
        if (!std::isfinite(v)) return stop({"number out of range", 0}, ec);
        Held h;
        h.type = Held::Type::floating;
        h.floating = v;
        return scalar(std::move(h), 0, ec);
    }

    bool on_bool(bool v, json::error_code& ec) {
        Held h;
        h.type = Held::Type::boolean;
        h.boolean = v;
        return scalar(std::move(h), v ? 4 : 5, ec);
    }

    bool on_null(json::error_code& ec) { return scalar(Held{}, 4, ec); }

    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    // What the next value at depth 1 is.
    enum class Slot : std::uint8_t { ignore, tag, capture };
    enum class StringRole : std::uint8_t { none, top, tag, field, header };

    bool stop(Fault f, json::error_code& ec) {
        fault = std::move(f);
        ec = json::error::test_failure;  // stops the parser; `fault` says what happened
        return false;
    }

    void key_part(json::string_view s) {
        if (!in_key_) {
            key_.clear();
            in_key_ = true;
        }
        key_.append(s.data(), s.size());
    }

    bool key_wanted() const { return depth_ == 1 ? !array_form : (depth_ == 2 && headers_ != nullptr); }

    // Decides the role of a value that starts at depth 1 (in the array form, by its position).
    Slot next_slot() {
        if (!array_form) return slot_;
        if (!tag_seen_) {
            tag_seen_ = true;
            return Slot::tag;
        }
        const auto list = fields_of(*kind);
        const std::size_t index = elements++;
        if (index >= list.size) return Slot::ignore;
        field_ = list.fields[index];
        return Slot::capture;
    }

    // The value to fill for the current member, or null when its field occurred before.
    Held* capture(Held::Type type) {
        Kept& k = kept[static_cast<std::size_t>(field_)];
        if (k.first != NONE) {
            if (k.second == NONE) k.second = member_;
            return nullptr;
        }
        k.first = member_;
        k.value.type = type;
        return &k.value;
    }

    // A value that is a header's: anything but a string spoils the map.
    void header_fault(const Held& found) {
        if (headers_->map_fault.empty()) headers_->map_fault = found.describe();
    }

    bool open(Held::Type type, json::error_code& ec) {
        const char* const name = type == Held::Type::map ? "map" : "sequence";
        if (depth_ == 0) {
            array_form = type == Held::Type::seq;
        } else if (depth_ == 1) {
            const Slot slot = next_slot();
            if (slot == Slot::tag) return stop({fmt::format("invalid type: {}, expected variant identifier", name), 0}, ec);
            if (slot == Slot::capture) {
                Held* h = capture(type);
                if (h != nullptr && type == Held::Type::map && field_ == Field::headers) headers_ = h;
            }
        } else if (depth_ == 2 && headers_ != nullptr) {
            Held found;
            found.type = type;
            header_fault(found);
        }
        if (++depth_ >= RECURSION_LIMIT) return stop({"recursion limit exceeded", 0, false, true}, ec);
        return true;
    }

    bool close(json::error_code& ec) {
        --depth_;
        if (depth_ == 1) headers_ = nullptr;
        if (depth_ == 0 && !tag_seen_) return stop({"missing field `type`", 1}, ec);
        return true;
    }

    void begin_string() {
        in_string_ = true;
        string_target_ = nullptr;
        string_role_ = StringRole::none;
        if (depth_ == 0) {
            string_role_ = StringRole::top;
            scratch_.clear();
            string_target_ = &scratch_;
        } else if (depth_ == 1) {
            switch (next_slot()) {
                case Slot::tag:
                    string_role_ = StringRole::tag;
                    scratch_.clear();
                    string_target_ = &scratch_;
                    break;
                case Slot::capture:
                    string_role_ = StringRole::field;
                    if (Held* h = capture(Held::Type::string)) string_target_ = &h->text;
                    break;
                case Slot::ignore: break;
            }
        } else if (depth_ == 2 && headers_ != nullptr && headers_->map_fault.empty()) {
            string_role_ = StringRole::header;
            scratch_.clear();
            string_target_ = &scratch_;
        }
    }

    bool tag(json::error_code& ec) {
        if ((kind = kind_tagged(scratch_))) return true;
        return stop({fmt::format("unknown variant `{}`, expected one of `ready`, `request`, `response`, `error`, "
                                 "`ping`, `pong`",
                                 scratch_),
                     1},
                    ec);
    }

    // A number, boolean or null; `length` is how far its end lies past the parser's stop offset.
    bool scalar(Held h, std::size_t length, json::error_code& ec) {
        if (depth_ == 0) return stop({invalid_type(h, "internally tagged enum Frame"), length}, ec);
        if (depth_ == 1) {
            const Slot slot = next_slot();
            if (slot == Slot::tag) return stop({invalid_type(h, "variant identifier"), length}, ec);
            if (slot == Slot::capture) {
                if (Held* target = capture(h.type)) *target = std::move(h);
            }
        } else if (depth_ == 2 && headers_ != nullptr) {
            header_fault(h);
        }
        return true;
    }

    int depth_ = 0;
    bool tag_seen_ = false;
    Slot slot_ = Slot::ignore;
    Field field_ = Field::none;
    Held* headers_ = nullptr;  // the object being kept as headers, while inside it
    std::size_t member_ = 0;   // members of the outer object so far
    bool in_key_ = false;
    bool in_string_ = false;
    StringRole string_role_ = StringRole::none;
    std::string* string_target_ = nullptr;
    std::string key_;
    std::string scratch_;
};

// Line and column of a byte offset: lines count from one, the column is the number of bytes
// since the line began (so a fault at the first byte of a line is column 1 when peeked).
std::string position_suffix(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, index - line_start);
}

std::string located(std::string_view text, const Fault& fault, std::size_t stop) {
    std::size_t index = stop + fault.delta;
    if (fault.skip_space)
        while (index < text.size() && (text[index] == ' ' || text[index] == '\t' || text[index] == '\n' || text[index] == '\r'))
            ++index;
    if (fault.peek) index = std::min(text.size(), stop + 1);
    return fault.message + position_suffix(text, index);
}

// Checks one kept value against the field it stands for; the error text when it does not fit.
std::optional<std::string> check(Field field, const Held& h) {
    using T = Held::Type;
    switch (field) {
        case Field::status:
            if (h.type == T::integer) {
                if (h.negative || h.integer > 65535) return fmt::format("invalid value: {}, expected u16", h.describe());
                return std::nullopt;
            }
            return invalid_type(h, "u16");
        case Field::headers:
            if (h.type != T::map) return invalid_type(h, "a map");
            if (!h.map_fault.empty()) return fmt::format("invalid type: {}, expected a string", h.map_fault);
            return std::nullopt;
        default:
            if (h.type != T::string) return invalid_type(h, "a string");
            return std::nullopt;
    }
}

using Kept = std::array<Reader::Kept, 9>;

Held& value_of(Kept& kept, Field f) { return kept[static_cast<std::size_t>(f)].value; }

// Moves the checked values into the frame of the given kind.
Frame build(Kind kind, Kept& kept) {
    auto take = [&](Field f) -> std::string&& { return std::move(value_of(kept, f).text); };
    auto headers = [&]() -> Headers&& { return std::move(value_of(kept, Field::headers).map); };
    switch (kind) {
        case Kind::ready: return {Frame::Ready{take(Field::tunnel_id), take(Field::public_url)}};
        case Kind::request:
            return {Frame::Request{take(Field::req_id), take(Field::method), take(Field::path), headers(),
                                   take(Field::body_b64)}};
        case Kind::response: {
            const auto status = static_cast<std::uint16_t>(value_of(kept, Field::status).integer);
            return {Frame::Response{take(Field::req_id), status, headers(), take(Field::body_b64)}};
        }
        case Kind::error: return {Frame::Error{take(Field::req_id), take(Field::message)}};
        case Kind::ping: return {Frame::Ping{}};
        case Kind::pong: return {Frame::Pong{}};
    }
    return {};
}

// Matches the members of an object against the kind's fields. Members are judged in the order
// they came: the first fault is a field's first occurrence with a wrong value or its second
// occurrence, whichever came earlier; then the first field of the table that never occurred.
Result<Frame> match_object(Kind kind, Kept& kept) {
    const auto list = fields_of(kind);
    std::size_t fault_at = Reader::NONE;
    std::string fault;
    for (std::size_t i = 0; i < list.size; ++i) {
        const Field f = list.fields[i];
        const auto& k = kept[static_cast<std::size_t>(f)];
        if (k.first == Reader::NONE) continue;
        if (k.first < fault_at) {
            if (auto error = check(f, k.value)) {
                fault_at = k.first;
                fault = std::move(*error);
                continue;
            }
        }
        if (k.second < fault_at) {
            fault_at = k.second;
            fault = fmt::format("duplicate field `{}`", name_of(f));
        }
    }
    if (fault_at != Reader::NONE) return fail(std::move(fault));
    for (std::size_t i = 0; i < list.size; ++i)
        if (kept[static_cast<std::size_t>(list.fields[i])].first == Reader::NONE)
            return fail("missing field `{}`", name_of(list.fields[i]));
    return build(kind, kept);
}

// Matches the elements after the tag against the kind's fields by position.
Result<Frame> match_array(Kind kind, Kept& kept, std::size_t elements) {
    const auto list = fields_of(kind);
    for (std::size_t i = 0; i < list.size; ++i) {
        if (i >= elements)
            return fail("invalid length {}, expected struct variant Frame::{} with {} elements", i,
                        VARIANTS[static_cast<std::size_t>(kind)], list.size);
        if (auto error = check(list.fields[i], value_of(kept, list.fields[i]))) return fail(std::move(*error));
    }
    if (elements > list.size)
        return fail("invalid length {}, expected {} element{} in sequence", elements, list.size, list.size == 1 ? "" : "s");
    return build(kind, kept);
}

}  // namespace

Result<Frame> decode_frame(std::string_view text, Utf8Checked checked) {
    json::parse_options options;
    options.max_depth = RECURSION_LIMIT + 8;  // the handler enforces the limit itself
    options.allow_invalid_utf8 = checked == Utf8Checked::by_websocket;
    json::basic_parser<Reader> parser(options);
    json::error_code ec;
    const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
    Reader& reader = parser.handler();
    if (reader.fault) return fail(located(text, *reader.fault, stop));
    if (ec) return fail(located(text, Fault{ec.message(), 0, false, true}, stop));

    auto frame = reader.array_form ? match_array(*reader.kind, reader.kept, reader.elements)
                                   : match_object(*reader.kind, reader.kept);
    if (!frame) return frame;

    // Only white space may follow the value.
    if (stop < text.size()) return fail(located(text, Fault{"trailing characters", 0, false, true}, stop));
    return frame;
}

}  // namespace lumbro::proto
