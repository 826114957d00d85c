#pragma once
// Starting another program detached from the caller: its own session, standard streams on
// /dev/null, none of the caller's other descriptors, no shell. The child is reaped in the background,
// so it never lingers as a zombie of the caller.

#include <filesystem>
#include <string>
#include <vector>

namespace kestrelux::os {

// Starts `program` with `args` (argv[0] is the program's path). True when the process was created;
// false with *error (errno) otherwise.
bool launchDetached(const std::filesystem::path& program, const std::vector<std::string>& args = {},
                    int* error = nullptr);

} // namespace kestrelux::os
