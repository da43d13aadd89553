/*
 * Builds and prints chains of errors. Each added context becomes the new message and pushes the
 * former one to the front of the causes, so the list runs from outermost to innermost.
 */
#include "base/error.hpp"

namespace lumbro {

// Message `a` with cause `b`, given context `c`, becomes message `c` with causes `a`, `b`. The
// strings are moved out, so this error is spent afterwards.
Error Error::context(std::string msg) && {
    Error outer(std::move(msg));
    outer.causes.reserve(causes.size() + 1);
    outer.causes.push_back(std::move(message));
    for (auto& c : causes) outer.causes.push_back(std::move(c));
    return outer;
}

Error Error::context(std::string msg) const& { return Error(*this).context(std::move(msg)); }

namespace {
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    // Every line after the first of a multi-line cause keeps the cause's indentation.
    std::size_t start = 0;
    while (true) {
        auto nl = text.find('\n', start);
        // On the last line the count is npos, which takes everything that is left.
        out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        out.append(indent);
        start = nl + 1;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = message;
    if (causes.empty()) return out;
    out.append("\n\nCaused by:");
    if (causes.size() == 1) {
        out.append("\n    ");
        append_indented(out, causes.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        // The number padded to five plus the colon and space fill seven columns, the same width as
        // the indent passed below.
        out.append(fmt::format("\n{:>5}: ", i));
        append_indented(out, causes[i], "       ");
    }
    return out;
}

Error os_error(int code) { return Error(os_error_text(code)); }

}  // namespace lumbro
