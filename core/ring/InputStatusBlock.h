#pragma once
// The input-status block: a 304-byte shared section in the runtime folder through which the daemon
// tells the source picker what the input (microphone) is doing.
//
//   offset  0  4 bytes   magic "KXIS"
//           4  u32       version 1
//           8  u32       sequence: odd while a write is in progress, even when the fields agree
//          12  u32       state (InputState)
//          16  u32       fell back: 1 when the chosen input is away and the default one is used
//          20  u32       flags: bit 0 echo cancellation is available
//          24  u64       tick (ms) of the last state write
//          32  128 bytes device name, UTF-8, zero-terminated
//         160  128 bytes status text, UTF-8, zero-terminated (state 6 only)
//         288  f32       level: the input's last peak, linear
//         292  4 bytes   reserved
//         296  u64       tick (ms) of the last level write
//
// The main thread writes the state fields under the sequence counter; the microphone's capture
// thread writes the two level fields outside it. Every shared word is accessed atomically on the
// mapping (the texts as 32-bit words), so a reader in another process never races the writer: it
// copies while the sequence is even and unchanged across the copy.

#include "base/os/Clock.h"
#include "base/os/MappedFile.h"
#include "core/identity/ObjectSecurity.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelux::ring {

enum class InputState : uint32_t {
    Off = 0,
    Recording = 1,
    Reconnecting = 2,
    AccessDenied = 3,
    InUse = 4,
    NoDevice = 5,
    Error = 6,
};

struct InputStatusLayout {
    char magic[4];
    uint32_t version;
    uint32_t sequence;
    uint32_t state;
    uint32_t fellBack;
    uint32_t flags;
    uint64_t tick;
    char deviceName[128];
    char text[128];
    float level;
    uint32_t reserved;
    uint64_t levelTick;
};
static_assert(sizeof(InputStatusLayout) == 304);
static_assert(offsetof(InputStatusLayout, sequence) == 8);
static_assert(offsetof(InputStatusLayout, state) == 12);
static_assert(offsetof(InputStatusLayout, fellBack) == 16);
static_assert(offsetof(InputStatusLayout, flags) == 20);
static_assert(offsetof(InputStatusLayout, tick) == 24);
static_assert(offsetof(InputStatusLayout, deviceName) == 32);
static_assert(offsetof(InputStatusLayout, text) == 160);
static_assert(offsetof(InputStatusLayout, level) == 288);
static_assert(offsetof(InputStatusLayout, levelTick) == 296);

inline constexpr std::size_t kInputStatusSize = sizeof(InputStatusLayout);
inline constexpr uint32_t kInputStatusVersion = 1;
inline constexpr uint32_t kInputStatusFlagEchoCancellation = 1u << 0;
// A text field holds at most this many bytes before its terminating zero.
inline constexpr std::size_t kInputStatusTextMax = 127;

// `text` cut to at most `max` bytes without splitting a UTF-8 character: a cut that lands on a
// continuation byte moves back to the start of that character.
std::string_view utf8Cut(std::string_view text, std::size_t max = kInputStatusTextMax);

// One consistent copy of the block as a reader sees it.
struct InputStatusSnapshot {
    uint32_t version = 0;
    uint32_t sequence = 0;
    InputState state = InputState::Off;
    bool fellBack = false;
    uint32_t flags = 0;
    uint64_t tick = 0;
    std::string deviceName;
    std::string text;
    float level = 0.0f;
    uint64_t levelTick = 0;
};

// Reads a mapped block: nullopt when the magic or version is wrong, or when no consistent copy was
// had within a bounded number of tries (a writer that died mid-write leaves the sequence odd).
std::optional<InputStatusSnapshot> readInputStatus(const void* view);

// Opens the daemon's block for reading (owner and size checked before mapping) and reads it.
std::optional<InputStatusSnapshot> readInputStatus(const identity::ObjectSecurity& security,
                                                   std::string* error = nullptr);

class InputStatusBlock {
public:
    // Creates the section, or reuses one whose owner is trusted, and initialises it (state 0). A
    // block whose section could not be had has no view: every write is skipped.
    static std::unique_ptr<InputStatusBlock> create(const identity::ObjectSecurity& security,
                                                    const os::IClock& clock);
    // A block on memory the caller owns (tests, benchmarks); initialised like a new section.
    static std::unique_ptr<InputStatusBlock> onMemory(void* view, const os::IClock& clock);
    // Writes the final state 0 and releases the mapping.
    ~InputStatusBlock();
    InputStatusBlock(const InputStatusBlock&) = delete;
    InputStatusBlock& operator=(const InputStatusBlock&) = delete;

    bool hasView() const { return view_ != nullptr; }
    void* view() const { return view_; }

    void publish(InputState state, std::string_view deviceName, bool fellBack, std::string_view text);
    void setFlags(uint32_t flags);
    // The level callback's write: outside the sequence counter.
    void setLevel(float peak);

private:
    InputStatusBlock(os::MappedFile mapping, void* view, const os::IClock& clock);
    void initialise();
    void writeLevel(float peak, uint64_t tick);

    os::MappedFile mapping_;
    void* view_ = nullptr;
    const os::IClock& clock_;
};

} // namespace kestrelux::ring
