#pragma once
// The daemon's input-status block as the source picker reads it: the live state of the input
// (recording, lost, blocked, ...), its level and the daemon's capabilities, in the shared section
// "com.kestrelux.inputstatus" of the runtime folder (304 bytes, written by the daemon's input
// branch under a sequence counter that is odd while it writes).
//
// The section is outside input: it is opened read-only, only as a regular file of exactly 304 bytes
// whose owner is trusted, and every word of it is read with atomic loads under the sequence check,
// so a writer in another process can neither tear a copy nor fault the reader.

#include "base/os/Clock.h"
#include "base/os/Env.h"
#include "base/os/MappedFile.h"
#include "core/identity/ObjectSecurity.h"
#include "ui/picker/model/PickerModel.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrelux::picker {

// Layout of the block (little-endian).
namespace inputstatus {
inline constexpr std::size_t kSize = 304;
inline constexpr std::size_t kMagic = 0;       // 'K' 'X' 'I' 'S'
inline constexpr std::size_t kVersion = 4;     // u32, 1
inline constexpr std::size_t kSequence = 8;    // u32, odd while written
inline constexpr std::size_t kState = 12;      // u32 0..6
inline constexpr std::size_t kFellBack = 16;   // u32
inline constexpr std::size_t kFlags = 20;      // u32, bit 0: echo cancellation available
inline constexpr std::size_t kStatusTime = 24; // u64 ms, monotonic clock
inline constexpr std::size_t kDeviceName = 32; // char[128]
inline constexpr std::size_t kDetail = 160;    // char[128]
inline constexpr std::size_t kLevel = 288;     // f32 0..1
inline constexpr std::size_t kLevelTime = 296; // u64 ms, 0 = never
inline constexpr std::size_t kTextBytes = 128;
inline constexpr uint32_t kCurrentVersion = 1;
inline constexpr uint32_t kFlagEchoCancellation = 1u;
inline constexpr int kReadAttempts = 8;
} // namespace inputstatus

enum InputState : uint32_t {
    InputOff = 0,
    InputRecording = 1,
    InputReconnecting = 2,
    InputBlockedByPrivacy = 3,
    InputExclusive = 4,
    InputNoDevice = 5,
    InputOpenFailed = 6,
};

struct InputStatus {
    bool valid = false;
    uint32_t state = 0; // 0..6; larger values read as 6
    bool fellBack = false;
    std::string deviceName;
    std::string detail;
    float level = 0.0f;      // 0 when stale (older than 1000 ms) or out of range
    int64_t levelAgeMs = -1; // -1 without a level stamp or with one in the future
    uint64_t ageMs = 0;      // 0 when the status stamp lies in the future
    uint32_t flags = 0;
};

class InputStatusReader {
public:
    // The block of the runtime folder of `env`, accepted with `trust`'s reader owners.
    explicit InputStatusReader(os::EnvLookup env = os::processEnv(),
                               identity::OwnerTrust trust = identity::OwnerTrust::current(),
                               const os::IClock& clock = os::SteadyClock::instance());

    // A snapshot; not valid while the block is missing, refused, of another version or being
    // written for 8 attempts in a row. While the block cannot be mapped, an open is tried at most
    // once a second.
    InputStatus read();

    bool mapped() const { return file_.valid(); }
    // Number of open attempts so far.
    int openAttempts() const { return openAttempts_; }

private:
    bool tryOpen(int64_t nowMs);

    os::EnvLookup env_;
    identity::OwnerTrust trust_;
    const os::IClock& clock_;
    os::MappedFile file_;
    int64_t nextOpenTick_ = 0;
    int openAttempts_ = 0;
};

// The picker's live state from a snapshot (the texts the user sees for each state).
picker::InputLive describeInputLive(const InputStatus& status);
// From the process's own reader (created on first use, kept until exit; message thread).
picker::InputLive describeInputLive();
// True when the daemon says it can cancel speaker echo (read with a reader of its own).
bool echoCancellationAvailable(const os::EnvLookup& env = os::processEnv());

} // namespace kestrelux::picker
