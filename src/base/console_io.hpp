#pragma once
// Private to src/base: the standard streams as the platform offers them (console_posix.cpp,
// console_windows.cpp).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbro::console::io {

enum class Stream { out, err };

// Buffered like stdio (a whole line written at once is never split between threads).
void write(Stream stream, std::string_view text);
// The operating system's error when the buffered text cannot be written.
Result<> flush(Stream stream);
// One line of standard input with its line break, or what is left before the end (empty at the
// end of input).
Result<std::string> read_line();

}  // namespace lumbro::console::io
