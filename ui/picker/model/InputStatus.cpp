/*
 * Takes snapshots of a status block that another process writes into a mapped file, and turns them
 * into what the picker shows. read maps the block on demand through tryOpen, checks its mark and
 * version, copies the fields under the sequence counter, then limits and ages the values. If one
 * of these steps fails the snapshot stays invalid, and describeInputLive answers with a default
 * InputLive.
 */
#include "ui/picker/model/InputStatus.h"

#include "base/words/Words.h"
#include "core/identity/NamedObjects.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace kestrelux::picker {

namespace {

using namespace inputstatus;

// atomic_ref needs an address aligned for T, so offsets must be multiples of its size. Relaxed
// order is enough for the fields, since read orders them with its acquire load and fence.
template <typename T>
T load(const uint8_t* base, std::size_t offset, std::memory_order order = std::memory_order_relaxed) {
    // The mapping is read-only; atomic loads never write.
    auto* p = reinterpret_cast<T*>(const_cast<uint8_t*>(base + offset));
    return std::atomic_ref<T>(*p).load(order);
}

void pauseHint() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Stops after 127 characters, so a field filled without a NUL does not run into the bytes behind
// it.
std::string cutAtNul(const char* text) {
    std::size_t n = 0;
    while (n < kTextBytes - 1 && text[n] != '\0') {
        ++n;
    }
    return std::string(text, n);
}

struct Copy {
    uint32_t state = 0, fellBack = 0, flags = 0;
    uint64_t statusTime = 0;
    alignas(8) char texts[2 * kTextBytes] = {};
};

} // namespace

InputStatusReader::InputStatusReader(os::EnvLookup env, identity::OwnerTrust trust, const os::IClock& clock)
    : env_(std::move(env)), trust_(trust), clock_(clock) {}

bool InputStatusReader::tryOpen(int64_t nowMs) {
    if (nowMs < nextOpenTick_) {
        return false;
    }
    // Set before the attempt so that failures count as well: after one at 5000 ms the next open is
    // tried from 6000 ms on.
    nextOpenTick_ = nowMs + 1000;
    ++openAttempts_;
    identity::ObjectSecurity security(env_, trust_);
    if (!security.valid()) {
        return false;
    }
    file_ = os::MappedFile::open(security.objectPath(identity::kInputStatusName), kSize,
                                 os::MappedFile::Mode::OpenExisting, os::MappedFile::Access::ReadOnly,
                                 security.readerCheck());
    return file_.valid();
}

InputStatus InputStatusReader::read() {
    InputStatus out;
    const int64_t now = clock_.nowMs();
    if (!file_.valid() && !tryOpen(now)) {
        return out;
    }
    const auto* base = static_cast<const uint8_t*>(file_.data());
    const uint32_t magic = load<uint32_t>(base, kMagic);
    // A mismatch leaves the file mapped, so the next read tests the same mapping again without a
    // new open.
    if (std::memcmp(&magic, "KXIS", 4) != 0 || load<uint32_t>(base, kVersion) != kCurrentVersion) {
        return out;
    }

    Copy copy;
    bool accepted = false;
    for (int attempt = 0; attempt < kReadAttempts && !accepted; ++attempt) {
        const uint32_t seq = load<uint32_t>(base, kSequence, std::memory_order_acquire);
        // Odd means a write is under way; waiting for it uses up one of the attempts.
        if (seq & 1u) {
            pauseHint();
            continue;
        }
        copy.state = load<uint32_t>(base, kState);
        copy.fellBack = load<uint32_t>(base, kFellBack);
        copy.flags = load<uint32_t>(base, kFlags);
        copy.statusTime = load<uint64_t>(base, kStatusTime);
        for (std::size_t i = 0; i < 2 * kTextBytes; i += 8) {
            const uint64_t word = load<uint64_t>(base, kDeviceName + i);
            std::memcpy(copy.texts + i, &word, 8);
        }
        // Keeps the relaxed copies ahead of the second counter load. If the counter was 6 and a
        // write has moved it to 8 meanwhile, the values differ and the mixed copy is dropped.
        std::atomic_thread_fence(std::memory_order_acquire);
        accepted = load<uint32_t>(base, kSequence) == seq;
    }
    if (!accepted) {
        return out;
    }

    out.valid = true;
    out.state = std::min<uint32_t>(copy.state, InputOpenFailed);
    out.fellBack = copy.fellBack != 0;
    out.flags = copy.flags;
    const auto nowU = static_cast<uint64_t>(now);
    // The subtraction is unsigned: with now at 5000 and a stamp of 5200 it would wrap to a huge
    // age, so the result is 0.
    out.ageMs = copy.statusTime > nowU ? 0 : nowU - copy.statusTime;
    out.deviceName = cutAtNul(copy.texts);
    out.detail = cutAtNul(copy.texts + kTextBytes);

    // The level is written more often than the status and read outside the sequence check.
    const uint64_t levelTime = load<uint64_t>(base, kLevelTime);
    if (levelTime != 0 && levelTime <= nowU) {
        out.levelAgeMs = static_cast<int64_t>(nowU - levelTime);
        const float level = std::bit_cast<float>(load<uint32_t>(base, kLevel));
        // The negated range test also turns NaN into 0. A level of 0.4 stamped 1200 ms ago reads
        // as 0.
        out.level = (out.levelAgeMs > 1000 || !(level >= 0.0f && level <= 1.0f)) ? 0.0f : level;
    }
    return out;
}

picker::InputLive describeInputLive(const InputStatus& s) {
    picker::InputLive live;
    if (!s.valid) {
        return live;
    }
    switch (
        std::min<uint32_t>(s.state, InputOpenFailed)) { // a state of a later daemon reads as a failed open
    case InputRecording:
        live.present = true;
        live.level = s.level;
        if (s.fellBack) {
            live.problem = "The input you chose is not connected, so " +
                           (s.deviceName.empty() ? std::string("another microphone") : s.deviceName) +
                           " is recording instead.";
        }
        break;
    case InputReconnecting:
        // A short dropout stays silent: at 900 ms nothing is shown, from 1500 ms on the message
        // appears.
        if (s.ageMs >= 1500) {
            live.problem = "The input stopped. Reconnecting to it...";
        }
        break;
    case InputBlockedByPrivacy:
        live.problem = words::microphoneBlockedProblem();
        break;
    case InputExclusive:
        live.problem =
            "Another app is using this input in exclusive mode, so it cannot be recorded. Close that app, "
            "or turn off exclusive mode for it in Sound settings.";
        break;
    case InputNoDevice:
        live.problem = "No input could be opened. Plug in a microphone, or choose another input.";
        break;
    case InputOpenFailed:
        live.problem =
            "The input could not be opened" + (s.detail.empty() ? std::string(".") : ": " + s.detail);
        break;
    default:
        break;
    }
    return live;
}

picker::InputLive describeInputLive() {
    // Kept between calls so the mapping and the once-a-second limit on opens last. read takes no
    // lock, so calls must come from one thread.
    static InputStatusReader reader;
    return describeInputLive(reader.read());
}

bool echoCancellationAvailable(const os::EnvLookup& env) {
    InputStatusReader reader(env);
    const auto s = reader.read();
    return s.valid && (s.flags & kFlagEchoCancellation) != 0;
}

} // namespace kestrelux::picker
