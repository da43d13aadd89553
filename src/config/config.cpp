/*
 * Keeps the settings as JSON in a single file and converts between that text and the record.
 * Loading resolves the path, reads the file, checks its encoding and feeds a streaming parser
 * whose handler fills the record; saving renders the record, creates the folders and replaces the
 * file. A missing file or JSON of the wrong shape gives the default record, while a failed read or
 * invalid UTF-8 is an error.
 */
#include "config/config.hpp"

#include <cstdlib>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>

#include "base/text.hpp"
#include "config/files.hpp"

namespace lumbro::config {

namespace fs = std::filesystem;

Result<fs::path> config_path() {
    auto folders = known_folders();
    if (!folders) return fail("could not resolve config dir");
    return folders->roaming / "lumbro" / "lumbro" / "config" / "config.json";
}

Result<std::string> server_url(const Config& config) {
    if (!config.server) return fail("server not set. Pass --server https://your-domain or set it with login.");
    return *config.server;
}

// ---- the file's text ----

namespace {

// Bytes from 0x80 up are copied as they are, so the output is valid JSON only when the input is
// valid UTF-8.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        // Without the unsigned cast, a signed char from a multi-byte character would be below 0x20
        // and be escaped as a control character.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(ch);
        }
    }
    out.push_back('"');
}

// The key is written without escaping, so it must not contain quotes, backslashes or control
// characters. An empty optional becomes null, which on_null reads back as empty.
void append_member(std::string& out, std::string_view key, const std::optional<std::string>& value,
                   bool last) {
    out += "  \"";
    out += key;
    out += "\": ";
    if (value)
        append_json_string(out, *value);
    else
        out += "null";
    out += last ? "\n" : ",\n";
}

// Reads the top-level object; any shape other than {"server"|"token"|"tunnel_id": string|null,
// other keys: anything} fails. A known key given twice fails too.
struct ConfigHandler {
    // The parser requires these four limits from its handler; the largest size_t value means no
    // practical limit.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Config config;
    // Number of objects and arrays now open. Since a top-level array is refused, depth 1 means
    // directly inside the top-level object.
    int depth = 0;
    std::string key;
    std::string value;
    std::optional<std::string>* target = nullptr;  // the known field the current value belongs to
    // Holds known keys only, because the insert is reached just when target is set; unknown keys
    // may repeat.
    std::unordered_set<std::string> seen;

    bool top_value(boost::system::error_code& ec) {
        // A scalar at depth 0 is not an object; at depth 1 it is a member value.
        if (depth == 0) {
            ec = boost::json::error::syntax;
            return false;
        }
        return true;
    }
    // A known field takes a string or null, so the callbacks for other kinds of value come through
    // here.
    bool known_needs_string(boost::system::error_code& ec) {
        if (depth == 1 && target) {
            ec = boost::json::error::syntax;
            return false;
        }
        return true;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code& ec) {
        if (!known_needs_string(ec)) return false;
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(boost::system::error_code& ec) {
        // An array at the top must be refused here: it would raise depth to 1 and its elements
        // would pass for members of the object.
        if (depth == 0 || !known_needs_string(ec)) {
            ec = boost::json::error::syntax;
            return false;
        }
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    // A key may arrive in pieces, with the last one going to on_key. Keys of nested objects are
    // ignored, so {"x": {"token": "a"}} leaves the token unset.
    bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
        if (depth == 1) key.append(s);
        return true;
    }
    bool on_key(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (depth != 1) return true;
        key.append(s);
        target = nullptr;
        if (key == "server") target = &config.server;
        if (key == "token") target = &config.token;
        if (key == "tunnel_id") target = &config.tunnel_id;
        if (target && !seen.insert(key).second) ec = boost::json::error::syntax;
        // Cleared even for a duplicate or unknown key, so the next key starts from nothing.
        key.clear();
        return !ec;
    }
    bool on_string_part(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (!top_value(ec)) return false;
        if (depth == 1 && target) value.append(s);
        return true;
    }
    bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
        if (!top_value(ec)) return false;
        if (depth == 1 && target) {
            // Adds the last piece to those gathered by on_string_part before storing the whole.
            value.append(s);
            *target = std::move(value);
            // A moved-from string has an unspecified value, and the next field appends to it.
            value.clear();
            target = nullptr;
        }
        return true;
    }
    bool on_null(boost::system::error_code& ec) {
        if (!top_value(ec)) return false;
        if (depth == 1 && target) {
            target->reset();
            target = nullptr;
        }
        return true;
    }
    // Refuses a number or boolean at the top level or for a known key, and lets it pass for
    // unknown keys and inside nested values.
    bool scalar(boost::system::error_code& ec) { return top_value(ec) && known_needs_string(ec); }
    bool on_number_part(std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_int64(std::int64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_double(double, std::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }
    bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
    bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

std::string render_config(const Config& config) {
    std::string out = "{\n";
    append_member(out, "server", config.server, false);
    append_member(out, "token", config.token, false);
    append_member(out, "tunnel_id", config.tunnel_id, true);
    out += "}";
    return out;
}

std::optional<Config> parse_config(std::string_view text) {
    // Default options keep to standard JSON, so comments and trailing commas make the text fail.
    boost::json::basic_parser<ConfigHandler> parser(boost::json::parse_options{});
    boost::system::error_code ec;
    // The false says that no more text follows, so an unfinished object is an error. Comparing n
    // with the size refuses anything after the closing brace, such as a second object.
    auto n = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || n != text.size() || !parser.done()) return std::nullopt;
    return std::move(parser.handler().config);
}

// ---- the file ----

std::string path_text(const fs::path& path) { return native_text(path); }

Result<Config> load_config() {
    auto path = config_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    // A failed check counts as a missing file, so the caller gets the defaults and not an error.
    if (!fs::exists(*path, ec) || ec) return Config{};

    auto reading = [&](Error cause) {
        return std::unexpected(std::move(cause).context(fmt::format("reading {}", path_text(*path))));
    };
    auto text = read_file(*path);
    if (!text) return reading(std::move(text.error()));
    // Tested before parsing so that bad bytes are reported; the parser would refuse them too, but
    // that would end as the default record.
    if (!is_valid_utf8(*text)) return reading(Error("stream did not contain valid UTF-8"));
    return parse_config(*text).value_or(Config{});
}

// Writes the three known fields alone, so other keys that loading skipped do not survive a load
// followed by a save.
Result<> save_config(const Config& config) {
    auto path = config_path();
    if (!path) return std::unexpected(path.error());
    // The folders must come first, because replace_file creates its temporary file next to the
    // target.
    if (auto made = make_private_folders(path->parent_path()); !made) return made;
    if (auto written = replace_file(*path, render_config(config)); !written)
        return std::unexpected(
            std::move(written.error()).context(fmt::format("writing {}", path_text(*path))));
    return {};
}

}  // namespace lumbro::config
