#pragma once
// Talking to the user on the console: the program's arguments, output lines and prompts.
// Text is UTF-8 throughout; on Windows a console gets it through the wide console functions and
// redirected streams (files, pipes) get the bytes unchanged.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace lumbro::console {

// Prepares the standard streams; the first thing the program does. (On Windows: binary mode, so
// "\n" stays "\n" in files and pipes as on every other platform.)
void init();

// The program's arguments, the program's name first. On Windows they come from the wide command
// line, split by the usual quoting rules (split_command_line) and converted to UTF-8; elsewhere
// from argv as they are.
std::vector<std::string> arguments(int argc, char** argv);

// Writes to standard output (not flushed).
void out(std::string_view text);
// Writes to standard error.
void err(std::string_view text);
// Flushes standard output.
Result<> flush();

// Writes the prompt without a line break, flushes, reads one line and trims it.
// End of input is an empty answer; input that is not UTF-8 is an error.
Result<std::string> prompt(std::string_view text);

// Whether standard output shows ANSI colour sequences as colours. True unless it is a Windows
// console without virtual-terminal processing (which this switches on where the console has it).
bool colours_work();

// A Windows command line split into arguments as the C runtime does it: blanks separate,
// double quotes group, 2n backslashes before a quote give n and the quote groups, 2n+1 give n
// and a literal quote, "" inside a group is a literal quote; the program name (first) ends at
// its closing quote or first blank and takes no escapes.
std::vector<std::u16string> split_command_line(std::u16string_view line);

}  // namespace lumbro::console
