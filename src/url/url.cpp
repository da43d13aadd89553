/*
 * Parses a URL string into its components, edits them and writes them back as text. Url::parse and
 * the setters run the same state machine, detail::Parser, which walks the input byte by byte,
 * gathers text in a buffer and stores each finished component in the Url it was given. A setter
 * starts the machine in a middle state, works on a copy and replaces the original only on success.
 * The components are the source of truth: href_ is derived from them, so serialise must run after
 * a change.
 */
#include "url/url.hpp"

#include <array>
#include <cstddef>

#include "base/text.hpp"
#include "url/host.hpp"

namespace lumbro::url {

namespace {

// -1 marks a scheme that is special but has no default port; default_port skips it,
// is_special_scheme does not.
constexpr std::array<std::pair<std::string_view, int>, 6> SPECIAL_SCHEMES{{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// Percent-encode sets, each a superset of the one before it.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Unlike the fragment set, this one has '#', which would otherwise end the query when the URL is
// parsed again, and lacks the backquote.
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// The apostrophe is escaped for special schemes only.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= ']') || c == '|';
}

constexpr char HEX[] = "0123456789ABCDEF";

// Takes an unsigned byte so that the shift gives a table index from 0 to 15 for non-ASCII bytes
// too.
void percent_encode_byte(std::string& out, unsigned char c) {
    out += '%';
    out += HEX[c >> 4];
    out += HEX[c & 0xF];
}

// None of the sets holds '%', so escapes already in the input pass through and are not encoded
// twice.
template <class Set>
void percent_encode_into(std::string& out, std::string_view s, Set in_set) {
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c))
            percent_encode_byte(out, c);
        else
            out += ch;
    }
}

bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Accepts '|' as well as ':'. The path state rewrites it to ':' when it stores the segment, which
// is why shorten_path can test for the normalised form alone.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_isalpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && ascii_isalpha(s[0]) && s[1] == ':';
}
// The escaped spelling counts as a dot too, so "%2e" cannot slip into a stored path as an ordinary
// segment.
bool is_single_dot_segment(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot_segment(std::string_view s) {
    return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
           ascii_iequals(s, "%2e%2e");
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (auto [name, port] : SPECIAL_SCHEMES)
        if (name == scheme && port >= 0) return static_cast<std::uint16_t>(port);
    return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
    for (auto [name, port] : SPECIAL_SCHEMES)
        if (name == scheme) return true;
    return false;
}

// Unlike the sets above, this encodes '%' itself and turns a space into '+', so '&', '=' and '+'
// in a name or value cannot be taken for separators.
std::string form_urlencode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (ascii_isalnum(ch) || c == '*' || c == '-' || c == '.' || c == '_')
            out += ch;
        else if (c == ' ')
            out += '+';
        else
            percent_encode_byte(out, c);
    }
    return out;
}

namespace detail {

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_authority_slashes,
    path_or_authority,
    special_authority_ignore_slashes,
    authority,
    host,
    hostname,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The basic URL parser, without a base URL. With a state override it edits an existing URL the
// way the setters need.
class Parser {
public:
    Parser(Url& url, std::string_view input, std::optional<State> state_override)
        : url_(url), input_(input), override_(state_override) {}

    // Returns the failure message, or nothing on success (a setter's early return included).
    std::optional<std::string> run();

private:
    static constexpr int END = -1;

    // Returns an int so that END differs from every byte value; a position outside the input reads
    // as END.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size()
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                   : END;
    }
    // The bytes after the current one, for lookahead; empty at the end of the input.
    std::string_view remaining() const {
        auto next = static_cast<std::size_t>(pointer_ + 1);
        return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
    }
    // Reads the scheme stored in the URL, not the buffer, so during a scheme edit it still answers
    // for the old scheme.
    bool special() const { return is_special_scheme(url_.scheme_); }
    bool ends_component(int c) const {
        return c == END || c == '/' || c == '?' || c == '#' || (special() && c == '\\');
    }
    void shorten_path() {
        auto& path = url_.path_;
        if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
            return;
        if (!path.empty()) path.pop_back();
    }

    Url& url_;
    // An owned copy, since run rewrites it before parsing.
    std::string input_;
    std::optional<State> override_;
    // Signed, because some states step back from position 0 to -1 before the loop moves forward
    // again.
    std::ptrdiff_t pointer_ = 0;
    // Text of the component being read. A state clears it before handing over, except where a
    // drive letter is carried from the file host into the path.
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
};

std::optional<std::string> Parser::run() {
    // Work on valid UTF-8: every non-ASCII code point is handled as its bytes from here on.
    input_ = utf8_scrub(input_);
    // Only a full parse trims the ends. In a setter the space is data: set_path(" a") on an http
    // URL gives "/%20a".
    if (!override_) {
        std::size_t begin = 0, end = input_.size();
        while (begin < end && is_c0_control_or_space(input_[begin])) ++begin;
        while (end > begin && is_c0_control_or_space(input_[end - 1])) --end;
        input_ = input_.substr(begin, end - begin);
    }
    std::erase_if(input_, is_tab_or_newline);

    State state = override_.value_or(State::scheme_start);
    // The loop advances after each state, so a state that wants the next one to see the same byte
    // steps pointer_ back first.
    for (;; ++pointer_) {
        int c = at(pointer_);
        switch (state) {
        case State::scheme_start:
            if (c != END && ascii_isalpha(static_cast<char>(c))) {
                buffer_ += ascii_lower(static_cast<char>(c));
                state = State::scheme;
            } else if (!override_) {
                state = State::no_scheme;
                --pointer_;
            } else {
                return "invalid scheme";
            }
            break;

        case State::scheme:
            if (c != END && (ascii_isalnum(static_cast<char>(c)) || c == '+' || c == '-' || c == '.')) {
                buffer_ += ascii_lower(static_cast<char>(c));
            } else if (c == ':') {
                if (override_) {
                    // A scheme cannot move between special and non-special. These three refusals
                    // count as success but change nothing, so set_scheme reports false.
                    if (special() != is_special_scheme(buffer_)) return std::nullopt;
                    // A file URL holds neither credentials nor a port.
                    if ((url_.includes_credentials() || url_.port_) && buffer_ == "file")
                        return std::nullopt;
                    // A file URL with an empty host would become, for instance, an http URL
                    // without one.
                    if (url_.scheme_ == "file" && url_.host_ && url_.host_->empty())
                        return std::nullopt;
                }
                url_.scheme_ = buffer_;
                if (override_) {
                    if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
                    return std::nullopt;
                }
                buffer_.clear();
                // Tested before special(), which is true for "file" as well.
                if (url_.scheme_ == "file") {
                    state = State::file;
                } else if (special()) {
                    state = State::special_authority_slashes;
                } else if (remaining().starts_with('/')) {
                    state = State::path_or_authority;
                    // Skips the slash just seen by lookahead, so the next state starts on the byte
                    // after it.
                    ++pointer_;
                } else {
                    // With no slash after the colon the path is one opaque string, held in
                    // path_[0]; the opaque path state relies on that element being there.
                    url_.opaque_path_ = true;
                    url_.path_.assign(1, std::string());
                    state = State::opaque_path;
                }
            } else if (!override_) {
                buffer_.clear();
                state = State::no_scheme;
                // Starts again from the first byte once the loop has advanced.
                pointer_ = -1;
            } else {
                return "invalid scheme";
            }
            break;

        case State::no_scheme:
            // Without a base URL there is nothing to resolve against.
            return "relative URL without a base";

        case State::special_authority_slashes:
            state = State::special_authority_ignore_slashes;
            if (c == '/' && remaining().starts_with('/'))
                ++pointer_;
            else
                --pointer_;
            break;

        case State::path_or_authority:
            if (c == '/') {
                state = State::authority;
            } else {
                state = State::path;
                --pointer_;
            }
            break;

        case State::special_authority_ignore_slashes:
            if (c != '/' && c != '\\') {
                state = State::authority;
                --pointer_;
            }
            break;

        case State::authority:
            if (c == '@') {
                if (at_sign_seen_) buffer_.insert(0, "%40");
                at_sign_seen_ = true;
                for (char ch : buffer_) {
                    // Only the first colon separates name and password; later ones are encoded
                    // into the password.
                    if (ch == ':' && !password_token_seen_) {
                        password_token_seen_ = true;
                        continue;
                    }
                    auto& target = password_token_seen_ ? url_.password_ : url_.username_;
                    percent_encode_into(target, std::string_view(&ch, 1), in_userinfo_set);
                }
                buffer_.clear();
            } else if (ends_component(c)) {
                if (at_sign_seen_ && buffer_.empty()) return "empty host";
                // What was gathered since the last '@' is the host and port, so go back to its
                // first byte. The extra 1 makes up for the loop's advance, and the sum holds
                // because this state buffers raw bytes.
                pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                buffer_.clear();
                state = State::host;
            } else {
                buffer_ += static_cast<char>(c);
            }
            break;

        case State::host:
        case State::hostname:
            if (override_ && url_.scheme_ == "file") {
                --pointer_;
                state = State::file_host;
            } else if (c == ':' && !inside_brackets_) {
                if (buffer_.empty()) return "empty host";
                if (override_ == State::hostname) return std::nullopt;
                auto host = parse_host(buffer_, !special());
                if (!host) return host.error().message;
                url_.host_ = std::move(*host);
                buffer_.clear();
                state = State::port;
            } else if (ends_component(c)) {
                --pointer_;
                if (special() && buffer_.empty()) return "empty host";
                if (override_ && buffer_.empty() && (url_.includes_credentials() || url_.port_))
                    return std::nullopt;
                auto host = parse_host(buffer_, !special());
                if (!host) return host.error().message;
                url_.host_ = std::move(*host);
                buffer_.clear();
                state = State::path_start;
                if (override_) return std::nullopt;
            } else {
                if (c == '[') inside_brackets_ = true;
                if (c == ']') inside_brackets_ = false;
                buffer_ += static_cast<char>(c);
            }
            break;

        case State::port:
            if (c != END && ascii_isdigit(static_cast<char>(c))) {
                buffer_ += static_cast<char>(c);
            } else if (ends_component(c) || override_) {
                if (!buffer_.empty()) {
                    unsigned long value = 0;
                    for (char d : buffer_) {
                        value = value * 10 + static_cast<unsigned long>(d - '0');
                        // Checked at each digit, so a long run of digits cannot overflow. Leading
                        // zeros are harmless: "0080" is 80.
                        if (value > 65535) return "invalid port number";
                    }
                    auto port = static_cast<std::uint16_t>(value);
                    if (default_port(url_.scheme_) == port)
                        url_.port_.reset();
                    else
                        url_.port_ = port;
                    buffer_.clear();
                    if (override_) return std::nullopt;
                }
                if (override_) return "invalid port number";
                state = State::path_start;
                --pointer_;
            } else {
                return "invalid port number";
            }
            break;

        case State::file:
            url_.scheme_ = "file";
            url_.host_ = std::string();
            if (c == '/' || c == '\\') {
                state = State::file_slash;
            } else {
                state = State::path;
                --pointer_;
            }
            break;

        case State::file_slash:
            if (c == '/' || c == '\\') {
                state = State::file_host;
            } else {
                state = State::path;
                --pointer_;
            }
            break;

        case State::file_host:
            if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer_;
                if (!override_ && is_windows_drive_letter(buffer_)) {
                    // "file://C:/x": the drive letter starts the path; the buffer is kept for it.
                    state = State::path;
                } else if (buffer_.empty()) {
                    url_.host_ = std::string();
                    if (override_) return std::nullopt;
                    state = State::path_start;
                } else {
                    // File is a special scheme, so the host is parsed as a domain or address,
                    // never as opaque.
                    auto host = parse_host(buffer_, false);
                    if (!host) return host.error().message;
                    if (*host == "localhost") host->clear();
                    url_.host_ = std::move(*host);
                    if (override_) return std::nullopt;
                    buffer_.clear();
                    state = State::path_start;
                }
            } else {
                buffer_ += static_cast<char>(c);
            }
            break;

        case State::path_start:
            if (special()) {
                state = State::path;
                if (c != '/' && c != '\\') --pointer_;
            } else if (!override_ && c == '?') {
                url_.query_ = std::string();
                state = State::query;
            } else if (!override_ && c == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (c != END) {
                state = State::path;
                if (c != '/') --pointer_;
            } else if (override_ && !url_.host_) {
                url_.path_.emplace_back();
            }
            break;

        case State::path:
            // In a setter '?' and '#' are path text and get escaped: set_path("/a?b") stores
            // "a%3Fb".
            if (c == END || c == '/' || (special() && c == '\\') || (!override_ && (c == '?' || c == '#'))) {
                bool slash = c == '/' || (special() && c == '\\');
                if (is_double_dot_segment(buffer_)) {
                    shorten_path();
                    // A dot segment at the end still leaves a trailing slash: "/a/.." becomes "/"
                    // and "/a/b/.." becomes "/a/".
                    if (!slash) url_.path_.emplace_back();
                } else if (is_single_dot_segment(buffer_)) {
                    if (!slash) url_.path_.emplace_back();
                } else {
                    if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer_))
                        buffer_[1] = ':';
                    // Empty segments are kept, so "/a//b" is stored as "a", "" and "b".
                    url_.path_.push_back(std::move(buffer_));
                }
                buffer_.clear();
                if (c == '?') {
                    url_.query_ = std::string();
                    state = State::query;
                } else if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                }
            } else {
                auto ch = static_cast<char>(c);
                // The buffer holds encoded text, but '%' is left alone, so the dot tests above
                // still see "%2e" as it was typed.
                percent_encode_into(buffer_, std::string_view(&ch, 1), in_path_set);
            }
            break;

        case State::opaque_path:
            if (c == '?') {
                url_.query_ = std::string();
                state = State::query;
            } else if (c == '#') {
                url_.fragment_ = std::string();
                state = State::fragment;
            } else if (c == ' ') {
                // Only the last space of a run is escaped: "a:b  ?q" with two spaces becomes "a:b
                // %20?q".
                auto rest = remaining();
                // A space before '?' or '#' is escaped so that it cannot end up trailing.
                if (rest.starts_with('?') || rest.starts_with('#'))
                    url_.path_[0] += "%20";
                else
                    url_.path_[0] += ' ';
            } else if (c != END) {
                auto ch = static_cast<char>(c);
                percent_encode_into(url_.path_[0], std::string_view(&ch, 1), in_c0_control_set);
            }
            break;

        case State::query:
            if ((!override_ && c == '#') || c == END) {
                // query_ must already hold a value; the states leading here and set_query store an
                // empty string first.
                auto& query = *url_.query_;
                if (special())
                    percent_encode_into(query, buffer_, in_special_query_set);
                else
                    percent_encode_into(query, buffer_, in_query_set);
                buffer_.clear();
                // Reached with '#' only in a full parse; a setter buffers it and the query set
                // turns it into "%23".
                if (c == '#') {
                    url_.fragment_ = std::string();
                    state = State::fragment;
                }
            } else {
                buffer_ += static_cast<char>(c);
            }
            break;

        case State::fragment:
            if (c != END) {
                auto ch = static_cast<char>(c);
                // '#' is not in the fragment set, so later ones stay as they are: "#a#b" gives the
                // fragment "a#b".
                percent_encode_into(*url_.fragment_, std::string_view(&ch, 1), in_fragment_set);
            }
            break;
        }
        // The end of the input is handed to a state once, as END, before the loop stops. A state
        // that stepped back at the end keeps the loop going, so its successor sees END too.
        if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
    }
    return std::nullopt;
}

}  // namespace detail

Result<Url> Url::parse(std::string_view input) {
    Url url;
    // The parser fills url in place; on failure the half-filled object is dropped and only the
    // message goes out.
    if (auto failure = detail::Parser(url, input, std::nullopt).run()) return fail(std::move(*failure));
    url.serialise();
    return url;
}

void Url::serialise() {
    href_ = scheme_;
    href_ += ':';
    if (host_) {
        href_ += "//";
        // A password without a user name is written as ":password@"; an empty password leaves out
        // its colon.
        if (includes_credentials()) {
            href_ += username_;
            if (!password_.empty()) {
                href_ += ':';
                href_ += password_;
            }
            href_ += '@';
        }
        href_ += *host_;
        if (port_) {
            href_ += ':';
            href_ += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
        // Keeps "//x" from reading as an authority when the URL is parsed again.
        href_ += "/.";
    }
    href_ += path();
    if (query_) {
        href_ += '?';
        href_ += *query_;
    }
    if (fragment_) {
        href_ += '#';
        href_ += *fragment_;
    }
}

// For a path that is not opaque each segment brings its own leading slash, so no segments give ""
// and one empty segment gives "/".
std::string Url::path() const {
    if (opaque_path_) return path_.empty() ? std::string() : path_[0];
    std::string out;
    for (const auto& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

// Tells a missing query from an empty one. The view points into this Url, so a later edit can
// invalidate it.
std::optional<std::string_view> Url::query() const {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

bool Url::set_scheme(std::string_view scheme) {
    std::string before = scheme_;
    std::string input(scheme);
    // The colon makes the scheme state finish and store the result; without it the input would end
    // inside the scheme and fail.
    input += ':';
    Url edited = *this;
    if (detail::Parser(edited, input, detail::State::scheme_start).run()) return false;
    edited.serialise();
    *this = std::move(edited);
    // False also when the scheme was already the same or the parser declined the change without an
    // error.
    return scheme_ != before;
}

void Url::set_path(std::string_view path) {
    // An opaque path is not a list of segments, so it is left as it is.
    if (opaque_path_) return;
    Url edited = *this;
    // The parser appends segments, so the old ones must go first. On failure only the copy has
    // lost them.
    edited.path_.clear();
    if (detail::Parser(edited, path, detail::State::path_start).run()) return;
    edited.serialise();
    *this = std::move(edited);
}

void Url::set_query(std::string_view query) {
    // Empty input removes the query, while "?" alone leaves an empty one, and the URL then keeps
    // its question mark.
    if (query.empty()) {
        query_.reset();
        serialise();
        return;
    }
    if (query.starts_with('?')) query.remove_prefix(1);
    Url edited = *this;
    edited.query_ = std::string();
    if (detail::Parser(edited, query, detail::State::query).run()) return;
    edited.serialise();
    *this = std::move(edited);
}

// Adds to the stored query without parsing it again, as form_urlencode leaves nothing that needs
// escaping there. On the query "a=1", the pair "b" and "x y" gives "a=1&b=x+y".
void Url::append_query_pair(std::string_view name, std::string_view value) {
    std::string pair = form_urlencode(name);
    pair += '=';
    pair += form_urlencode(value);
    // An empty query is replaced, so the result does not start with '&'.
    if (query_ && !query_->empty())
        *query_ += '&' + pair;
    else
        query_ = std::move(pair);
    serialise();
}

}  // namespace lumbro::url
