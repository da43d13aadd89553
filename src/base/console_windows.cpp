#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "base/console.hpp"
#include "base/console_io.hpp"
#include "base/text.hpp"

namespace lumbro::console {

namespace {

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

Error last_error() { return os_error(static_cast<int>(GetLastError())); }

}  // namespace

namespace io {

namespace {

HANDLE handle(Stream stream) {
    return GetStdHandle(stream == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The first failure of a write since the last flush, per stream, as stdio keeps it: the C
// runtime drops a failed write's error before a later flush could report it.
std::atomic<DWORD> failures[2];

}  // namespace

// Straight to the system, one call per piece of text (whole log lines never interleave).
void write(Stream stream, std::string_view text) {
    HANDLE target = handle(stream);
    auto failed = [&] {
        DWORD none = 0;
        failures[stream == Stream::out ? 0 : 1].compare_exchange_strong(none, GetLastError());
    };
    if (is_console(target)) {
        // A console shows UTF-16 text as it is, whatever its code page.
        std::u16string wide = utf8_to_utf16(text);
        const wchar_t* at = reinterpret_cast<const wchar_t*>(wide.data());
        DWORD left = static_cast<DWORD>(wide.size());
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(target, at, left, &written, nullptr) || written == 0) return failed();
            at += written;
            left -= written;
        }
        return;
    }
    // Files and pipes: the UTF-8 bytes as they are.
    while (!text.empty()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
        if (!WriteFile(target, text.data(), chunk, &written, nullptr) || written == 0) return failed();
        text.remove_prefix(written);
    }
}

Result<> flush(Stream stream) {
    DWORD failure = failures[stream == Stream::out ? 0 : 1].exchange(0);
    if (failure != 0) return std::unexpected(os_error(static_cast<int>(failure)));
    return {};
}

Result<std::string> read_line() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (!is_console(input)) {
        // Files and pipes: the bytes as they are (the stream is in binary mode).
        std::string line;
        int c;
        while ((c = std::getc(stdin)) != EOF) {
            line.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        if (std::ferror(stdin)) return std::unexpected(last_error());
        return line;
    }
    // A console: the typed line as UTF-16, whatever the input code page. Ctrl-Z ends the input
    // as the console's own convention has it.
    constexpr wchar_t CTRL_Z = 0x1A;
    std::u16string line;
    while (line.empty() || line.back() != u'\n') {
        wchar_t buffer[256];
        DWORD read = 0;
        CONSOLE_READCONSOLE_CONTROL control{};
        control.nLength = sizeof control;
        control.dwCtrlWakeupMask = 1u << CTRL_Z;
        if (!ReadConsoleW(input, buffer, 256, &read, &control)) return std::unexpected(last_error());
        if (read == 0) break;
        bool end = buffer[read - 1] == CTRL_Z;
        line.append(reinterpret_cast<const char16_t*>(buffer), end ? read - 1 : read);
        if (end) break;
    }
    return utf16_to_utf8(line);
}

}  // namespace io

void init() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> arguments(int, char**) {
    auto line = reinterpret_cast<const char16_t*>(GetCommandLineW());
    std::vector<std::string> args;
    for (const auto& arg : split_command_line(line)) args.push_back(utf16_to_utf8(arg));
    return args;
}

bool colours_work() {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(output, &mode)) return true;  // a file or a pipe takes the sequences as text
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace lumbro::console
#endif
