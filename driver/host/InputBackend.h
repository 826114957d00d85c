#pragma once
// Which kind of "Kestrelux Input" the host publishes: PulseAudio's pipe source, or on PipeWire a
// source node of our own. KESTRELUX_VIRTUAL_INPUT forces either ("pipe" or "native"); unset or empty,
// the server decides: the node where the PulseAudio-protocol server is PipeWire's and PipeWire answers,
// else the pipe source.
// Thread contract: called once, from main, before the sources are made.

#include <optional>
#include <string>

namespace kestrelux::driver {

inline constexpr const char* kVirtualInputVariable = "KESTRELUX_VIRTUAL_INPUT";

enum class InputBackend { Pipe, Native };

struct InputBackendChoice {
    std::optional<InputBackend> backend; // nullopt: the variable names no backend
    std::string reason;                  // for the log
};

// From the variable's value (nullptr when unset) and, when it leaves the choice open, the servers.
InputBackendChoice chooseInputBackend(const char* variable);

// Whether the PulseAudio-protocol server's name says it is PipeWire's (a pure check, for tests).
bool isPipeWireServerName(const std::string& serverName);

} // namespace kestrelux::driver
