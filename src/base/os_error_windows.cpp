/*
 * Asks Windows for the text of an error code, converts it to UTF-8 and appends the code, falling
 * back to a generic text when there is none.
 */
#ifdef _WIN32
#include <windows.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace lumbro {

// The system's message for a Windows error code, without the line break it ends with.
std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text itself and stores its address through the
    // cast pointer.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        text = utf16_to_utf8({reinterpret_cast<const char16_t*>(buffer), length});
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
    } else {
        // GetLastError is read before LocalFree, which could replace the value.
        text = fmt::format("OS Error {} (FormatMessageW() returned error {})", code, GetLastError());
    }
    // The buffer belongs to this function, and `text` already holds its own copy.
    if (buffer) LocalFree(buffer);
    return fmt::format("{} (os error {})", text, code);
}

}  // namespace lumbro
#endif
