#pragma once
// The anonymous user id shared by every program of the user: the first line of
// `anonymous_user_id.txt` in the data folder. Whoever needs it first creates it.

#include "base/os/Env.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kestrelux::identity {

inline constexpr const char* kAnonymousIdFileName = "anonymous_user_id.txt";

using Guid = std::array<uint8_t, 16>;
// Produces a random GUID; nullopt when the system cannot.
using GuidSource = std::function<std::optional<Guid>()>;
std::optional<Guid> randomGuid();

// Lower-case "8-4-4-4-12" text of a GUID whose first 4 bytes, next two 2-byte groups are read as
// little-endian integers (the in-memory layout of the system GUID record).
std::string formatGuid(const Guid& guid);

// The id stored in the data folder, created when the file holds none. Not cached: every call reads
// the file again. Creation is serialised between processes (a lock on the data folder), so two
// programs starting at once end up with the same id. Empty only when no GUID could be made.
std::string anonymousUserId(const os::EnvLookup& env = os::processEnv());
std::string anonymousUserIdAt(const std::filesystem::path& file, const GuidSource& makeGuid = randomGuid);

// The id from the first line of `text`: trailing CR, LF, space and tab removed; may be empty.
std::string idFromFirstLine(const std::string& text);

} // namespace kestrelux::identity
