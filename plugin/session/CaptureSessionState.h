#pragma once
// The one record through which the threads of a plug-in instance exchange what they know about the
// capture: the audio callback, the daemon session thread, the capture-record thread and the editor.
//
// Every field another thread reads is a single atomic value; texts and lists sit under small
// mutexes that only the non-real-time threads take. The audio callback never waits on anything
// here: it only tries `readerLock`.
//
// The mapped ring view: readers (the audio callback and the record thread) take it through
// RingUse, which marks the reader's use before it loads `ring` and clears the mark when the block
// or pass is over. The session thread withdraws the view with withdrawRing(), which exchanges
// `ring` with none and returns only when neither mark can still cover the old view; only then does
// it release the slots and unmap. The readers never wait.

#include "core/identity/SourceSelection.h"
#include "core/ipc/Messages.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrelux::plugin {

enum class RingReader { Audio = 0, Record = 1 };

// Why a route-mode block put no captured audio into the track (the last block's reason is kept in
// `silenceReason`; the session thread logs each change of the pass's state once).
enum class SilenceReason : uint32_t {
    Playing = 0,
    NotOwner,        // another instance holds the capture lease
    OfflineRender,   // the host renders faster than real time
    NoRing,          // no capture ring mapped (no daemon, not capturing yet)
    StaleHeartbeat,  // the daemon stopped beating
    ReaderBusy,      // the record thread held the reader slot (a mode switch)
    NoHostRate,      // the host gave no sample rate
    UnknownRingRate, // the ring's header names a rate no reader follows
    TooManyChannels, // the ring's header names more than 32 channels
    BlockTooLarge,   // a host block larger than it prepared for
    RatioTooHigh,    // the capture's rate more than 9 times the host's
    NoFilter,        // no resampling filter built for this pair of rates
    Buffering,       // waiting until the live cushion is buffered
    SilentCapture,   // the capture itself is silent (the effect passes its input through)
    OutputOff,       // audio arrives, but the output switch is off
};
inline constexpr uint32_t kSilenceReasonCount = 15;

// A short description of a reason, for the log and the editor ("" for Playing).
const char* silenceReasonText(SilenceReason reason);

class CaptureSessionState {
public:
    // ---- Connection and capture status -----------------------------------------------------------
    std::atomic<bool> connected{false};
    std::atomic<bool> sandboxBlocked{false};
    std::atomic<bool> prepared{false};
    std::atomic<bool> capturing{false};
    std::atomic<uint32_t> rate{0};
    std::atomic<uint32_t> channels{0};
    std::atomic<uint32_t> daemonRate{0};

    // ---- Ring access -----------------------------------------------------------------------------
    std::atomic<void*> ring{nullptr}; // the mapped plug-in ring; read only through RingUse
    std::atomic<int32_t> readerSlot{-1};
    std::atomic<int32_t> meterSlot{-1};
    std::mutex readerLock; // the audio callback only tries it

    // ---- Meters and diagnostics ------------------------------------------------------------------
    // Peak L, peak R, RMS L, RMS R: the largest levels the record thread has read since the editor
    // last took them (raiseMeters / takeMeters), so a reading never depends on how the ring's
    // audio came in passes. zeroMeters() clears them when this instance's capture goes silent.
    std::array<std::atomic<float>, 4> meters{};
    std::atomic<bool> pluginSuccess{false};
    std::atomic<bool> renderingOffline{false};
    std::atomic<bool> offlineRender{false};
    std::atomic<bool> offlineRenderReported{false};
    std::atomic<uint32_t> blocks{0};
    std::atomic<uint32_t> reqF{0};
    std::atomic<uint32_t> readF{0};
    std::atomic<uint32_t> underrun{0};
    std::atomic<uint32_t> staleHB{0};
    std::atomic<uint32_t> shmNull{0};
    std::atomic<uint32_t> notOwner{0};
    std::atomic<uint32_t> silentGate{0};
    // Blocks that put captured audio into the track; blocks the reader could not serve because of
    // the format (rates, channels, block size, filter); blocks that found the reader slot busy;
    // blocks spent building the cushion.
    std::atomic<uint32_t> delivered{0};
    std::atomic<uint32_t> refused{0};
    std::atomic<uint32_t> busy{0};
    std::atomic<uint32_t> waiting{0};
    std::atomic<uint32_t> silenceReason{0}; // SilenceReason of the last route-mode block
    std::atomic<float> peak{0.0f};
    std::atomic<uint32_t> shmRate{0};
    std::atomic<uint32_t> needSRC{0};

    // ---- Errors ----------------------------------------------------------------------------------
    std::atomic<uint32_t> lastError{0};
    std::mutex errorLock;
    std::string errorText; // under errorLock
    // Counts the answers to "Start Daemon" requests: one for each request, when the daemon answered,
    // when nothing could be started (lastError says why) or when the wait for the daemon ended.
    std::atomic<uint32_t> daemonStartAnswers{0};

    // ---- Request from the processor --------------------------------------------------------------
    std::atomic<bool> captureRequested{false};
    std::atomic<uint32_t> requestedRate{48000};
    std::atomic<uint32_t> requestedChannels{2};
    std::atomic<uint32_t> requestedBufferFrames{512};
    // The "gain" (dB) and "mono" parameters as the processor last saw them, for the record thread
    // (it reads them here, never in the processor's own parameter tree).
    std::atomic<float> gainDb{0.0f};
    std::atomic<float> mono{0.0f};

    // ---- Output, ownership and mode --------------------------------------------------------------
    std::atomic<bool> outputEnabled{false};
    std::atomic<bool> owner{true};
    std::atomic<bool> audioFlowing{false};
    std::atomic<bool> claimRequested{false};
    std::atomic<bool> ownedElsewhere{false};
    std::mutex ownerHostLock;
    std::string ownerHost;               // under ownerHostLock
    std::atomic<int32_t> captureMode{1}; // 0 record, 1 route
    std::atomic<bool> nativeRate{false};

    // ---- Daemon session details ------------------------------------------------------------------
    std::mutex dawNameLock;
    std::string dawName; // under dawNameLock
    std::atomic<uint32_t> excludedCount{0};
    std::mutex listLock;
    std::vector<uint32_t> excludedPids;          // under listLock
    bool cachedChooseApps = false;               // under listLock
    std::vector<identity::ChosenApp> cachedApps; // under listLock
    std::vector<std::string> unresolvedApps;     // under listLock
    std::atomic<uint32_t> excludedToolsMask{0};
    std::atomic<uint32_t> daemonCapabilities{0};
    std::atomic<bool> handshakeAnswered{false};
    std::atomic<uint32_t> versionSeverity{0};
    std::array<std::atomic<uint32_t>, 3> daemonVersion{};

    // ---- Operations of the session thread --------------------------------------------------------
    // Status, excluded-tools mask, then the message under errorLock (empty when it has none).
    void storeStartReply(const ipc::StartCaptureReplyPayload& reply);
    void setUnresolvedApps(std::vector<std::string> names);
    // Publishes a mapped view with its reader slot (the slot first, so a reader that sees the view
    // sees its slot).
    void publishRing(void* view, int32_t slot);
    // Exchanges `ring` with none and waits until no reader can still be working on the old view.
    // Returns the old view (nullptr when none was published). Never call it on the audio thread.
    void* withdrawRing();

    // The counters of one DIAG line, each taken by an exchange with 0.
    struct Counters {
        uint32_t blocks, reqF, readF, underrun, staleHB, shmNull, notOwner, silentGate;
        uint32_t delivered, refused, busy, waiting;
    };
    Counters takeCounters();
    // Any thread: lifts each meter to its level when that is higher.
    void raiseMeters(const std::array<float, 4>& levels);
    // The editor: the levels read since its last call, leaving the meters at zero.
    std::array<float, 4> takeMeters();
    void zeroMeters();

    // ---- Readers of the view ---------------------------------------------------------------------
    // A reader's use of the view for one block or pass. view() is the copy to work on (nullptr when
    // none is mapped); it stays mapped until this object goes.
    class RingUse {
    public:
        RingUse(CaptureSessionState& state, RingReader reader);
        ~RingUse();
        RingUse(const RingUse&) = delete;
        RingUse& operator=(const RingUse&) = delete;
        void* view() const { return view_; }

    private:
        std::atomic<bool>& mark_;
        void* view_;
    };

private:
    std::array<std::atomic<bool>, 2> inUse_{};
};

} // namespace kestrelux::plugin
