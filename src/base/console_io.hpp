#pragma once
// Private to src/base: the standard streams as the platform offers them (console_posix.cpp,
// console_windows.cpp).

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbro::console::io {

enum class Stream { out, err };

// Writes the text; a whole line written at once is never split between threads. (Buffered by
// stdio on POSIX; straight to the system on Windows.)
void write(Stream stream, std::string_view text);
// Writes what is buffered; the operating system's error when the text could not be written.
Result<> flush(Stream stream);
// One line of standard input with its line break, or what is left before the end (empty at the
// end of input).
Result<std::string> read_line();

}  // namespace lumbro::console::io
