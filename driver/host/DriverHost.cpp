#include "driver/host/DriverHost.h"

#include "base/os/Files.h"
#include "core/identity/ObjectSecurity.h"
#include "core/ring/SharedAudioBuffer.h"
#include "driver/Adapter.h"
#include "driver/WaveCaptureStream.h"
#include "platform/audio/RealtimePriority.h"
#include "platform/kernel/PortClass.h"
#include "platform/kernel/Timing.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <spdlog/spdlog.h>
#include <sstream>
#include <thread>
#include <time.h>
#include <utility>

namespace kestrelux::driver {

using namespace kestrelux::kernel;

namespace {

// Sixteen packets of 10 ms (3840 bytes; 160 ms in all): a packet is one tick of the stream's timer,
// so each tick's audio goes out as soon as it is written instead of waiting for the next tick to
// complete a larger packet. The count adds no latency: it is how late the engine thread may wake
// before a packet is overwritten. 61 440 bytes is 15 whole pages, so the buffer is exactly 16 periods.
constexpr uint32_t kPackets = 16;
constexpr uint32_t kRequestedBuffer = kPackets * 3840;

bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Text from the store as it may appear in a log line.
std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 200)) {
        out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    }
    return out;
}

} // namespace

struct DriverHost::Device {
    std::string instanceId;
    std::string version;
    std::string friendlyName;
    std::string sourceName;
    std::size_t slot = 0;
    DEVICE_OBJECT* pdo = nullptr;
    DEVICE_OBJECT* fdo = nullptr;
    bool started = false;
    std::unique_ptr<audio::IVirtualSource> source;
    std::thread thread;
    std::atomic<bool> stop{false};
    KEVENT wake{}; // the stream's notifications, recordings that change, and stop

    mutable std::mutex viewMutex;
    EngineState state = EngineState::Closed;
    int streams = 0;
    EngineCounters counters;
    bool counted = false;
    bool paced = false;
    std::string ringName;
};

DriverHost::DriverHost(kernel::System& system, audio::IVirtualSourceHost& sources, devinst::DeviceStore store,
                       Options options)
    : system_(system), sources_(sources), store_(std::move(store)), options_(std::move(options)) {
    useWaveCaptureStream();
}

DriverHost::~DriverHost() {
    removeAll();
}

std::string DriverHost::sourceNameFor(std::size_t slot) const {
    return slot == 0 ? "kestrelux_input" : "kestrelux_input_" + std::to_string(slot + 1);
}

// ---- Store
// ---------------------------------------------------------------------------------------------------

void DriverHost::storeRefused(uint32_t code, const std::string& why) {
    const std::string text = why.empty() ? "error " + std::to_string(code) : why;
    if (text == lastStoreRefusal_) {
        return; // said once; the store is looked at again every poll
    }
    lastStoreRefusal_ = text;
    SPDLOG_WARN("Driver host: the device store at {} is not used ({}); devices stay as they are",
                store_.root().string(), printable(text));
}

bool DriverHost::sync() {
    uint32_t code = 0;
    std::string why;
    const auto snapshot = store_.snapshot(&code, &why);
    if (!snapshot) {
        storeRefused(code, why);
        return false;
    }
    if (!lastStoreRefusal_.empty()) {
        SPDLOG_INFO("Driver host: the device store at {} can be used again", store_.root().string());
        lastStoreRefusal_.clear();
    }
    lastStamp_ = snapshot->changeStamp;
    std::vector<devinst::DeviceNode> wanted;
    for (const auto& node : snapshot->presentNodes(kHardwareId)) {
        if (node.driver && sameText(node.driver->service, kServiceName)) {
            wanted.push_back(node);
        }
    }
    // Gone nodes first, then changed drivers, then new nodes.
    std::vector<Device*> gone;
    std::vector<std::pair<Device*, devinst::DeviceNode>> changed;
    std::vector<devinst::DeviceNode> added;
    {
        std::lock_guard lock(mutex_);
        for (auto& d : devices_) {
            auto it = std::find_if(wanted.begin(), wanted.end(), [&](const devinst::DeviceNode& n) {
                return sameText(n.instanceId, d->instanceId);
            });
            if (it == wanted.end()) {
                gone.push_back(d.get());
            } else if (it->driver->version != d->version || it->driver->friendlyName != d->friendlyName) {
                changed.emplace_back(d.get(), *it);
            }
        }
        for (const auto& n : wanted) {
            const bool known = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
                return sameText(n.instanceId, d->instanceId);
            });
            if (!known) {
                added.push_back(n);
            }
        }
    }
    for (Device* d : gone) {
        SPDLOG_INFO("Driver host: device {} is gone; removing it", printable(d->instanceId));
        removeDevice(*d, false);
    }
    for (auto& [d, node] : changed) {
        SPDLOG_INFO("Driver host: device {} now runs driver {} (was {}); restarting it",
                    printable(d->instanceId), printable(node.driver->version), printable(d->version));
        removeDevice(*d, true);
        {
            std::lock_guard view(d->viewMutex);
            d->version = node.driver->version;
            d->friendlyName = node.driver->friendlyName;
        }
        startDevice(*d);
    }
    for (const auto& n : added) {
        addDevice(n);
    }
    if (devices().empty() && driverObject_) {
        system_.portClass().unloadDriver(driverObject_);
        driverObject_ = nullptr;
        SPDLOG_INFO("Driver host: no device left; driver unloaded");
    }
    return true;
}

void DriverHost::run(const std::atomic<bool>& stop) {
    sync();
    while (!stop.load()) {
        std::this_thread::sleep_for(options_.storePoll);
        uint32_t code = 0;
        std::string why;
        const auto stamp = store_.changeStamp(&code, &why);
        if (!stamp) {
            storeRefused(code, why);
        } else if (!lastStamp_ || *stamp != *lastStamp_ || !lastStoreRefusal_.empty()) {
            sync();
        }
    }
}

// ---- Plug and Play
// -------------------------------------------------------------------------------------------------

void DriverHost::addDevice(const devinst::DeviceNode& node) {
    PortClass& pc = system_.portClass();
    if (!driverObject_) {
        NTSTATUS status = STATUS_SUCCESS;
        driverObject_ = pc.loadDriver(DriverEntry, &status);
        if (!driverObject_) {
            SPDLOG_ERROR("Driver host: the driver did not load (status 0x{:08x})",
                         static_cast<uint32_t>(status));
            return;
        }
        SPDLOG_INFO("Driver host: driver loaded");
    }
    auto device = std::make_unique<Device>();
    device->instanceId = node.instanceId;
    device->version = node.driver->version;
    device->friendlyName = node.driver->friendlyName;
    {
        std::lock_guard lock(mutex_);
        std::size_t slot = 0;
        while (
            std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d->slot == slot; })) {
            ++slot;
        }
        device->slot = slot;
    }
    device->sourceName = sourceNameFor(device->slot);
    device->pdo = pc.createPhysicalDevice(node.instanceId);
    const NTSTATUS added = pc.addDevice(driverObject_, device->pdo, &device->fdo);
    if (!NT_SUCCESS(added)) {
        SPDLOG_ERROR("Driver host: AddDevice failed for {} (status 0x{:08x})", printable(node.instanceId),
                     static_cast<uint32_t>(added));
        return;
    }
    Device& d = *device;
    {
        std::lock_guard lock(mutex_);
        devices_.push_back(std::move(device));
    }
    startDevice(d);
}

bool DriverHost::startDevice(Device& d) {
    const NTSTATUS status = system_.portClass().sendPnp(d.fdo, IRP_MN_START_DEVICE);
    if (!NT_SUCCESS(status)) {
        SPDLOG_ERROR("Driver host: device {} did not start (status 0x{:08x})", printable(d.instanceId),
                     static_cast<uint32_t>(status));
        d.started = false;
        return false;
    }
    d.started = true;
    audio::VirtualSourceSpec spec;
    spec.name = d.sourceName;
    spec.description = d.friendlyName.empty() ? "Kestrelux Input" : d.friendlyName;
    spec.properties[kVersionProperty] = d.version;
    auto source = sources_.publish(spec);
    if (!source) {
        SPDLOG_ERROR("Driver host: the source \"{}\" could not be published ({})",
                     printable(spec.description), audio::errcName(source.error()));
        return false;
    }
    d.source = std::move(source).value();
    d.stop = false;
    KeInitializeEvent(&d.wake, EVENT_TYPE::SynchronizationEvent, false);
    d.source->setRecordingsChanged([&d] { KeSetEvent(&d.wake, 0, false); });
    d.thread = std::thread([this, &d] { engine(d); });
    SPDLOG_INFO("Driver host: device {} started, driver {}, source \"{}\" ({})", printable(d.instanceId),
                printable(d.version), printable(spec.description), d.sourceName);
    return true;
}

void DriverHost::removeDevice(Device& d, bool restartOnly) {
    d.stop = true;
    KeSetEvent(&d.wake, 0, false);
    if (d.thread.joinable()) {
        d.thread.join();
    }
    if (d.source) {
        d.source->setRecordingsChanged({});
    }
    d.source.reset();
    PortClass& pc = system_.portClass();
    if (restartOnly) {
        if (d.started) {
            pc.sendPnp(d.fdo, IRP_MN_QUERY_STOP_DEVICE);
            pc.sendPnp(d.fdo, IRP_MN_STOP_DEVICE);
        }
        return;
    }
    if (d.fdo && pc.deviceExists(d.fdo)) {
        pc.sendPnp(d.fdo, IRP_MN_QUERY_REMOVE_DEVICE);
        pc.sendPnp(d.fdo, IRP_MN_REMOVE_DEVICE);
    }
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const auto& p) { return p.get() == &d; });
}

void DriverHost::removeAll() {
    std::vector<Device*> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& d : devices_)
            all.push_back(d.get());
    }
    for (Device* d : all) {
        removeDevice(*d, false);
    }
    if (driverObject_) {
        system_.portClass().unloadDriver(driverObject_);
        driverObject_ = nullptr;
    }
    writeStreamCounts();
}

std::vector<DeviceView> DriverHost::devices() const {
    std::lock_guard lock(mutex_);
    std::vector<DeviceView> out;
    for (const auto& d : devices_) {
        std::lock_guard view(d->viewMutex);
        out.push_back({d->instanceId, d->version, d->friendlyName, d->sourceName, d->state, d->streams,
                       d->counters, d->counted, d->paced});
    }
    return out;
}

// ---- The engine stand-in
// --------------------------------------------------------------------------------------------

namespace {

int64_t in100ns(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count() / 100;
}

} // namespace

// What the engine thread of one device holds between its passes: the capture pin it opened, where
// it stands in the stream, and what it last told the daemon. Only the engine thread touches it; the
// device's view is published under its viewMutex.
class DriverHost::Engine {
public:
    Engine(DriverHost& host, Device& device);

    // The capture's realtime priority where the system grants it (logged when it does not).
    void takeRealtimePriority();
    // Sleeps until there is something to do: paced, on the ring; else on the device's event, at
    // most engineWait while running and idleWait otherwise.
    void waitForWork();
    // Counts the pass and the thread's CPU time (a thread that should sleep between passes and
    // does not shows in the time per pass).
    void countPass();
    // RUN, PAUSE or STOP (the pin closed, the source drained) as the source's recordings ask.
    void followRecordings();
    // While running: passes on into the source what the stream captured since the last pass.
    void serveRecording();
    void publishView();
    // Keeps the counts file in step and tells the daemon when the stream was counted in a ring.
    void reportCounts();
    // The thread ends: the pin is closed, and the view and the counts file say so.
    void finish();

private:
    WaveCaptureStream* captureStream() const { return static_cast<WaveCaptureStream*>(stream_); }

    bool openPin();
    bool newStream();
    bool allocateBuffer();
    void closePin();
    void releasePin();
    void logStop();
    void startRunning();
    void readFromOpen();
    void pause();

    bool announced(uint32_t* number);
    bool passFrom(uint64_t p, uint32_t* from);
    void copyPackets();
    void copyPacket(uint64_t p, uint32_t from, uint32_t number);
    void copyDelivered();
    bool endHold(uint64_t delivered);
    void pumpAndCopy();
    void goOnTimer(const char* reason);
    void sleepPaced();
    void maybePace();

    DriverHost& host_;
    Device& device_;
    PortClass& pc_;
    KEVENT& event_; // the device's wake
    const int64_t runningWait_;
    const int64_t idleWait_;
    const int64_t stallWait_;

    // The capture pin while it is open: its stream and the buffer of kPackets packets of `period_`.
    IMiniportWaveRTStreamNotification* stream_ = nullptr;
    IMiniportWaveRTInputStream* input_ = nullptr;
    MDL* mdl_ = nullptr;
    const uint8_t* buffer_ = nullptr;
    uint32_t size_ = 0;
    uint32_t period_ = 0;
    bool openFailureLogged_ = false;

    EngineState state_ = EngineState::Closed;
    EngineCounters counters_;

    // `copied_` is the first delivered byte (since RUN) not yet passed on or held back; packet p
    // holds bytes p × period to (p + 1) × period, whichever way they were delivered.
    uint64_t copied_ = 0;
    // Until the stream's first audio (at the latest holdUntil_), packets hold the silence of the
    // capture starting and are not passed on.
    bool holding_ = false;
    std::chrono::steady_clock::time_point holdUntil_;
    uint8_t staging_[4096];

    // Paced: waits in a row that saw the ring move without its signal. The ring's write signal as
    // last seen: on the timer, a signal that moves turns the stream to paced delivery.
    int unsignalled_ = 0;
    uint32_t signalSeen_ = 0;

    // A recording that opened paused: where the ring stood then, and when (unset once it ran, or
    // when it opened running).
    std::optional<uint64_t> openedAt_;
    std::chrono::steady_clock::time_point openedWhen_;

    // What the counts file was last told about this engine's stream.
    bool wasCounted_ = false;
    bool wasOnPluginRing_ = false;
    bool countsWritten_ = false;
};

DriverHost::Engine::Engine(DriverHost& host, Device& device)
    : host_(host), device_(device), pc_(host.system_.portClass()), event_(device.wake),
      runningWait_(in100ns(host.options_.engineWait)),
      idleWait_(in100ns(std::max(host.options_.idleWait, host.options_.engineWait))),
      stallWait_(in100ns(host.options_.stallWait)) {}

void DriverHost::engine(Device& d) {
    Engine worker(*this, d);
    worker.takeRealtimePriority();
    while (!d.stop.load()) {
        worker.waitForWork();
        if (d.stop.load()) {
            break;
        }
        worker.countPass();
        worker.followRecordings();
        worker.serveRecording();
        worker.publishView();
        worker.reportCounts();
    }
    worker.finish();
}

void DriverHost::Engine::takeRealtimePriority() {
    std::string why;
    if (audio::setCallingThreadRealtime(audio::kCaptureThreadRealtimePriority, &why) != audio::Errc::Ok) {
        SPDLOG_INFO("Driver host: the engine thread of {} runs at normal priority ({})",
                    printable(device_.instanceId), why);
    }
}

void DriverHost::Engine::waitForWork() {
    const bool pacedNow = state_ == EngineState::Running && stream_ && captureStream()->paced();
    if (pacedNow) {
        sleepPaced();
    } else {
        KeWaitForSingleObject(&event_, state_ == EngineState::Running ? runningWait_ : idleWait_);
    }
}

void DriverHost::Engine::countPass() {
    ++counters_.passes;
    timespec cpu{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
        counters_.cpuNs =
            static_cast<uint64_t>(cpu.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(cpu.tv_nsec);
    }
}

void DriverHost::Engine::followRecordings() {
    const audio::RecordingCounts counts = device_.source->recordings();
    const EngineState desired = counts.running > 0  ? EngineState::Running
                                : counts.corked > 0 ? EngineState::Paused
                                                    : EngineState::Closed;
    if (desired == state_) {
        return;
    }
    if (desired == EngineState::Closed) {
        openedAt_.reset();
        closePin();
        device_.source->drain();
        state_ = EngineState::Closed;
    } else if (stream_ || openPin()) {
        if (desired == EngineState::Running) {
            startRunning();
        } else {
            pause();
        }
        state_ = desired;
    }
}

void DriverHost::Engine::serveRecording() {
    if (state_ != EngineState::Running) {
        return;
    }
    if (captureStream()->paced()) {
        pumpAndCopy();
    } else {
        copyPackets();
        maybePace();
    }
}

void DriverHost::Engine::publishView() {
    std::lock_guard lock(device_.viewMutex);
    device_.state = state_;
    device_.streams = stream_ ? 1 : 0;
    device_.counters = counters_;
    auto* capture = captureStream();
    device_.counted = capture && capture->reader().counted();
    device_.paced = capture && state_ == EngineState::Running && capture->paced();
    const char* ring = !device_.counted                   ? ""
                       : capture->reader().onPluginRing() ? kPluginRingSectionName
                                                          : kDeviceRingSectionName;
    if (device_.ringName != ring) {
        device_.ringName = ring; // (not on every pass: a paced engine comes here 100 times a second)
    }
}

void DriverHost::Engine::reportCounts() {
    // Counted at RUN, or later when the ring appeared: the daemon should look now.
    const bool counted = stream_ && captureStream()->reader().counted();
    const bool onPluginRing = stream_ && captureStream()->reader().onPluginRing();
    if (counted != wasCounted_ || onPluginRing != wasOnPluginRing_ || !countsWritten_) {
        // Only when what this engine counts changed, or a write failed (tried again every pass).
        countsWritten_ = host_.writeStreamCounts();
        wasOnPluginRing_ = onPluginRing;
    }
    if (counted && !wasCounted_ && host_.options_.streamCounted) {
        host_.options_.streamCounted();
    }
    wasCounted_ = counted;
}

void DriverHost::Engine::finish() {
    closePin();
    state_ = EngineState::Closed;
    publishView();
    host_.writeStreamCounts();
}

// -- The capture pin

bool DriverHost::Engine::openPin() {
    return newStream() && allocateBuffer();
}

// Opens the capture pin's stream; false (logged once) when it cannot be opened.
bool DriverHost::Engine::newStream() {
    IPort* port = pc_.subdevicePort(device_.fdo, kWaveName);
    IMiniport* miniport = port ? pc_.miniport(port) : nullptr;
    IMiniportWaveRT* wave = nullptr;
    if (!miniport ||
        !NT_SUCCESS(miniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<void**>(&wave)))) {
        return false;
    }
    IMiniportWaveRTStream* created = nullptr;
    const NTSTATUS status = wave->NewStream(&created, nullptr, 1, true, &onlyFormat().DataFormat);
    wave->Release();
    if (!NT_SUCCESS(status)) {
        if (!openFailureLogged_) {
            SPDLOG_ERROR("Driver host: the capture pin of {} did not open (status 0x{:08x})",
                         printable(device_.instanceId), static_cast<uint32_t>(status));
            openFailureLogged_ = true;
        }
        return false;
    }
    created->QueryInterface(IID_IMiniportWaveRTStreamNotification, reinterpret_cast<void**>(&stream_));
    created->QueryInterface(IID_IMiniportWaveRTInputStream, reinterpret_cast<void**>(&input_));
    created->Release();
    return true;
}

// The stream's buffer with its notification event; on failure the stream is let go again.
bool DriverHost::Engine::allocateBuffer() {
    uint32_t offset = 0;
    MEMORY_CACHING_TYPE cache{};
    NTSTATUS status =
        stream_->AllocateBufferWithNotification(kPackets, kRequestedBuffer, &mdl_, &size_, &offset, &cache);
    if (NT_SUCCESS(status)) {
        buffer_ = static_cast<const uint8_t*>(MmGetSystemAddressForMdlSafe(mdl_, 0));
        period_ = size_ / kPackets;
        status = stream_->RegisterNotificationEvent(&event_);
    }
    if (NT_SUCCESS(status) && period_ > sizeof(staging_)) {
        status = STATUS_BUFFER_TOO_SMALL; // the packets the source takes whole are at most 4096 bytes
    }
    if (!NT_SUCCESS(status) || !buffer_) {
        SPDLOG_ERROR("Driver host: the capture buffer of {} could not be set up (status 0x{:08x})",
                     printable(device_.instanceId), static_cast<uint32_t>(status));
        if (mdl_)
            stream_->FreeBufferWithNotification(mdl_, size_);
        releasePin();
        return false;
    }
    return true;
}

void DriverHost::Engine::closePin() {
    if (!stream_) {
        return;
    }
    stream_->SetState(KSSTATE::Stop);
    logStop();
    stream_->UnregisterNotificationEvent(&event_);
    stream_->FreeBufferWithNotification(mdl_, size_);
    releasePin();
}

// Lets go of the stream's two interfaces once its buffer is freed (or was never made).
void DriverHost::Engine::releasePin() {
    input_->Release();
    stream_->Release();
    stream_ = nullptr;
    input_ = nullptr;
    mdl_ = nullptr;
    buffer_ = nullptr;
}

void DriverHost::Engine::logStop() {
    auto* capture = captureStream();
    const DeviceRingReader& reader = capture->reader();
    const auto ms = [](int64_t bytes) {
        return static_cast<double>(bytes) / (kStreamBytesPerSecond / 1000.0);
    };
    const int64_t least = reader.leastSlack();
    SPDLOG_INFO(
        "Driver host: \"{}\" stopped: {} packets, {} missed, {} refused; reader skips {}, repeats {}, "
        "underruns {}, cuts {}; {} packets of starting silence held back; fill left after a read "
        "{:.1f} ms (goal {:.1f} ms, least {:.1f} ms), {} late reads, {:.1f} ms of silence passed over "
        "and {:.1f} ms inserted{}; paced by the daemon's writes: {} wakes, {} times on the timer; the engine "
        "thread so far: {} passes, {:.1f} ms of CPU",
        printable(device_.friendlyName), counters_.packets, counters_.missed, counters_.refused,
        reader.skips(), reader.repeats(), reader.underruns(), reader.cuts(), counters_.held,
        ms(reader.cushionMedian()), ms(reader.cushionGoal()), least == INT64_MAX ? 0.0 : ms(least),
        reader.lateReads(), ms(static_cast<int64_t>(reader.silenceDropped())),
        ms(static_cast<int64_t>(reader.silenceInserted())),
        reader.firstUnderrunAt() < 0 ? std::string()
                                     : fmt::format("; the first underrun {:.2f} s into the audio",
                                                   ms(reader.firstUnderrunAt()) / 1000),
        counters_.wakes, counters_.timerRuns, counters_.passes, static_cast<double>(counters_.cpuNs) / 1e6);
}

// RUN, from STOP through ACQUIRE and PAUSE. Paced from the start where there is a ring to sleep on;
// the first write tells whether its writer signals.
void DriverHost::Engine::startRunning() {
    auto* capture = captureStream();
    if (state_ == EngineState::Closed) {
        stream_->SetState(KSSTATE::Acquire);
        stream_->SetState(KSSTATE::Pause);
    }
    capture->reader().open();
    capture->setPaced(host_.options_.paced && capture->reader().mapped());
    if (!capture->paced()) {
        ++counters_.timerRuns;
    }
    unsignalled_ = 0;
    signalSeen_ = capture->reader().writeSignal();
    stream_->SetState(KSSTATE::Run);
    readFromOpen();
    copied_ = 0;
    ++counters_.starts;
    holding_ = capture->reader().mapped();
    holdUntil_ = std::chrono::steady_clock::now() + host_.options_.firstAudioWait;
}

// A paced RUN of a recording that opened paused within openingWait reads from where the ring
// stood at the open: what the daemon wrote while the server started the recorder is the sound of
// its open (the stream was counted from the open on, so the daemon wrote it). The timer's path
// keeps the present: its cushion would cut a backlog anyway.
void DriverHost::Engine::readFromOpen() {
    const auto opened = std::exchange(openedAt_, std::nullopt);
    auto* capture = captureStream();
    if (!opened || !capture->paced() ||
        std::chrono::steady_clock::now() - openedWhen_ > host_.options_.openingWait) {
        return;
    }
    if (capture->reader().readFrom(*opened)) {
        ++counters_.fromOpen;
    }
}

// PAUSE. A recording that opens paused notes where the ring stands: a RUN soon after plays from here.
void DriverHost::Engine::pause() {
    if (state_ == EngineState::Closed) {
        stream_->SetState(KSSTATE::Acquire);
    }
    stream_->SetState(KSSTATE::Pause);
    if (state_ == EngineState::Closed && captureStream()->reader().mapped()) {
        openedAt_ = captureStream()->reader().writePosition();
        openedWhen_ = std::chrono::steady_clock::now();
    } else {
        openedAt_.reset(); // corked after running: its uncork plays the present
    }
}

// -- On the timer

// Packet n is whole once announced; the DPC is then filling packet n + 1, which shares its slot
// with packet n + 1 - kPackets. So at most kPackets - 1 announced packets can still be read, and
// a copy is kept only when the DPC has not reached its slot meanwhile (else it counts as missed).
bool DriverHost::Engine::announced(uint32_t* number) {
    uint32_t flags = 0;
    uint64_t stamp = 0;
    bool more = false;
    return NT_SUCCESS(input_->GetReadPacket(number, &flags, &stamp, &more));
}

// Whether packet p is passed on, and from which offset: until the stream's first audio, packets
// hold the silence of the capture starting.
bool DriverHost::Engine::passFrom(uint64_t p, uint32_t* from) {
    *from = 0;
    if (!holding_) {
        return true;
    }
    const int64_t firstAudio = captureStream()->firstAudioPosition();
    const int64_t start = static_cast<int64_t>(p * period_);
    if (firstAudio < 0) {
        if (std::chrono::steady_clock::now() < holdUntil_) {
            return false;
        }
        holding_ = false; // no audio came: silence is what there is
        return true;
    }
    if (firstAudio >= start + period_) {
        return false;
    }
    *from = firstAudio > start ? static_cast<uint32_t>(firstAudio - start) : 0;
    holding_ = false;
    return true;
}

// Every packet announced since the last pass, in order; those the DPC overwrote are counted missed.
void DriverHost::Engine::copyPackets() {
    uint32_t number = 0;
    if (!announced(&number)) {
        return;
    }
    const uint64_t newest = number; // packets since RUN fit 32 bits for 497 days
    uint64_t first = copied_ / period_;
    if (first > newest) {
        return;
    }
    if (newest - first + 1 > kPackets - 1) {
        counters_.missed += newest - first + 1 - (kPackets - 1);
        first = newest - (kPackets - 2);
        copied_ = first * period_;
    }
    for (uint64_t p = first; p <= newest; ++p) {
        uint32_t from = 0;
        if (!passFrom(p, &from)) {
            ++counters_.held;
        } else {
            copyPacket(p, from, number);
        }
        copied_ = (p + 1) * period_;
    }
}

// Packet p from `from` on into the source, unless the DPC overwrote it while it was copied.
// `number` is the newest packet announced when the pass began.
void DriverHost::Engine::copyPacket(uint64_t p, uint32_t from, uint32_t number) {
    // A packet partly passed on already (delivered paced before the stream went on the timer) goes on
    // from where that stopped.
    from = std::max<uint32_t>(from,
                              static_cast<uint32_t>(std::max<uint64_t>(copied_, p * period_) - p * period_));
    const uint8_t* at = buffer_ + static_cast<std::size_t>(p % kPackets) * period_;
    std::memcpy(staging_, at, period_);
    uint32_t now = number;
    if (announced(&now) && now - static_cast<uint32_t>(p) > kPackets - 2) {
        ++counters_.missed; // overwritten while it was copied
    } else if (from < period_) {
        if (device_.source->write(staging_ + from, period_ - from) == period_ - from) {
            ++counters_.packets;
        } else {
            ++counters_.refused;
        }
    }
}

// On the timer, a ring whose signal moves has a writer that signals: paced from then on.
void DriverHost::Engine::maybePace() {
    auto* capture = captureStream();
    DeviceRingReader& reader = capture->reader();
    if (!host_.options_.paced || !reader.mapped()) {
        return;
    }
    const uint32_t signal = reader.writeSignal();
    if (signal == signalSeen_) {
        return;
    }
    signalSeen_ = signal;
    unsignalled_ = 0; // (a writer seen not to signal that now does: a new daemon)
    capture->setPaced(true);
    pumpAndCopy();
}

// -- Paced

// Paced: everything delivered since `copied_` goes on at once, in writes of at most a period (a
// FIFO takes a write of at most PIPE_BUF whole). No DPC writes the buffer meanwhile.
void DriverHost::Engine::copyDelivered() {
    const auto delivered = static_cast<uint64_t>(captureStream()->bytesDelivered());
    if (holding_ && !endHold(delivered)) {
        return;
    }
    if (delivered - copied_ > size_) {
        counters_.missed += (delivered - copied_ - size_ + period_ - 1) / period_;
        copied_ = delivered - size_;
    }
    while (copied_ < delivered) {
        const uint32_t offset = static_cast<uint32_t>(copied_ % size_);
        const uint32_t chunk =
            static_cast<uint32_t>(std::min<uint64_t>({delivered - copied_, period_, size_ - offset}));
        if (device_.source->write(buffer_ + offset, chunk) == chunk) {
            ++counters_.packets;
        } else {
            ++counters_.refused;
        }
        copied_ += chunk;
    }
}

// The start's hold while paced: ends at the first audio (what came before it is held back) or at
// holdUntil_. False while it holds on: everything delivered so far is passed over.
bool DriverHost::Engine::endHold(uint64_t delivered) {
    const int64_t firstAudio = captureStream()->firstAudioPosition();
    if (firstAudio >= 0) {
        if (static_cast<uint64_t>(firstAudio) > copied_) {
            counters_.held += (static_cast<uint64_t>(firstAudio) - copied_ + period_ - 1) / period_;
            copied_ = static_cast<uint64_t>(firstAudio);
        }
        holding_ = false;
    } else if (std::chrono::steady_clock::now() >= holdUntil_) {
        holding_ = false; // no audio came: silence is what there is
    } else {
        copied_ = delivered;
        return false;
    }
    return true;
}

// Paced delivery: what the ring holds goes through the stream and on into the source; the stream
// passes on silence only once the writer stayed away past the start's hold or stallWait.
void DriverHost::Engine::pumpAndCopy() {
    auto* capture = captureStream();
    for (int round = 0; round < 8; ++round) {
        const bool waitingForFirst = holding_ && std::chrono::steady_clock::now() < holdUntil_;
        const uint32_t got = capture->pump(size_, waitingForFirst ? -1 : holding_ ? 0 : stallWait_);
        copyDelivered();
        if (got < size_) {
            break; // the ring is empty (a full buffer's worth: there may be more)
        }
    }
}

void DriverHost::Engine::goOnTimer(const char* reason) {
    captureStream()->setPaced(false);
    ++counters_.timerRuns;
    SPDLOG_INFO("Driver host: \"{}\" goes on the timer: {}", printable(device_.friendlyName), reason);
    signalSeen_ = captureStream()->reader().writeSignal();
}

// How the engine sleeps while running paced: on the ring, woken by the daemon's write. A writer
// that moves the ring without signalling (an older daemon) or a ring that cannot be slept on
// sends the stream back to the timer.
void DriverHost::Engine::sleepPaced() {
    switch (captureStream()->waitForRingWrite(runningWait_)) {
    case ring::WriteWait::Woken:
        ++counters_.wakes;
        unsignalled_ = 0;
        break;
    case ring::WriteWait::Ready:
        unsignalled_ = 0;
        break;
    case ring::WriteWait::Unsignalled:
        // Three in a row: the position moved while the signal stood still.
        if (++unsignalled_ >= 3) {
            pumpAndCopy();
            goOnTimer("the daemon does not signal its writes into the ring");
        }
        break;
    case ring::WriteWait::TimedOut:
        break;
    case ring::WriteWait::Failed:
        pumpAndCopy();
        goOnTimer("the ring cannot be waited on");
        break;
    }
    KeWaitForSingleObject(&event_, 0); // notifications and recordings that changed: looked at next
}

// ---- Stream counts in the rings
// -------------------------------------------------------------------------------------

bool DriverHost::writeStreamCounts() {
    std::map<std::string, int> counts;
    int total = 0;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : devices_) {
            std::lock_guard view(d->viewMutex);
            if (d->counted) {
                ++counts[d->ringName];
                ++total;
            }
        }
    }
    std::lock_guard lock(countsMutex_);
    if (total == lastWrittenCounts_) {
        return true;
    }
    const auto path = options_.runtimeDir / kStreamCountsFile;
    if (total == 0) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    } else {
        std::string text;
        for (const auto& [name, n] : counts) {
            text += name + ' ' + std::to_string(n) + '\n';
        }
        int e = 0;
        if (!os::writeFileAtomically(path, text, &e, 0600)) {
            if (!countsWriteFailureLogged_) {
                countsWriteFailureLogged_ = true;
                SPDLOG_WARN("Driver host: cannot write {}: {}", path.string(), std::strerror(e));
            }
            return false;
        }
        countsWriteFailureLogged_ = false;
    }
    lastWrittenCounts_ = total;
    return true;
}

int DriverHost::reclaimStreamCounts() {
    const auto path = options_.runtimeDir / kStreamCountsFile;
    // Read as any file someone could have put there: our own small regular file, never a FIFO (which
    // would block the start) nor a link to /dev/zero (which never ends).
    os::SmallFileRules rules;
    rules.maxBytes = kMaxStreamCountsBytes;
    rules.trustedOwner = true;
    os::SmallFileError error;
    const auto text = os::readSmallFile(path, rules, &error);
    if (!text) {
        if (error.kind != os::SmallFileError::Kind::Missing) {
            SPDLOG_WARN("Driver host: ignoring the stream counts of the previous host: {}", error.message);
            std::error_code ec;
            std::filesystem::remove(path, ec); // ours to replace: the next write puts a file of ours there
        }
        return 0;
    }
    std::istringstream in(*text);
    ISectionProvider* provider = system_.sections();
    int reclaimed = 0;
    std::string line;
    int lines = 0;
    while (std::getline(in, line) && ++lines <= 4) {
        std::istringstream fields(line);
        std::string name;
        int count = 0;
        if (!(fields >> name >> count) || count <= 0 || count > 64 ||
            (name != kDeviceRingSectionName && name != kPluginRingSectionName) || !provider) {
            continue;
        }
        std::unique_ptr<ISection> section;
        if (!NT_SUCCESS(provider->openSection(name.c_str(), section)) ||
            !identity::isTrustedReaderOwner(section->ownerUid(), identity::OwnerTrust::current())) {
            continue;
        }
        void* view = nullptr;
        std::size_t mapped = 0;
        if (!NT_SUCCESS(provider->mapView(*section, ring::kRingSectionSize, &view, &mapped))) {
            continue;
        }
        std::atomic_ref<uint32_t> word(static_cast<ring::SharedAudioBufferHeader*>(view)->streamCount);
        uint32_t current = word.load();
        uint32_t give = 0;
        do {
            give = std::min<uint32_t>(current, static_cast<uint32_t>(count));
        } while (give > 0 && !word.compare_exchange_weak(current, current - give));
        provider->unmapView(*section, view, ring::kRingSectionSize);
        if (give > 0) {
            SPDLOG_INFO(
                "Driver host: gave back {} stream count(s) on {} left by a host that did not end cleanly",
                give, name);
        }
        reclaimed += static_cast<int>(give);
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return reclaimed;
}

} // namespace kestrelux::driver
