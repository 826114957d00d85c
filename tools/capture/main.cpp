// kestrelux-capture: the test client. Talks to a running daemon over the control socket and watches
// its audio ring.
//
//   kestrelux-capture --ping                 exit 0 when the daemon answers
//   kestrelux-capture --status               print the daemon's status
//   kestrelux-capture --read-ring [SECONDS]  read the plug-in ring through a reader slot of its own
//                                            for SECONDS (default 5) and report what arrives
//   kestrelux-capture --input-status         print the daemon's input-status block
//   kestrelux-capture --seconds N --out FILE.wav [--source system | --source apps PID[:GAIN]... |
//                     --source input [DEVICE-ID] [--mix]]
//                                            start a capture, record N seconds of it into a 32-bit
//                                            float WAV file, stop it and report what was written
//   kestrelux-capture --help | --version     (the usage text is tools/capture/Usage.h)

#include "base/log/Logging.h"
#include "base/os/Clock.h"
#include "base/os/ProgramOptions.h"
#include "core/identity/NamedObjects.h"
#include "core/identity/ObjectSecurity.h"
#include "core/identity/SourceSelection.h"
#include "core/ipc/Messages.h"
#include "core/ipc/NamedPipeClient.h"
#include "core/ring/InputStatusBlock.h"
#include "core/ring/SharedMemory.h"
#include "core/ring/ShmSlotRing.h"
#include "tools/capture/Usage.h"
#include "tools/capture/WavWriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kestrelux;

namespace {

constexpr int kDefaultReadSeconds = 5;
constexpr int kMaxReadSeconds = 24 * 3600;
constexpr int kMaxRecordSeconds = 3600;
// How long past the take's length the recorder waits for audio that does not come.
constexpr int kRecordGraceSeconds = 10;
constexpr const char* kClientHostName = "kestrelux-capture";

std::atomic<bool> g_interrupted{false};
extern "C" void onInterrupt(int) {
    g_interrupted.store(true);
}

void usage() {
    std::fputs(tools::kCaptureUsage, stderr);
}

bool connectOrExplain(ipc::NamedPipeClient& client) {
    if (client.connect()) {
        return true;
    }
    const int e = client.lastConnectError();
    if (client.lastConnectFailure() == ipc::ConnectFailure::DaemonNotRunning) {
        std::fprintf(stderr, "kestrelux-capture: the daemon is not running (%s: %s)\n",
                     client.socketPath().c_str(), std::strerror(e));
    } else {
        std::fprintf(stderr, "kestrelux-capture: cannot reach the daemon at %s (%s)\n",
                     client.socketPath().c_str(), ipc::NamedPipeClient::connectErrorText(e));
    }
    return false;
}

int ping() {
    ipc::NamedPipeClient client;
    if (!connectOrExplain(client)) {
        return 1;
    }
    if (!client.ping()) {
        std::fprintf(stderr, "kestrelux-capture: no valid reply to the ping\n");
        return 1;
    }
    std::printf("pong\n");
    return 0;
}

const char* inputStateName(ring::InputState s) {
    switch (s) {
    case ring::InputState::Off:
        return "off";
    case ring::InputState::Recording:
        return "recording";
    case ring::InputState::Reconnecting:
        return "reconnecting";
    case ring::InputState::AccessDenied:
        return "microphone access denied";
    case ring::InputState::InUse:
        return "microphone in use";
    case ring::InputState::NoDevice:
        return "no microphone";
    case ring::InputState::Error:
        return "error";
    }
    return "unknown";
}

int inputStatus() {
    const identity::ObjectSecurity security;
    std::string error;
    const auto s = ring::readInputStatus(security, &error);
    if (!s) {
        std::fprintf(stderr, "kestrelux-capture: cannot read the input-status block: %s\n", error.c_str());
        return 1;
    }
    std::printf("input state: %u (%s)\n", static_cast<unsigned>(s->state), inputStateName(s->state));
    std::printf("fell back to the default input: %s\n", s->fellBack ? "yes" : "no");
    std::printf("echo cancellation available: %s\n",
                (s->flags & ring::kInputStatusFlagEchoCancellation) != 0 ? "yes" : "no");
    std::printf("device: %s\n", ipc::printable(s->deviceName).c_str());
    std::printf("text: %s\n", ipc::printable(s->text).c_str());
    const auto now = static_cast<uint64_t>(os::SteadyClock::instance().nowMs());
    if (s->levelTick == 0) {
        std::printf("level: none\n");
    } else {
        std::printf("level: %.4f (%llu ms ago)\n", static_cast<double>(s->level),
                    static_cast<unsigned long long>(now >= s->levelTick ? now - s->levelTick : 0));
    }
    return 0;
}

int status() {
    ipc::NamedPipeClient client;
    if (!connectOrExplain(client)) {
        return 1;
    }
    ipc::StatusReply s{};
    if (!client.getStatus(s)) {
        std::fprintf(stderr, "kestrelux-capture: no valid status reply\n");
        return 1;
    }
    std::printf("capturing: %s\n", s.capturing ? "yes" : "no");
    std::printf("sample rate: %u Hz\n", s.sampleRate);
    std::printf("channels: %u\n", s.channels);
    std::printf("bytes written: %llu\n", static_cast<unsigned long long>(s.bytesWritten));
    std::printf("capture permission: %s\n", s.capturePermission ? "granted" : "denied");
    std::printf("last message: %s\n", ipc::printable(ipc::fieldText(s.lastMessage)).c_str());
    std::printf("excluded processes: %u", s.excludedPidCount);
    const auto host = ipc::fieldText(s.excludedHostName);
    if (!host.empty()) {
        std::printf(" (host %s)", ipc::printable(host).c_str());
    }
    std::printf("\n");
    return 0;
}

std::string dbfs(float peak) {
    if (peak <= 0.0f) {
        return "-inf dBFS";
    }
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
    return buf;
}

// What arrived during one reporting period, or over the whole run.
struct Tally {
    uint64_t frames = 0;
    float peak = 0.0f;
    ring::RingFormat format;
    bool formatSeen = false;

    void add(const ring::RingFormat& f, const float* samples, std::size_t count) {
        format = f;
        formatSeen = true;
        frames += count / f.channels;
        for (std::size_t i = 0; i < count; ++i) {
            const float a = std::fabs(samples[i]);
            if (a > peak) { // NaN never raises the peak
                peak = a;
            }
        }
    }

    void print(const char* label) const {
        if (!formatSeen) {
            std::printf("%s frames=0 (no capture is writing)\n", label);
            return;
        }
        std::printf("%s frames=%llu rate=%u Hz channels=%u peak=%.4f (%s)\n", label,
                    static_cast<unsigned long long>(frames), format.sampleRate, format.channels, peak,
                    dbfs(peak).c_str());
    }
};

int readRing(int seconds) {
    const identity::ObjectSecurity security;
    os::MappedFile::Error err;
    os::MappedFile mapping = ring::openSharedMemoryReader(security, identity::kPluginRingName, &err);
    if (!mapping.valid()) {
        std::fprintf(stderr, "kestrelux-capture: cannot open the plug-in ring: %s\n", err.message.c_str());
        return 1;
    }
    auto ring = ring::ShmSlotRing::claim(mapping.data());
    if (!ring) {
        std::fprintf(stderr, "kestrelux-capture: ring consumer pool full - no slot available\n");
        return 1;
    }
    std::printf("reading %s through slot %d for %d s\n", mapping.path().c_str(), ring->slot(), seconds);
    std::fflush(stdout);

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    std::vector<float> buffer(ring::kRingDataSize / sizeof(float));
    Tally total;
    Tally period;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    auto nextReport = start + std::chrono::seconds(1);
    int elapsed = 0;
    uint32_t lastHeartbeat = ring::SharedAudioBuffer::heartbeat(mapping.data());
    auto heartbeatSeen = start;
    bool daemonGoneReported = false;
    while (!g_interrupted.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (const auto f = ring->format()) {
            // Whole frames only: a partial frame stays in the ring for the next read.
            const uint64_t avail = ring->available();
            const std::size_t want =
                static_cast<std::size_t>(std::min<uint64_t>(avail, buffer.size() * sizeof(float)));
            const std::size_t bytes = want - want % f->bytesPerFrame();
            if (bytes > 0) {
                const std::size_t got = ring->read(buffer.data(), bytes);
                const std::size_t samples = (got - got % f->bytesPerFrame()) / sizeof(float);
                period.add(*f, buffer.data(), samples);
                total.add(*f, buffer.data(), samples);
            } else {
                ring->refreshLease();
            }
        } else {
            ring->refreshLease();
        }
        const uint32_t hb = ring::SharedAudioBuffer::heartbeat(mapping.data());
        if (hb != lastHeartbeat) {
            lastHeartbeat = hb;
            heartbeatSeen = now;
            daemonGoneReported = false;
        } else if (!daemonGoneReported && now - heartbeatSeen > std::chrono::seconds(3)) {
            daemonGoneReported = true;
            std::printf("the daemon's heartbeat stopped (no beat for 3 s)\n");
        }
        if (now >= nextReport) {
            ++elapsed;
            period.print(("t=" + std::to_string(elapsed) + "s").c_str());
            std::fflush(stdout);
            period = Tally{};
            nextReport += std::chrono::seconds(1);
        }
        if (now >= end) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    total.print("total:");
    std::printf("skipped bytes: %lld\n", static_cast<long long>(ring->skippedBytes()));
    ring->release();
    return 0;
}

struct RecordOptions {
    int seconds = 0;
    std::string out;
    bool apps = false;
    std::vector<uint32_t> pids;
    std::vector<float> gains; // one per process id
    bool input = false;
    std::string inputDevice; // empty: the system's default input
    bool mix = false;        // the input mixed into the system mix rather than alone
};

// Parses "--seconds N --out FILE [--source system | --source apps PID...]" in any order; an
// explanation on standard error and nullopt when it does not hold.
std::optional<RecordOptions> parseRecordOptions(int argc, char** argv) {
    RecordOptions o;
    bool sourceSeen = false;
    auto number = [](const char* text, long lo, long hi) -> std::optional<long> {
        char* endp = nullptr;
        errno = 0;
        const long v = std::strtol(text, &endp, 10);
        if (endp == text || *endp != '\0' || errno != 0 || v < lo || v > hi) {
            return std::nullopt;
        }
        return v;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc && o.seconds == 0) {
            const auto v = number(argv[++i], 1, kMaxRecordSeconds);
            if (!v) {
                std::fprintf(stderr, "kestrelux-capture: SECONDS must be a whole number from 1 to %d\n",
                             kMaxRecordSeconds);
                return std::nullopt;
            }
            o.seconds = static_cast<int>(*v);
        } else if (arg == "--out" && i + 1 < argc && o.out.empty() && argv[i + 1][0] != '\0') {
            o.out = argv[++i];
        } else if (arg == "--source" && i + 1 < argc && !sourceSeen) {
            sourceSeen = true;
            const std::string kind = argv[++i];
            if (kind == "system") {
                continue;
            }
            if (kind == "input") {
                o.input = true;
                if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                    o.inputDevice = argv[++i];
                }
                continue;
            }
            if (kind != "apps") {
                std::fprintf(stderr,
                             "kestrelux-capture: --source takes \"system\", \"apps PID[:GAIN]...\" or "
                             "\"input [DEVICE-ID]\"\n");
                return std::nullopt;
            }
            o.apps = true;
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) {
                const std::string item = argv[++i];
                const auto colon = item.find(':');
                const std::string pidText = item.substr(0, colon);
                const auto pid = number(pidText.c_str(), 1, 0x7fffffffL);
                if (!pid) {
                    std::fprintf(stderr, "kestrelux-capture: \"%s\" is not a process id\n", pidText.c_str());
                    return std::nullopt;
                }
                float gain = 1.0f;
                if (colon != std::string::npos) {
                    const std::string gainText = item.substr(colon + 1);
                    char* endp = nullptr;
                    errno = 0;
                    const double g = std::strtod(gainText.c_str(), &endp);
                    if (gainText.empty() || *endp != '\0' || errno != 0 || !(g >= 0.0 && g <= 1.0)) {
                        std::fprintf(stderr,
                                     "kestrelux-capture: the gain \"%s\" is not a number from 0 to 1\n",
                                     gainText.c_str());
                        return std::nullopt;
                    }
                    gain = static_cast<float>(g);
                }
                o.pids.push_back(static_cast<uint32_t>(*pid));
                o.gains.push_back(gain);
            }
            if (o.pids.empty() || o.pids.size() > ipc::kMaxIds) {
                std::fprintf(stderr, "kestrelux-capture: --source apps takes 1 to %zu process ids\n",
                             ipc::kMaxIds);
                return std::nullopt;
            }
        } else if (arg == "--mix" && !o.mix) {
            o.mix = true;
        } else {
            usage();
            return std::nullopt;
        }
    }
    if (o.mix && !o.input) {
        std::fprintf(stderr, "kestrelux-capture: --mix goes with --source input\n");
        return std::nullopt;
    }
    if (o.seconds == 0 || o.out.empty()) {
        usage();
        return std::nullopt;
    }
    return o;
}

// The input fields of the shared source selection as this run changes them for its capture (the
// daemon takes the input and its mix switch from the file): what they held before is put back when
// the run ends, by any road (an error, an interrupt), unless another program chose anew meanwhile.
class SelectionOverride {
public:
    SelectionOverride() = default;
    SelectionOverride(const SelectionOverride&) = delete;
    SelectionOverride& operator=(const SelectionOverride&) = delete;
    ~SelectionOverride() { restore(); }

    // False when the file could not be changed.
    bool apply(const std::function<void(identity::SourceSelection&)>& change) {
        identity::SourceSelection after;
        const bool ok = identity::updateSourceSelection(
            os::processEnv(),
            [&](identity::SourceSelection& s) {
                before_ = s;
                change(s);
            },
            &after);
        if (!ok) {
            return false;
        }
        set_ = after;
        applied_ = !sameInput(before_, set_);
        return true;
    }

    void restore() {
        if (!applied_) {
            return;
        }
        applied_ = false;
        bool stillOurs = false;
        const bool ok = identity::updateSourceSelection(os::processEnv(), [&](identity::SourceSelection& s) {
            stillOurs = sameInput(s, set_);
            if (stillOurs) {
                s.inputOnly = before_.inputOnly;
                s.inputMix = before_.inputMix;
                s.inputId = before_.inputId;
                s.inputName = before_.inputName;
            }
        });
        if (!ok) {
            std::fprintf(stderr, "kestrelux-capture: could not put back the input choice in %s\n",
                         identity::sourceSelectionPath().c_str());
        } else if (!stillOurs) {
            std::printf("note: the input choice was changed by another program meanwhile; it stays\n");
        }
    }

private:
    static bool sameInput(const identity::SourceSelection& a, const identity::SourceSelection& b) {
        return a.inputOnly == b.inputOnly && a.inputMix == b.inputMix && a.inputId == b.inputId &&
               a.inputName == b.inputName;
    }

    bool applied_ = false;
    identity::SourceSelection before_;
    identity::SourceSelection set_;
};

// Tells the daemon this client no longer wants the capture; harmless when it already ended.
void stopCaptureQuietly(ipc::NamedPipeClient& client) {
    uint32_t status = 0;
    if (client.isConnected() || client.connect()) {
        client.stopCapture(status);
    }
}

bool sayHello(ipc::NamedPipeClient& client) {
    ipc::ClientHelloReply hello{};
    if (!client.clientHello(static_cast<uint32_t>(ipc::ClientKind::Tray), ipc::daemonVersion().major,
                            ipc::daemonVersion().minor, ipc::daemonVersion().patch, kClientHostName, hello)) {
        std::fprintf(stderr, "kestrelux-capture: no valid reply to the hello\n");
        return false;
    }
    return true;
}

// The source (and the applications' gains) as this connection's own: the daemon records it for
// this run whatever the user configured, and forgets it when the run's connection closes, so the
// choice that plug-ins and the tray inherit is never touched.
bool chooseSourceForThisRun(ipc::NamedPipeClient& client, const RecordOptions& o) {
    if (!client.setOwnCaptureSource(o.apps, o.pids, o.gains, o.input && !o.mix)) {
        std::fprintf(stderr, "kestrelux-capture: no valid reply to SetCaptureSource\n");
        return false;
    }
    return true;
}

// The daemon takes the input device and the mix switch from the source-selection file: the
// capture asked for gets them there for this run only.
bool chooseInput(SelectionOverride& selection, const RecordOptions& o) {
    const bool selectionWritten = selection.apply([&](identity::SourceSelection& s) {
        if (o.input) {
            s.inputOnly = !o.mix;
            s.inputMix = o.mix;
            s.inputId = o.inputDevice;
        } else {
            // The system mix or the applications alone, whatever input the file mixes in.
            s.inputOnly = false;
            s.inputMix = false;
        }
    });
    if (!selectionWritten) {
        std::fprintf(stderr, "kestrelux-capture: cannot write the source-selection file %s\n",
                     identity::sourceSelectionPath().c_str());
        return false;
    }
    return true;
}

const char* sourceName(const RecordOptions& o) {
    return o.input && !o.mix ? "the input device"
           : o.mix           ? "the system mix with the input mixed in"
           : o.apps          ? "the chosen applications"
                             : "the system mix";
}

// Asks the daemon for the capture: the format it runs at, or nullopt (with the reason on standard
// error) when it did not start.
std::optional<ring::RingFormat> startDaemonCapture(ipc::NamedPipeClient& client, const RecordOptions& o) {
    ipc::StartCaptureReplyPayload reply{};
    if (!client.startCapture(0, 2, 480, reply, {}, kClientHostName, o.apps, o.pids, o.input && !o.mix)) {
        std::fprintf(stderr, "kestrelux-capture: no valid reply to StartCapture\n");
        return std::nullopt;
    }
    if (reply.status != 0) {
        std::fprintf(stderr, "kestrelux-capture: the daemon refused the capture (status %u, %s): %s\n",
                     reply.status, ipc::captureStatusName(reply.status),
                     ipc::printable(ipc::fieldText(reply.message)).c_str());
        return std::nullopt;
    }
    const ring::RingFormat format{reply.sampleRate, reply.channels};
    std::printf("capturing %s at %u Hz, %u channel(s)%s\n", sourceName(o), format.sampleRate, format.channels,
                reply.resampling ? " (resampled by the daemon)" : "");
    std::fflush(stdout);
    return format;
}

// One take: the capture's format, the ring slot it is read through, the file it goes into, and
// why it ended before it was complete.
struct Take {
    const RecordOptions& options;
    ipc::NamedPipeClient& client;
    ring::RingFormat format;
    uint64_t target; // the frames the file is to hold
    os::MappedFile mapping;
    std::unique_ptr<ring::ShmSlotRing> ring;
    tools::WavWriter wav;
    std::vector<float> buffer;
    float peak = 0.0f;
    std::string ended; // empty while the take runs or when it completed
    std::chrono::steady_clock::time_point deadline;
    uint32_t lastHeartbeat = 0;
    std::chrono::steady_clock::time_point heartbeatSeen;
};

bool fitsOneFile(const Take& t) {
    if (t.format.channels == 0 || t.format.channels > ring::kMaxRingChannels ||
        t.target > tools::WavWriter::maxFrames(t.format.channels)) {
        std::fprintf(stderr,
                     "kestrelux-capture: %d s at %u Hz, %u channel(s) cannot be written as one WAV file\n",
                     t.options.seconds, t.format.sampleRate, t.format.channels);
        return false;
    }
    return true;
}

// Maps the plug-in ring and claims a reader slot of it.
bool claimRingSlot(Take& t) {
    const identity::ObjectSecurity security;
    os::MappedFile::Error err;
    t.mapping = ring::openSharedMemoryReader(security, identity::kPluginRingName, &err);
    if (!t.mapping.valid()) {
        std::fprintf(stderr, "kestrelux-capture: cannot open the plug-in ring: %s\n", err.message.c_str());
        return false;
    }
    t.ring = ring::ShmSlotRing::claim(t.mapping.data());
    if (!t.ring) {
        std::fprintf(stderr, "kestrelux-capture: ring consumer pool full - no slot available\n");
        return false;
    }
    return true;
}

// Opens the WAV file; on failure gives the ring slot back.
bool openFile(Take& t) {
    if (!t.wav.open(t.options.out, t.format.sampleRate, t.format.channels)) {
        std::fprintf(stderr, "kestrelux-capture: %s\n", t.wav.error().c_str());
        t.ring->release();
        return false;
    }
    return true;
}

// Whole frames of the take's format the ring holds now, up to the buffer and the target, in bytes.
std::size_t bytesToTake(const Take& t) {
    const uint64_t want = std::min<uint64_t>({t.ring->available(), t.buffer.size() * sizeof(float),
                                              (t.target - t.wav.frames()) * t.format.bytesPerFrame()});
    return static_cast<std::size_t>(want - want % t.format.bytesPerFrame());
}

// Reads `bytes` from the ring into the file; false (with `ended` set) when the file refused them.
bool appendFromRing(Take& t, std::size_t bytes) {
    const std::size_t got = t.ring->read(t.buffer.data(), bytes);
    const uint64_t frames = got / t.format.bytesPerFrame();
    for (std::size_t i = 0; i < frames * t.format.channels; ++i) {
        t.peak = std::max(t.peak, std::fabs(t.buffer[i])); // a NaN never raises the peak
    }
    if (!t.wav.append(t.buffer.data(), frames)) {
        t.ended = t.wav.error();
        return false;
    }
    return true;
}

// What the daemon says meanwhile: a capture it ended, or one stopped under us.
void takeDaemonNotes(Take& t) {
    ipc::Message note;
    while (t.ended.empty() && t.client.pollNotification(note)) {
        if (note.type == ipc::toU32(ipc::MessageType::DaemonNotification)) {
            const auto n = ipc::readPayload<ipc::DaemonNotificationPayload>(note.payload, note.payloadSize);
            t.ended = "the daemon ended the capture: " + ipc::printable(ipc::fieldText(n.message));
        } else if (note.type == ipc::toU32(ipc::MessageType::CaptureStateChanged)) {
            const auto c = ipc::readPayload<ipc::CaptureStateChangedPayload>(note.payload, note.payloadSize);
            if (c.stopped) {
                t.ended = "the capture stopped";
            }
        }
    }
}

// The take ends when the daemon's heartbeat stops for 3 s, or when the deadline passes.
void watchHeartbeatAndDeadline(Take& t, std::chrono::steady_clock::time_point now) {
    const uint32_t hb = ring::SharedAudioBuffer::heartbeat(t.mapping.data());
    if (hb != t.lastHeartbeat) {
        t.lastHeartbeat = hb;
        t.heartbeatSeen = now;
    } else if (now - t.heartbeatSeen > std::chrono::seconds(3)) {
        t.ended = "the daemon's heartbeat stopped";
    }
    if (now > t.deadline) {
        t.ended = "no audio arrived in time";
    }
}

// Reads the ring into the file until the take is complete or ends early.
void recordUntilDone(Take& t) {
    t.buffer.resize(ring::kRingDataSize / sizeof(float));
    t.deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(t.options.seconds + kRecordGraceSeconds);
    t.lastHeartbeat = ring::SharedAudioBuffer::heartbeat(t.mapping.data());
    t.heartbeatSeen = std::chrono::steady_clock::now();
    while (t.wav.frames() < t.target && t.ended.empty()) {
        if (g_interrupted.load()) {
            t.ended = "interrupted";
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto f = t.ring->format();
        if (f && *f == t.format) {
            const std::size_t bytes = bytesToTake(t);
            if (bytes > 0) {
                if (!appendFromRing(t, bytes)) {
                    break;
                }
                continue;
            }
        } else if (f) {
            t.ended = "the daemon's capture changed format";
            break;
        }
        t.ring->refreshLease();
        takeDaemonNotes(t);
        watchHeartbeatAndDeadline(t, now);
        if (t.ended.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Gives the slot back, stops the capture, closes the file and reports what it holds.
int finishTake(Take& t) {
    const int64_t skipped = t.ring->skippedBytes();
    t.ring->release();
    stopCaptureQuietly(t.client);
    const bool written = t.wav.close();

    std::printf("wrote %s: rate=%u Hz channels=%u frames=%llu (%.3f s) peak=%.4f (%s)\n",
                t.options.out.c_str(), t.format.sampleRate, t.format.channels,
                static_cast<unsigned long long>(t.wav.frames()),
                static_cast<double>(t.wav.frames()) / t.format.sampleRate, t.peak, dbfs(t.peak).c_str());
    if (skipped > 0) {
        std::printf("lost %lld bytes to a ring overrun\n", static_cast<long long>(skipped));
    }
    if (!written) {
        std::fprintf(stderr, "kestrelux-capture: %s\n", t.wav.error().c_str());
        return 1;
    }
    if (!t.ended.empty()) {
        std::fprintf(stderr, "kestrelux-capture: the take is short: %s\n", t.ended.c_str());
        return 1;
    }
    return 0;
}

int record(const RecordOptions& o) {
    ipc::NamedPipeClient client;
    if (!connectOrExplain(client) || !sayHello(client)) {
        return 1;
    }
    if (!chooseSourceForThisRun(client, o)) {
        return 1;
    }
    // An interrupt from here on ends the run through the road below, which puts the user's input
    // choice back; the default action would end the process with the file still changed.
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    SelectionOverride selection;
    if (!chooseInput(selection, o)) {
        return 1;
    }
    const auto format = startDaemonCapture(client, o);
    if (!format) {
        return 1;
    }
    Take take{o, client, *format, static_cast<uint64_t>(o.seconds) * format->sampleRate};
    if (!fitsOneFile(take) || !claimRingSlot(take) || !openFile(take)) {
        stopCaptureQuietly(client);
        return 1;
    }
    recordUntilDone(take);
    return finishTake(take);
}

} // namespace

int main(int argc, char** argv) {
    if (const auto code = os::answerHelpOrVersion(argc, argv, "kestrelux-capture", tools::kCaptureUsage)) {
        return *code;
    }
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string cmd = argv[1];
    log::initConsoleLogging();
    if (cmd == "--ping" && argc == 2) {
        return ping();
    }
    if (cmd == "--status" && argc == 2) {
        return status();
    }
    if (cmd == "--input-status" && argc == 2) {
        return inputStatus();
    }
    if (cmd == "--seconds" || cmd == "--out" || cmd == "--source") {
        const auto options = parseRecordOptions(argc, argv);
        return options ? record(*options) : 2;
    }
    if (cmd == "--read-ring" && argc <= 3) {
        int seconds = kDefaultReadSeconds;
        if (argc == 3) {
            char* endp = nullptr;
            const long v = std::strtol(argv[2], &endp, 10);
            if (endp == argv[2] || *endp != '\0' || v < 1 || v > kMaxReadSeconds) {
                std::fprintf(stderr, "kestrelux-capture: SECONDS must be a whole number from 1 to %d\n",
                             kMaxReadSeconds);
                return 2;
            }
            seconds = static_cast<int>(v);
        }
        return readRing(seconds);
    }
    usage();
    return 2;
}
