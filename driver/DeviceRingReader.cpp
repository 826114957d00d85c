/*
 * Maps a named shared-memory ring, copies its audio to the caller and moves the driver's read
 * position on. Opening finds a section and `attach` publishes its view; without a view the read
 * calls deliver no audio. `read` builds a plan of where to start and how much is waiting, lets
 * priming, drift control and the cushion change it in turn, and has `passOn` copy and store the
 * new position. `readAvailable` copies what is there, without those corrections.
 * RingDriftController holds the fill inside a band, and RingCushion steers the slack left after a
 * read.
 */
#include "driver/DeviceRingReader.h"

#include "core/ring/SharedAudioBuffer.h"
#include "platform/kernel/System.h"

#include <algorithm>
#include <cstring>

namespace kestrelux::driver {

using namespace kestrelux::kernel;

namespace {

constexpr int64_t kHeartbeatTimeout100ns = 30'000'000; // 3 s
// The one format taken from the plug-in ring; `positions` compares the ring's header with it at
// every read.
constexpr uint32_t kFallbackRate = 48000;
constexpr uint32_t kFallbackChannels = 2;

ring::SharedAudioBufferHeader* headerOf(uint8_t* view) {
    return reinterpret_cast<ring::SharedAudioBufferHeader*>(view);
}

// Header fields lie in memory shared with the writer, so they are reached through atomic accesses
// with a stated order, not plain loads.
template <class T>
std::atomic_ref<T> word(T& field) {
    return std::atomic_ref<T>(field);
}

// Rounds down to whole frames: 1443 bytes with 8-byte frames give 1440. `frame` must not be 0,
// which is why the constructors turn a frame size of 0 into 1.
uint64_t roundToFrame(uint64_t bytes, uint64_t frame) {
    return bytes / frame * frame;
}

} // namespace

// ---- RingDriftController
// -------------------------------------------------------------------------------------

RingDriftController::RingDriftController(uint32_t bytesPerSecond, uint32_t frameBytes)
    : frame_(frameBytes == 0 ? 1 : frameBytes),
      window_(roundToFrame(uint64_t{bytesPerSecond} * 500 / 1000, frame_)),
      low_(roundToFrame(uint64_t{bytesPerSecond} * 15 / 1000, frame_)),
      high_(roundToFrame(uint64_t{bytesPerSecond} * 45 / 1000, frame_)),
      hard_(roundToFrame(uint64_t{bytesPerSecond} * 75 / 1000, frame_)),
      maxCorrections_(static_cast<int64_t>(window_ / frame_ / 100)) {}

// Forgets the measurements but keeps the marks, the margin and the reseed count. UINT64_MAX stands
// for a window in which nothing was measured yet.
void RingDriftController::reset() {
    windowMinimum_ = UINT64_MAX;
    consumed_ = 0;
    pending_ = 0;
    interval_ = 0;
    sinceLast_ = 0;
    smoothed_ = 0;
    smoothedValid_ = false;
    lastWasCut_ = false;
}

void RingDriftController::setMargin(uint64_t bytes) {
    margin_ = roundToFrame(bytes, frame_);
}

// Called per read with the bytes waiting and the bytes wanted; returns frames to skip, -1 to
// repeat one, or 0. At 384,000 bytes a second and 8-byte frames a window is 192,000 bytes, the
// band runs from 5,760 to 17,280 and a cut comes above 28,800. The margin raises all three marks.
int64_t RingDriftController::update(uint64_t available, uint64_t length) {
    const auto frame = static_cast<int64_t>(frame_);
    const uint64_t low = low_ + margin_;
    const uint64_t high = high_ + margin_;
    if (available < windowMinimum_) {
        windowMinimum_ = available;
    }
    consumed_ += length;
    // The window is measured in bytes asked for, so it needs no clock. Its lowest fill is judged,
    // as that is what was left at the tightest moment.
    if (consumed_ >= window_) {
        const uint64_t minimum = windowMinimum_;
        windowMinimum_ = UINT64_MAX;
        consumed_ = 0;
        if (minimum > hard_ + margin_) {
            // Far too full for a whole window: drop to the high mark at once.
            pending_ = 0;
            smoothedValid_ = false;
            // With a minimum of 30,720 and a high mark of 17,280 the excess is 13,440 bytes,
            // returned as 1,680 frames in one step.
            const uint64_t excess = minimum - high;
            // The cut has to leave this read and one frame more. When a long read does not allow
            // that, nothing is cut and the next window decides again.
            if (available < roundToFrame(excess, frame_) + frame_ + length) {
                return 0;
            }
            lastWasCut_ = true;
            return static_cast<int64_t>(excess / frame_);
        }
        const auto m = static_cast<int64_t>(minimum);
        // The estimate smooths out the writer's jitter, so a single dip or burst corrects nothing.
        // But an estimate that calls for corrections while the window it is given lies inside the
        // band is stale (it was seeded by a burst, the writer stalled or came back): it is seeded
        // again from the measurement. Walking it back an eighth per window took seconds, skipping
        // frames all the while from a fill that was fine.
        const auto lowMark = static_cast<int64_t>(low);
        const auto highMark = static_cast<int64_t>(high);
        if (!smoothedValid_) {
            smoothed_ = m;
            smoothedValid_ = true;
        } else if ((smoothed_ > highMark && m <= highMark) || (smoothed_ < lowMark && m >= lowMark)) {
            smoothed_ = m;
            ++reseeds_;
        } else {
            // From 16,000, a window minimum of 24,000 moves the estimate to 17,000, which is still
            // under the high mark of 17,280, so nothing is corrected.
            smoothed_ += (m - smoothed_) / 8;
        }
        int64_t frames = 0;
        if (smoothed_ > static_cast<int64_t>(high)) {
            frames = (smoothed_ - static_cast<int64_t>(high)) / frame;
        } else if (smoothed_ < static_cast<int64_t>(low)) {
            frames = -((static_cast<int64_t>(low) - smoothed_) / frame);
        }
        // Only a quarter of the distance is worked off per window, and at most one frame in a
        // hundred. An estimate of 20,480 is 400 frames over the mark, so 100 are planned, one
        // every 1,920 bytes.
        frames /= 4;
        pending_ = std::clamp(frames, -maxCorrections_, maxCorrections_);
        interval_ = pending_ == 0 ? 0 : window_ / static_cast<uint64_t>(pending_ < 0 ? -pending_ : pending_);
        // Starts the count at a full interval, so the first correction is due at once and not an
        // interval later.
        sinceLast_ = interval_;
    }
    if (pending_ == 0) {
        return 0;
    }
    sinceLast_ += length;
    // Once the interval is over the count keeps growing, so a correction that the fill forbids now
    // is made at the first read that allows it.
    if (sinceLast_ < interval_) {
        return 0;
    }
    if (pending_ > 0) {
        // Skipped only from a fill that is above the band now as well.
        if (available >= length + 2 * frame_ && available > high) {
            // The estimate follows the correction just made; otherwise the next window would plan
            // for the same frame again.
            smoothed_ -= frame;
            --pending_;
            sinceLast_ = 0;
            lastWasCut_ = false;
            return 1;
        }
        return 0;
    }
    // A repeat also needs the whole read and one frame more to be waiting. A fill shorter than
    // that is left to the underrun path.
    if (available >= length + frame_) {
        smoothed_ += frame;
        ++pending_;
        sinceLast_ = 0;
        lastWasCut_ = false;
        return -1;
    }
    return 0;
}

// ---- RingCushion
// -------------------------------------------------------------------------------------------------

RingCushion::RingCushion(uint32_t bytesPerSecond, uint32_t frameBytes)
    : frame_(frameBytes == 0 ? 1 : frameBytes),
      window_(roundToFrame(uint64_t{bytesPerSecond} * 500 / 1000, frame_)),
      late_(roundToFrame(uint64_t{bytesPerSecond} * 3 / 1000, frame_)),
      floor_(static_cast<int64_t>(roundToFrame(uint64_t{bytesPerSecond} * 10 / 1000, frame_))),
      ceiling_(static_cast<int64_t>(roundToFrame(uint64_t{bytesPerSecond} * 30 / 1000, frame_))),
      headroom_(static_cast<int64_t>(roundToFrame(uint64_t{bytesPerSecond} * 3 / 1000, frame_))) {
    // With no history yet, the goal starts at its highest value and comes down only when windows
    // show that less is enough.
    goal_ = ceiling_;
}

// Drops the history and any planned change, since old slack says nothing about a fill that has
// just jumped. The margin is kept and included in the new goal.
void RingCushion::restart() {
    count_ = 0;
    next_ = 0;
    windowLeast_ = INT64_MAX;
    consumed_ = 0;
    lateInWindow_ = false;
    drop_ = 0;
    insert_ = 0;
    urgent_ = false;
    goal_ = ceiling_ + static_cast<int64_t>(margin_);
    median_ = 0;
}

// Slack is what stays in the ring after this read, negative when the read cannot be filled. With
// 4,800 bytes waiting and 3,840 wanted it is 960, under the 1,152 that stand for 3 ms, so the read
// is late. Returns true at most once per window.
bool RingCushion::observe(uint64_t available, uint64_t length) {
    const int64_t slack = static_cast<int64_t>(available) - static_cast<int64_t>(length);
    windowLeast_ = std::min(windowLeast_, slack);
    leastSlack_ = std::min(leastSlack_, slack);
    bool late = false;
    if (slack < static_cast<int64_t>(late_) && !lateInWindow_) {
        lateInWindow_ = true; // once per window: a late block shows in several reads
        late = true;
    }
    consumed_ += length;
    // Closed after the late mark is set, so that this read still counts in the window it belongs
    // to.
    if (consumed_ >= window_) {
        closeWindow();
    }
    return late;
}

// Shifts every stored slack by the change in fill, negative for bytes passed over. Without this
// the history would describe the old fill and the same correction would be planned twice.
void RingCushion::adjusted(int64_t bytes) {
    for (int i = 0; i < std::min(count_, kHistory); ++i) {
        history_[i] += bytes;
    }
    if (windowLeast_ != INT64_MAX) {
        windowLeast_ += bytes;
    }
    median_ += bytes;
    if (bytes < 0) {
        const auto d = static_cast<uint64_t>(-bytes);
        // Bounded by what is left, since these are unsigned and a larger correction, such as one
        // from drift control, would wrap around.
        drop_ -= std::min(drop_, d);
    } else {
        const auto d = static_cast<uint64_t>(bytes);
        insert_ -= std::min(insert_, d);
        if (insert_ == 0) {
            urgent_ = false;
        }
    }
}

// Sets the goal from how far the slack dips below its median. With a median of 9,600 and a least
// of 7,680 the dip is 1,920, and twice that plus 1,152 of headroom gives 4,992, inside the limits
// of 3,840 and 11,520.
void RingCushion::closeWindow() {
    history_[next_] = windowLeast_;
    lateInHistory_[next_] = lateInWindow_;
    next_ = (next_ + 1) % kHistory;
    count_ = std::min(count_ + 1, kHistory);
    windowLeast_ = INT64_MAX;
    consumed_ = 0;
    lateInWindow_ = false;

    // Sorted in a copy, because the history must keep its order for the oldest entry to be
    // replaced next. Only the filled entries are taken.
    int64_t sorted[kHistory] = {};
    std::copy(history_, history_ + count_, sorted);
    std::sort(sorted, sorted + count_);
    median_ = sorted[count_ / 2];
    const int64_t dip = median_ - sorted[0];
    // The margin is added after the clamp, so widening can lift the goal above the ceiling.
    goal_ = std::clamp(2 * dip + headroom_, floor_, ceiling_) + static_cast<int64_t>(margin_);
    goal_ = goal_ / static_cast<int64_t>(frame_) * static_cast<int64_t>(frame_);

    bool lateSeen = false;
    for (int i = 0; i < count_; ++i) {
        lateSeen = lateSeen || lateInHistory_[i];
    }
    drop_ = 0;
    insert_ = 0;
    // Raising may begin after a single window, while lowering waits for a full history and a
    // median clearly above the goal: too little slack is heard as a gap, too much is only delay.
    if (median_ < goal_) {
        insert_ = roundToFrame(static_cast<uint64_t>(goal_ - median_), frame_);
    } else if (count_ >= kHistory && median_ > goal_ + headroom_ / 3) {
        // Only on the evidence of a whole history, and never while late reads are in it.
        if (!lateSeen) {
            drop_ = roundToFrame(static_cast<uint64_t>(median_ - goal_), frame_);
        }
    }
    // Urgent insertion may repeat audible frames, so it needs both a shortage and a late read in
    // the history.
    urgent_ = insert_ != 0 && lateSeen;
}

// ---- DeviceRingReader
// ------------------------------------------------------------------------------------------

DeviceRingReader::DeviceRingReader(uint32_t bytesPerSecond, uint32_t frameBytes, identity::OwnerTrust trust)
    : bytesPerSecond_(bytesPerSecond), frameBytes_(frameBytes == 0 ? 1 : frameBytes),
      primeBytes_(roundToFrame(uint64_t{bytesPerSecond} * 40 / 1000, frameBytes == 0 ? 1 : frameBytes)),
      marginStep_(roundToFrame(uint64_t{bytesPerSecond} * 5 / 1000, frameBytes == 0 ? 1 : frameBytes)),
      maxMargin_(roundToFrame(uint64_t{bytesPerSecond} * 30 / 1000, frameBytes == 0 ? 1 : frameBytes)),
      trust_(trust), drift_(bytesPerSecond, frameBytes), cushion_(bytesPerSecond, frameBytes) {}

DeviceRingReader::~DeviceRingReader() {
    close();
}

bool DeviceRingReader::isTrustedSectionOwner(const ISection& section) const {
    // Only this user's ring, or one left by the system account, may feed this microphone.
    return identity::isTrustedReaderOwner(section.ownerUid(), trust_);
}

// On success the view is mapped and locked and the caller must undo both; on failure nothing stays
// mapped and `view` is null.
NTSTATUS DeviceRingReader::mapDeviceRingView(ISection& section, uint8_t** view) {
    *view = nullptr;
    ISectionProvider* provider = System::current().sections();
    void* mapped = nullptr;
    std::size_t mappedSize = 0;
    NTSTATUS status = provider->mapView(section, ring::kRingSectionSize, &mapped, &mappedSize);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The size is tested before the version, as reading the header needs a view that covers it.
    if (mappedSize < ring::kRingSectionSize) {
        provider->unmapView(section, mapped, mappedSize);
        return STATUS_INVALID_VIEW_SIZE;
    }
    auto* bytes = static_cast<uint8_t*>(mapped);
    if (word(headerOf(bytes)->version).load(std::memory_order_acquire) != ring::kRingVersion) {
        provider->unmapView(section, mapped, mappedSize);
        return STATUS_REVISION_MISMATCH;
    }
    status = provider->lockView(section, mapped, mappedSize);
    if (!NT_SUCCESS(status)) {
        provider->unmapView(section, mapped, mappedSize);
        return status;
    }
    *view = bytes;
    return STATUS_SUCCESS;
}

// `mapping` is filled only after every step has succeeded, so a failed first attempt leaves it
// unchanged for the next name. The owner is checked before anything is mapped.
NTSTATUS DeviceRingReader::openNamedSection(const char* name, Mapping& mapping) {
    ISectionProvider* provider = System::current().sections();
    if (!provider) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::unique_ptr<ISection> section;
    NTSTATUS status = provider->openSection(name, section);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!isTrustedSectionOwner(*section)) {
        return STATUS_ACCESS_DENIED;
    }
    uint8_t* view = nullptr;
    status = mapDeviceRingView(*section, &view);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    mapping.section = std::move(section);
    mapping.view = view;
    return STATUS_SUCCESS;
}

// The device ring comes first and the plug-in ring is the fallback. `pluginRing` records which was
// taken, since only the latter has its format checked.
NTSTATUS DeviceRingReader::find(Mapping& mapping) {
    NTSTATUS status = openNamedSection(kDeviceRingSectionName, mapping);
    if (NT_SUCCESS(status)) {
        mapping.pluginRing = false;
        return status;
    }
    const NTSTATUS fallback = openNamedSection(kPluginRingSectionName, mapping);
    if (NT_SUCCESS(fallback)) {
        mapping.pluginRing = true;
        return fallback;
    }
    // Report why the device ring could not be used unless it simply is not there.
    return status == STATUS_OBJECT_NAME_NOT_FOUND ? fallback : status;
}

// Starts the timeout afresh: a writer that is already still counts as alive for another three
// seconds.
void DeviceRingReader::takeHeartbeatSnapshot(uint8_t* view) {
    heartbeat_ = word(headerOf(view)->heartbeat).load(std::memory_order_acquire);
    heartbeatTime_ = KeQueryInterruptTime();
}

// Passes over everything waiting by setting the driver's read position to the write position.
void DeviceRingReader::moveReadToWrite(uint8_t* view) {
    auto* header = headerOf(view);
    const uint64_t w = word(header->writePosition).load(std::memory_order_acquire);
    word(header->readPositions[ring::kDriverSlot]).exchange(w, std::memory_order_acq_rel);
}

// Takes over the section. With `resyncAndCount`, for a stream that is already running, reading
// also starts at the writer's position and the stream is counted in the header.
void DeviceRingReader::attach(Mapping& mapping, bool resyncAndCount) {
    section_ = std::move(mapping.section);
    pluginRing_ = mapping.pluginRing;
    takeHeartbeatSnapshot(mapping.view);
    if (resyncAndCount) {
        moveReadToWrite(mapping.view);
        startRun();
        if (running_ && !counted_) {
            word(headerOf(mapping.view)->streamCount).fetch_add(1, std::memory_order_acq_rel);
            counted_ = true;
        }
    }
    // Published last: a read that sees the view sees everything above.
    view_.store(mapping.view, std::memory_order_release);
}

// An existing mapping is kept and reported as success. A new one is attached without moving the
// read position or counting the stream; `resync` and `countStream` do that.
NTSTATUS DeviceRingReader::open() {
    if (mapped()) {
        return STATUS_SUCCESS;
    }
    Mapping mapping;
    const NTSTATUS status = find(mapping);
    lastOpenStatus_ = status;
    if (NT_SUCCESS(status)) {
        attach(mapping, false);
    }
    return status;
}

// Starts a run at the writer's present position, so audio from before it is not heard. Without a
// ring it tries once to open one and otherwise leaves the state alone.
void DeviceRingReader::resync() {
    if (!mapped()) {
        open();
        if (!mapped()) {
            return;
        }
    }
    uint8_t* view = view_.load(std::memory_order_acquire);
    moveReadToWrite(view);
    startRun();
    takeHeartbeatSnapshot(view);
}

// Resets what belongs to one run, including the margin earned by earlier late blocks. The drift
// controller's measurements are reset in `prime`, which has to succeed before a timed read goes on
// to use them.
void DeviceRingReader::startRun() {
    primed_ = false;
    played_ = false;
    lastSilent_ = false;
    margin_ = 0;
    drift_.setMargin(0);
    cushion_.setMargin(0);
    cushion_.restart();
    leastSlack_.store(INT64_MAX, std::memory_order_relaxed);
    cushionGoal_.store(cushion_.goal(), std::memory_order_relaxed);
    firstUnderrunAt_.store(-1, std::memory_order_relaxed);
    readSinceRun_ = 0;
}

// Adds 5 ms of room, up to 30 ms, so six calls reach the limit. Both controllers get the same
// margin; with different ones, one would trim what the other builds up.
void DeviceRingReader::widen() {
    margin_ = std::min(margin_ + marginStep_, maxMargin_);
    drift_.setMargin(margin_);
    cushion_.setMargin(margin_);
}

namespace {
// A sample below 2^-16 (under the least step of 16-bit audio) counts as silence; compared on the
// float's bits, as the timer's path uses integers only.
constexpr uint32_t kSilentBelow = 0x37800000u;

bool sampleSilent(const uint8_t* at) {
    uint32_t bits;
    std::memcpy(&bits, at, sizeof(bits));
    // The mask removes the sign, so -0.0 is silent as well. For the remaining bits, integer order
    // is the order of magnitude.
    return (bits & 0x7FFFFFFFu) < kSilentBelow;
}
} // namespace

// A frame is silent when all its samples are. `position` is the running byte count, reduced here
// to an offset in the ring.
bool DeviceRingReader::silentAt(const uint8_t* data, uint64_t position) const {
    const std::size_t offset = static_cast<std::size_t>(position % ring::kRingDataSize);
    for (uint32_t b = 0; b + 4 <= frameBytes_; b += 4) {
        if (!sampleSilent(data + (offset + b) % ring::kRingDataSize)) {
            return false;
        }
    }
    return true;
}

// Counts silent frames from `position` up to the first audible one, or up to `most`.
uint64_t DeviceRingReader::silentFrames(const uint8_t* data, uint64_t position, uint64_t most) const {
    uint64_t n = 0;
    while (n < most && silentAt(data, position + n * frameBytes_)) {
        ++n;
    }
    return n;
}

// `running_` is set even without a ring, so that `retryOpen` keeps looking and `attach` counts the
// stream once a ring turns up. `counted_` keeps one stream from being added twice.
void DeviceRingReader::countStream() {
    running_ = true;
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (view && !counted_) {
        word(headerOf(view)->streamCount).fetch_add(1, std::memory_order_acq_rel);
        counted_ = true;
    }
}

// Subtracts only what this reader added, so a stream that never found a ring leaves the shared
// count alone.
void DeviceRingReader::uncountStream() {
    running_ = false;
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (view && counted_) {
        word(headerOf(view)->streamCount).fetch_sub(1, std::memory_order_acq_rel);
        counted_ = false;
    }
}

// Lets a running stream pick up a ring that appeared after it started. It does nothing when
// stopped or already mapped.
void DeviceRingReader::retryOpen() {
    if (mapped() || !running_) {
        return;
    }
    Mapping mapping;
    const NTSTATUS status = find(mapping);
    lastOpenStatus_ = status;
    if (NT_SUCCESS(status)) {
        attach(mapping, true);
    }
}

// Any change of the heartbeat counts as life, so its wrapping around does no harm. An unchanged
// one is accepted until three seconds have passed since the last change seen here.
bool DeviceRingReader::isWriterAlive() {
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (!view) {
        return false;
    }
    const uint32_t beat = word(headerOf(view)->heartbeat).load(std::memory_order_acquire);
    const int64_t now = KeQueryInterruptTime();
    if (beat != heartbeat_) {
        heartbeat_ = beat;
        heartbeatTime_ = now;
        return true;
    }
    return now - heartbeatTime_ < kHeartbeatTimeout100ns;
}

// Loads both positions, or returns false when this read has nothing to play. The format is checked
// each time because the session behind a plug-in ring can change it.
bool DeviceRingReader::positions(uint8_t* view, uint64_t* w, uint64_t* r) {
    auto* header = headerOf(view);
    if (pluginRing_ && (word(header->sampleRate).load(std::memory_order_acquire) != kFallbackRate ||
                        word(header->channels).load(std::memory_order_acquire) != kFallbackChannels)) {
        // The plug-in ring carries the session's format; only 48 kHz stereo is ours to play. Whatever
        // waits in another format is passed over, and playing starts afresh once the format fits.
        moveReadToWrite(view);
        return false;
    }
    *w = word(header->writePosition).load(std::memory_order_acquire);
    *r = word(header->readPositions[ring::kDriverSlot]).load(std::memory_order_acquire);
    // Compared as signed numbers: a write position of 0 and a read position of 4,096 mean a reset,
    // where the unsigned difference would look like a huge backlog.
    if (static_cast<int64_t>(*w) < static_cast<int64_t>(*r)) {
        // The writer reset the ring under us (or raced our last exchange): start again at its
        // position, as every reader of the ring does.
        word(header->readPositions[ring::kDriverSlot]).exchange(*w, std::memory_order_acq_rel);
        underruns_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// Fills all of `destination`, with silence where the ring has nothing, and returns the bytes taken
// from the ring. With 3,840 wanted and 3,000 waiting, 3,000 are copied, 840 are zeroed and 3,000
// is returned. A null destination or zero length does nothing.
uint32_t DeviceRingReader::read(void* destination, uint32_t length) {
    if (!destination || length == 0) {
        return 0;
    }
    auto* out = static_cast<uint8_t*>(destination);
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (!view || !isWriterAlive()) {
        std::memset(out, 0, length);
        return 0;
    }
    ReadPlan plan;
    if (!waitingData(view, plan)) {
        primed_ = false;
        std::memset(out, 0, length);
        return 0;
    }
    // Until enough has gathered the read position stays put, so the waiting audio builds up behind
    // the silence.
    if (!primed_ && !prime(plan)) {
        std::memset(out, 0, length);
        return 0;
    }
    // Measured before `followWriter` changes the plan, so the slack shows what the writer did and
    // not our own correction.
    measureSlack(plan.available, length);
    const uint8_t* data = view + ring::kRingHeaderSize;
    readSinceRun_ += length;
    followWriter(data, length, plan);

    if (plan.inserted != 0) {
        std::memset(out, 0, plan.inserted);
    }
    // Inserted silence takes the place of ring audio in this read, which leaves that many more
    // bytes for later.
    const uint32_t want = length - plan.inserted;
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(want, plan.available));
    if (n > 0) {
        passOn(view, plan, out + plan.inserted, n);
    }
    if (n < want) {
        underrun(out + plan.inserted + n, want - n);
    }
    return n;
}

// The lapped position is corrected in the plan alone; `passOn` stores it once audio has been
// copied.
bool DeviceRingReader::waitingData(uint8_t* view, ReadPlan& plan) {
    uint64_t w = 0;
    uint64_t r = 0;
    if (!positions(view, &w, &r)) {
        return false;
    }
    if (w - r > ring::kRingDataSize) {
        r = w - ring::kRingDataSize; // lapped: the oldest byte still in the ring
    }
    plan.start = r;
    plan.available = w - r;
    return true;
}

// Waits for 40 ms plus the margin, which is 15,360 bytes at 384,000 a second without one. Both
// controllers then start clean, as measurements from before the pause do not apply.
bool DeviceRingReader::prime(ReadPlan& plan) {
    const uint64_t wanted = primeBytes_ + margin_;
    if (plan.available < wanted) {
        return false;
    }
    primed_ = true;
    drift_.reset();
    cushion_.restart();
    if (played_ && plan.available > wanted) {
        // Playing again after an underrun: the listener already heard a gap, so what piled up
        // beyond the cushion meanwhile is passed over rather than trimmed frame by frame.
        // (The first start after RUN keeps it all: it is the sound of the recorder's open.)
        const uint64_t excess = roundToFrame(plan.available - wanted, frameBytes_);
        // With 15,360 wanted and 19,200 waiting, 3,840 bytes are passed over and playing goes on
        // from the wanted fill.
        plan.start += excess;
        plan.available -= excess;
        cuts_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// What the writer left us, before anything is changed: a read that leaves little is a block that
// came late, and the cushion widens at once.
void DeviceRingReader::measureSlack(uint64_t available, uint32_t length) {
    // `observe` must come first, because it records every read. A read that cannot be filled is
    // excluded here, or it would widen the margin twice.
    if (cushion_.observe(available, length) && available >= length) {
        lateReads_.fetch_add(1, std::memory_order_relaxed);
        widen(); // (an underrun widens in `underrun`)
    }
    const int64_t slack = static_cast<int64_t>(available) - static_cast<int64_t>(length);
    if (slack < leastSlack_.load(std::memory_order_relaxed)) {
        leastSlack_.store(slack, std::memory_order_relaxed);
    }
}

// Makes at most one kind of correction per read, with drift control before the cushion. If both
// acted on the same fill they would correct it twice.
void DeviceRingReader::followWriter(const uint8_t* data, uint32_t length, ReadPlan& plan) {
    const int64_t k = drift_.update(plan.available, length);
    if (k > 0) {
        skipFrames(static_cast<uint64_t>(k), plan);
    } else if (k < 0) {
        plan.repeat = true;
    } else if (cushion_.toDrop() >= frameBytes_) {
        passOverSilence(data, length, plan);
    } else if (cushion_.toInsert() >= frameBytes_ && plan.available >= frameBytes_) {
        lengthenSilence(data, length, plan);
    }
    cushionGoal_.store(cushion_.goal(), std::memory_order_relaxed);
    cushionMedian_.store(cushion_.median(), std::memory_order_relaxed);
}

void DeviceRingReader::skipFrames(uint64_t frames, ReadPlan& plan) {
    const uint64_t skipped = frames * frameBytes_;
    plan.start += skipped;
    plan.available -= std::min(plan.available, skipped);
    // After a cut the cushion's history is worthless and starts again; after a single skipped
    // frame it is only shifted by that frame.
    if (drift_.lastWasCut()) {
        cuts_.fetch_add(1, std::memory_order_relaxed);
        cushion_.restart();
    } else {
        skips_.fetch_add(1, std::memory_order_relaxed);
        cushion_.adjusted(-static_cast<int64_t>(skipped));
    }
}

// Lowered only inside silence that follows silence: nothing audible is passed over, and never below
// the goal for this read either.
void DeviceRingReader::passOverSilence(const uint8_t* data, uint32_t length, ReadPlan& plan) {
    // Room is what may go while this read is still served and the goal is still left over. With
    // 12,000 waiting, 3,840 wanted and a goal of 4,992 it is 3,168 bytes, or 396 frames of 8
    // bytes.
    const int64_t room =
        static_cast<int64_t>(plan.available) - static_cast<int64_t>(length) - cushion_.goal();
    if (!lastSilent_ || room < static_cast<int64_t>(frameBytes_)) {
        return;
    }
    const uint64_t most = std::min<uint64_t>(cushion_.toDrop(), static_cast<uint64_t>(room)) / frameBytes_;
    // The run of silence is measured in the ring itself, so dropping ends at the first audible
    // frame even when more was planned.
    const uint64_t dropped = silentFrames(data, plan.start, most) * frameBytes_;
    if (dropped != 0) {
        plan.start += dropped;
        plan.available -= dropped;
        silenceDropped_.fetch_add(dropped, std::memory_order_relaxed);
        cushion_.adjusted(-static_cast<int64_t>(dropped));
    }
}

void DeviceRingReader::lengthenSilence(const uint8_t* data, uint32_t length, ReadPlan& plan) {
    if (lastSilent_ && silentAt(data, plan.start)) {
        // Silence is lengthened where it already is.
        const uint64_t most = roundToFrame(length / 2, frameBytes_);
        plan.inserted = static_cast<uint32_t>(std::min<uint64_t>(cushion_.toInsert(), most));
        silenceInserted_.fetch_add(plan.inserted, std::memory_order_relaxed);
        cushion_.adjusted(plan.inserted);
    } else if (cushion_.urgent()) {
        plan.repeat = true; // blocks keep coming late: a frame per read until the room is there
    }
}

// Copies `n` bytes from the plan's start and moves the read position past them. `n` must not
// exceed the bytes waiting.
void DeviceRingReader::passOn(uint8_t* view, const ReadPlan& plan, uint8_t* to, uint32_t n) {
    const uint8_t* data = view + ring::kRingHeaderSize;
    played_ = true;
    const std::size_t offset = static_cast<std::size_t>(plan.start % ring::kRingDataSize);
    // The copy splits at the end of the ring: with 80 bytes left there and 200 to copy, 80 come
    // from the end and 120 from the beginning.
    const std::size_t first = std::min<std::size_t>(n, ring::kRingDataSize - offset);
    std::memcpy(to, data + offset, first);
    if (first < n) {
        std::memcpy(to + first, data, n - first);
    }
    uint64_t next = plan.start + n;
    if (plan.repeat && n >= frameBytes_) {
        next -= frameBytes_; // the last frame is read again next time
        repeats_.fetch_add(1, std::memory_order_relaxed);
        cushion_.adjusted(static_cast<int64_t>(frameBytes_));
    }
    // Remembers how this read ended, so the next one knows whether it can change silence unheard.
    if (n >= frameBytes_) {
        lastSilent_ = silentAt(data, plan.start + n - frameBytes_);
    }
    // Stored after the copy, so the published position covers only bytes that have been taken. It
    // also carries any frames skipped in the plan.
    word(headerOf(view)->readPositions[ring::kDriverSlot]).exchange(next, std::memory_order_acq_rel);
}

// Silences the rest of the read and makes the next one prime again, so playing resumes with a full
// cushion and not with a string of short gaps.
void DeviceRingReader::underrun(uint8_t* to, uint32_t missing) {
    std::memset(to, 0, missing);
    primed_ = false;
    lastSilent_ = true; // the listener hears silence now
    underruns_.fetch_add(1, std::memory_order_relaxed);
    // Negative means none so far, so only the first underrun of a run is recorded, as a count of
    // bytes.
    if (firstUnderrunAt_.load(std::memory_order_relaxed) < 0) {
        firstUnderrunAt_.store(readSinceRun_, std::memory_order_relaxed);
    }
    // The writer's blocks came further apart than the cushion allowed: more room from now on.
    widen();
}

// ---- Paced reading
// ---------------------------------------------------------------------------------------------

ring::WriteWait DeviceRingReader::waitForWrite(int64_t timeout100ns) {
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (!view) {
        return ring::WriteWait::Failed;
    }
    const uint64_t r = word(headerOf(view)->readPositions[ring::kDriverSlot]).load(std::memory_order_acquire);
    // Waits from the driver's present read position. The timeout is turned from 100 ns units into
    // nanoseconds: 100,000 units, which is 10 ms, become 10,000,000.
    return ring::SharedAudioBuffer::waitForWrite(view, r, timeout100ns * 100);
}

uint32_t DeviceRingReader::writeSignal() const {
    const uint8_t* view = view_.load(std::memory_order_acquire);
    return view ? ring::SharedAudioBuffer::writeSignal(view) : 0;
}

uint64_t DeviceRingReader::writePosition() const {
    uint8_t* view = view_.load(std::memory_order_acquire);
    return view ? word(headerOf(view)->writePosition).load(std::memory_order_acquire) : 0;
}

// Moves the driver's read position to a chosen byte, or returns false and leaves it. The position
// must lie on a frame boundary and not ahead of the writer.
bool DeviceRingReader::readFrom(uint64_t position) {
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (!view || position % frameBytes_ != 0) {
        return false;
    }
    const uint64_t w = word(headerOf(view)->writePosition).load(std::memory_order_acquire);
    // At most half a ring back is accepted, which leaves at least another half for the writer to
    // fill before it laps the new position.
    if (position > w || w - position > ring::kRingDataSize / 2) {
        return false;
    }
    word(headerOf(view)->readPositions[ring::kDriverSlot]).store(position, std::memory_order_release);
    return true;
}

// Takes whole frames that are already waiting and returns their size. Unlike `read` it adds no
// silence and leaves the rest of the destination untouched, so the caller must use the returned
// count.
uint32_t DeviceRingReader::readAvailable(void* destination, uint32_t length) {
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (!destination || length < frameBytes_ || !view || !isWriterAlive()) {
        return 0;
    }
    primed_ = false; // the timer's path, should the stream return to it, primes afresh
    auto* header = headerOf(view);
    uint64_t w = 0;
    uint64_t r = 0;
    if (!positions(view, &w, &r)) {
        return 0;
    }
    if (w - r > ring::kRingDataSize) {
        r = w - ring::kRingDataSize; // lapped: the oldest byte still in the ring (what came before is lost)
        cuts_.fetch_add(1, std::memory_order_relaxed);
    }
    // Rounded down to frames, so 100 waiting bytes with 8-byte frames give 96 and the rest waits
    // for the next call.
    const uint32_t n = static_cast<uint32_t>(roundToFrame(std::min<uint64_t>(w - r, length), frameBytes_));
    if (n == 0) {
        return 0;
    }
    const uint8_t* data = view + ring::kRingHeaderSize;
    auto* out = static_cast<uint8_t*>(destination);
    const std::size_t offset = static_cast<std::size_t>(r % ring::kRingDataSize);
    const std::size_t first = std::min<std::size_t>(n, ring::kRingDataSize - offset);
    std::memcpy(out, data + offset, first);
    if (first < n) {
        std::memcpy(out + first, data, n - first);
    }
    lastSilent_ = silentAt(data, r + n - frameBytes_);
    played_ = true;
    readSinceRun_ += n;
    word(header->readPositions[ring::kDriverSlot]).exchange(r + n, std::memory_order_acq_rel);
    return n;
}

// Lets a caller of the paced path report a gap, which `readAvailable` does not count itself. It
// counts like an underrun but does not widen the margin, as that path does not use the cushion.
void DeviceRingReader::noteStall() {
    if (!played_) {
        return; // no audio yet since the start: nothing was cut off
    }
    underruns_.fetch_add(1, std::memory_order_relaxed);
    if (firstUnderrunAt_.load(std::memory_order_relaxed) < 0) {
        firstUnderrunAt_.store(readSinceRun_, std::memory_order_relaxed);
    }
}

// May be called again, and also runs from the destructor. With neither a view nor a section it
// only marks the stream as stopped.
void DeviceRingReader::close() {
    uint8_t* view = view_.load(std::memory_order_acquire);
    if (!view && !section_) {
        running_ = false;
        return;
    }
    // The stream is uncounted first, because the count lies in the mapped header. The view is then
    // withdrawn before it is unmapped, so later calls find null and not a dead address.
    uncountStream();
    view_.store(nullptr, std::memory_order_release);
    if (ISectionProvider* provider = System::current().sections(); provider && section_ && view) {
        provider->unlockView(*section_, view, ring::kRingSectionSize);
        provider->unmapView(*section_, view, ring::kRingSectionSize);
    }
    // The section goes last, since unlocking and unmapping still need it.
    section_.reset();
    pluginRing_ = false;
    primed_ = false;
}

} // namespace kestrelux::driver
