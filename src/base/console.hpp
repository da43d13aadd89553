#pragma once
// Talking to the user on the console: output lines and prompts.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace lumbro::console {

// Writes to standard output (not flushed).
void out(std::string_view text);
// Writes to standard error.
void err(std::string_view text);
// Flushes standard output.
Result<> flush();

// Writes the prompt without a line break, flushes, reads one line and trims it.
// End of input is an empty answer; input that is not UTF-8 is an error.
Result<std::string> prompt(std::string_view text);

}  // namespace lumbro::console
