#ifndef _WIN32
#include <cstring>

#include "base/error.hpp"

namespace lumbro {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, code);
}

}  // namespace lumbro
#endif
