/*
 * Shares the input state between processes through a fixed memory block guarded by a sequence
 * counter. The writer makes the counter odd, stores the fields and makes it even again; a reader
 * copies the fields and keeps the copy only if the counter was even and unchanged. The level and
 * its tick bypass the counter. The counter is loaded and stored rather than incremented
 * atomically, so there must be only one writer at a time.
 */
#include "core/ring/InputStatusBlock.h"

#include "base/log/Log.h"
#include "core/identity/NamedObjects.h"

#include <atomic>
#include <cstring>

namespace kestrelux::ring {

namespace {

InputStatusLayout* layout(void* view) {
    return static_cast<InputStatusLayout*>(view);
}

// Gives atomic access to a plain field of the mapped layout, so both sides can touch it at the
// same time without a data race.
template <typename T>
std::atomic_ref<T> shared(T& field) {
    return std::atomic_ref<T>(field);
}

// Relaxed is enough because the fences and the sequence stores provide the ordering. Both
// arguments must have the same type, hence the explicit uint32_t{0} at the callers.
template <typename T>
void put(T& field, T value) {
    shared(field).store(value, std::memory_order_relaxed);
}

template <typename T>
T get(const T& field) {
    return shared(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

// A 128-byte text field as 32 words: the text cut at a character boundary, zero after it.
void putText(char (&field)[128], std::string_view text) {
    // The cut must leave at most 127 bytes, so that the zeroed buffer keeps a terminator.
    const std::string_view cut = utf8Cut(text);
    char bytes[128] = {};
    std::memcpy(bytes, cut.data(), cut.size());
    auto* words = reinterpret_cast<uint32_t*>(field);
    // All 32 words are written even for a short text, which clears what a longer one left behind.
    for (std::size_t i = 0; i < 32; ++i) {
        uint32_t w;
        std::memcpy(&w, bytes + i * 4, 4);
        put(words[i], w);
    }
}

// The words may come from two different texts if a write is under way; the caller's sequence check
// discards such a copy.
std::string getText(const char (&field)[128]) {
    char bytes[128];
    const auto* words = reinterpret_cast<const uint32_t*>(field);
    for (std::size_t i = 0; i < 32; ++i) {
        const uint32_t w = get(words[i]);
        std::memcpy(bytes + i * 4, &w, 4);
    }
    bytes[127] = '\0'; // a writer always terminates; a foreign block may not
    return std::string(bytes, ::strnlen(bytes, sizeof bytes));
}

} // namespace

// The 64-bit ticks need this alignment for atomic access.
static_assert(alignof(InputStatusLayout) == 8);

std::string_view utf8Cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) {
        return text;
    }
    std::size_t cut = max;
    // Tests the first byte that would be dropped and steps back while it is a continuation byte.
    // For 61 C3 A9 with max 2, byte 2 is A9, so the cut moves to 1 and only 61 stays. The result
    // points into the caller's text.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut);
}

std::optional<InputStatusSnapshot> readInputStatus(const void* view) {
    if (!view) {
        return std::nullopt;
    }
    auto* b = layout(const_cast<void*>(view));
    const auto magic = get(*reinterpret_cast<const uint32_t*>(b->magic));
    uint32_t expected;
    std::memcpy(&expected, "KXIS", 4);
    // Checked before the loop, so a block with a foreign or different layout is rejected without
    // interpreting its other fields.
    if (magic != expected || get(b->version) != kInputStatusVersion) {
        return std::nullopt;
    }
    // The limit keeps a reader from spinning forever if the writer died while the sequence was
    // odd.
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        const uint32_t before = shared(b->sequence).load(std::memory_order_acquire);
        if (before & 1u) {
            continue;
        }
        InputStatusSnapshot s;
        s.version = kInputStatusVersion;
        s.sequence = before;
        s.state = static_cast<InputState>(get(b->state));
        s.fellBack = get(b->fellBack) != 0;
        s.flags = get(b->flags);
        s.tick = get(b->tick);
        s.deviceName = getText(b->deviceName);
        s.text = getText(b->text);
        // Keeps the field loads ahead of the second look at the sequence. If the first look saw 4
        // and a write has since made it 5 or 6, the copy may be mixed and is dropped.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (shared(b->sequence).load(std::memory_order_relaxed) != before) {
            continue;
        }
        // The level lives outside the sequence: read on its own.
        s.level = get(b->level);
        s.levelTick = get(b->levelTick);
        return s;
    }
    return std::nullopt;
}

std::optional<InputStatusSnapshot> readInputStatus(const identity::ObjectSecurity& security,
                                                   std::string* error) {
    if (!security.valid()) {
        if (error) {
            *error = "no usable runtime folder: " + security.error();
        }
        return std::nullopt;
    }
    os::MappedFile::Error err;
    auto mapping = os::MappedFile::open(security.objectPath(identity::kInputStatusName), kInputStatusSize,
                                        os::MappedFile::Mode::OpenExisting, os::MappedFile::Access::ReadWrite,
                                        security.readerCheck(), &err);
    if (!mapping.valid()) {
        if (error) {
            *error = err.message;
        }
        return std::nullopt;
    }
    auto s = readInputStatus(mapping.data());
    if (!s && error) {
        *error = "the block holds no consistent input status";
    }
    return s;
}

InputStatusBlock::InputStatusBlock(os::MappedFile mapping, void* view, const os::IClock& clock)
    : mapping_(std::move(mapping)), view_(view), clock_(clock) {
    if (view_) {
        initialise();
    }
}

// Does not return null: on failure the caller gets an object without a view, whose methods do
// nothing, so input can go on without being published.
std::unique_ptr<InputStatusBlock> InputStatusBlock::create(const identity::ObjectSecurity& security,
                                                           const os::IClock& clock) {
    if (!security.valid()) {
        SPDLOG_WARN("Input status: no usable runtime folder ({}); the input state is not published",
                    security.error());
        return std::unique_ptr<InputStatusBlock>(new InputStatusBlock({}, nullptr, clock));
    }
    os::MappedFile::Error err;
    auto mapping = os::MappedFile::open(security.objectPath(identity::kInputStatusName), kInputStatusSize,
                                        os::MappedFile::Mode::CreateOrOpen, os::MappedFile::Access::ReadWrite,
                                        security.creatorCheck(), &err);
    if (!mapping.valid()) {
        SPDLOG_WARN("Input status: the block could not be created ({}); the input state is not published",
                    err.message);
        return std::unique_ptr<InputStatusBlock>(new InputStatusBlock({}, nullptr, clock));
    }
    // Fetched before the move, because the order in which the call's arguments are evaluated is
    // unspecified.
    void* view = mapping.data();
    return std::unique_ptr<InputStatusBlock>(new InputStatusBlock(std::move(mapping), view, clock));
}

// The memory stays the caller's. It must be aligned for the layout and outlive the object, whose
// destructor still writes to it.
std::unique_ptr<InputStatusBlock> InputStatusBlock::onMemory(void* view, const os::IClock& clock) {
    return std::unique_ptr<InputStatusBlock>(new InputStatusBlock({}, view, clock));
}

// Leaves the state Off with empty texts for readers that still have the block mapped. This has to
// happen before the mapping closes, and the flags keep their last value.
InputStatusBlock::~InputStatusBlock() {
    if (view_) {
        publish(InputState::Off, {}, false, {});
        writeLevel(0.0f, static_cast<uint64_t>(clock_.nowMs()));
    }
    mapping_.close();
}

void InputStatusBlock::initialise() {
    auto* b = layout(view_);
    // An existing block's earlier contents are overwritten; the odd sequence covers the rewrite.
    shared(b->sequence).store(1, std::memory_order_relaxed);
    // Pairs with the reader's acquire fence: a reader that picked up any new field also sees that
    // the sequence has moved, and retries.
    std::atomic_thread_fence(std::memory_order_release);
    uint32_t magic;
    std::memcpy(&magic, "KXIS", 4);
    put(*reinterpret_cast<uint32_t*>(b->magic), magic);
    put(b->version, kInputStatusVersion);
    put(b->state, uint32_t{0});
    put(b->fellBack, uint32_t{0});
    put(b->flags, uint32_t{0});
    put(b->tick, static_cast<uint64_t>(clock_.nowMs()));
    putText(b->deviceName, {});
    putText(b->text, {});
    put(b->reserved, uint32_t{0});
    put(b->level, 0.0f);
    put(b->levelTick, uint64_t{0});
    shared(b->sequence).store(2, std::memory_order_release);
}

// Moves the sequence by two, for example from 2 through 3 to 4. The flags are not touched;
// setFlags changes them in a write of its own.
void InputStatusBlock::publish(InputState state, std::string_view deviceName, bool fellBack,
                               std::string_view text) {
    if (!view_) {
        return;
    }
    auto* b = layout(view_);
    const uint32_t s = shared(b->sequence).load(std::memory_order_relaxed);
    // The odd sequence is visible before any field changes, the fields before the even one.
    shared(b->sequence).store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const auto now = static_cast<uint64_t>(clock_.nowMs());
    put(b->state, static_cast<uint32_t>(state));
    put(b->fellBack, fellBack ? uint32_t{1} : uint32_t{0});
    put(b->tick, now);
    putText(b->deviceName, deviceName);
    putText(b->text, text);
    shared(b->sequence).store(s + 2, std::memory_order_release);
    // Outside Recording no level is current, so it drops to zero instead of leaving the last peak
    // showing.
    if (state != InputState::Recording) {
        writeLevel(0.0f, now);
    }
}

void InputStatusBlock::setFlags(uint32_t flags) {
    if (!view_) {
        return;
    }
    auto* b = layout(view_);
    const uint32_t s = shared(b->sequence).load(std::memory_order_relaxed);
    shared(b->sequence).store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    put(b->flags, flags);
    shared(b->sequence).store(s + 2, std::memory_order_release);
}

// Skips the sequence, so level updates do not make readers of the other fields retry.
void InputStatusBlock::setLevel(float peak) {
    if (view_) {
        writeLevel(peak, static_cast<uint64_t>(clock_.nowMs()));
    }
}

// Callers must have checked view_. The tick is stored last with release order, so whoever acquires
// the new tick also sees the level written before it.
void InputStatusBlock::writeLevel(float peak, uint64_t tick) {
    auto* b = layout(view_);
    put(b->level, peak);
    shared(b->levelTick).store(tick, std::memory_order_release);
}

} // namespace kestrelux::ring
