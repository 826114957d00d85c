#pragma once
// The three media-node interfaces. Sources push packets synchronously into a chain of sinks; every
// node is started and stopped by its owner on the owner's control thread.

#include "core/dsp/MediaTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kestrelux::dsp {

class IMediaFilter;

// Receives the failing node and the code. Called from whatever thread noticed the failure; the owner
// records the code and acts on its own thread, never stopping or destroying the node from inside.
using MediaErrorCallback = std::function<void(IMediaFilter*, const MediaFilterError&)>;

// Base of every node.
class IMediaFilter {
public:
    virtual ~IMediaFilter() = default;
    // Begin producing or processing.
    virtual void start() = 0;
    // End it. When this returns, the node's own threads have ended and it pushes nothing more.
    virtual void stop() = 0;
    // Nodes that never fail asynchronously keep this default, which discards the callback.
    virtual void setErrorCallback(MediaErrorCallback callback) { (void)callback; }
};

// A node that receives packets. A transform is both a sink and, through its own downstream sink,
// a producer.
class IMediaSink : public virtual IMediaFilter {
public:
    // Called synchronously on the producer's thread; whatever it costs delays the producer. Capture
    // sources push stream 0; a sink that merges producers receives pushes from several threads and
    // synchronises internally. The packet's bytes are valid only until this returns.
    virtual void push(uint32_t streamIndex, const std::shared_ptr<MediaPacketSample>& packet) = 0;
    // The producer's format changed. A sink that can adapt adopts it and returns true; one whose own
    // output changes with it forwards the call downstream and returns that answer. The default
    // refuses every new format.
    virtual bool reconfigureInput(const MediaFormat& format) {
        (void)format;
        return false;
    }
    // Whether push may wait for another thread: for room in a queue, for a mixer's turn, for a lock
    // held across such waits. A producer on a thread that must never stall (an audio system's own
    // delivery thread) pushes only into sinks that answer false, all the way down.
    virtual bool pushMayWait() const { return true; }
};

// A producer at the start of a chain. Calling order: construct with the sink; setErrorCallback;
// setGapFilling (optional); config; setSink (optional); start; later stop; destroy. setSink and
// setGapFilling are called only while the source is stopped. start on a running source and stop on
// a stopped one do nothing; the destructor stops the source.
class ICaptureSource : public IMediaFilter {
public:
    // Opens and initialises the endpoint ("default" or empty: the default one) and returns the
    // format in which packets will be pushed. Throws the KestreluxError family on failure.
    virtual AudioDescription config(const std::string& deviceId) = 0;
    // Replaces the sink.
    virtual void setSink(std::shared_ptr<IMediaSink> sink) = 0;
    // Both false after construction. (true, true) for a capture into which an input device is mixed.
    virtual void setGapFilling(bool fillUnflaggedGaps, bool keepTimelineWhenIdle) = 0;
    // How often the source's stream should hand its audio over (100 ns); see
    // audio::ICaptureStream::setPacketPeriod. Any time, also while running; the stream keeps the
    // last value asked across a new config. Nothing by default (a source whose period is fixed).
    virtual void setPacketPeriod(int64_t period) { (void)period; }
};

} // namespace kestrelux::dsp
