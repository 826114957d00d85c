#pragma once
// The options every installed program answers alike, as Linux programs do: "--help" prints the
// program's usage on standard output and "--version" one line, "<program> <version>"; both exit 0
// before the program starts anything (no daemon, no window, no file written).

#include <optional>
#include <string>
#include <string_view>

namespace kestrelux::os {

// The project's version ("1.3.2"), as the build's CMake project declares it.
const char* projectVersion();

// "<program> <version>", the line "--version" prints.
std::string versionLine(std::string_view program);

// When an argument before a "--" is "--help" (or "-h") or "--version", prints the usage (`usage`,
// which ends with a line end) or the version line on standard output and returns the exit code, 0;
// otherwise returns nullopt and the program carries on. The first of them wins. Call it first thing
// in main, on the main thread.
std::optional<int> answerHelpOrVersion(int argc, const char* const* argv, std::string_view program,
                                       std::string_view usage);

} // namespace kestrelux::os
