#pragma once
// Whose sound an application stream is: the process id and executable that its own properties
// name, else those of the client that opened it. Programs that talk to PipeWire natively (pw-play,
// GStreamer's pipewiresink, JACK programs on PipeWire) put their process only on their client; the
// PulseAudio-protocol layer shows their streams without one.

#include <cstdint>
#include <optional>
#include <pulse/proplist.h>
#include <string>

namespace kestrelux::audio::pulse {

// What a stream's or a client's properties say about the process behind it, as the server gave it.
struct OwnerProps {
    std::optional<uint32_t> pid; // application.process.id, when well formed
    std::string binary;          // application.process.binary
    std::string appName;         // application.name
};

// Reads the three properties; a null list gives none of them.
OwnerProps ownerPropsOf(const pa_proplist* props);

struct StreamOwner {
    uint32_t pid = 0; // 0 when neither the stream nor its client names a process
    std::string name; // the executable, else an application name, else the stream's name
};

// The stream's own process when it names one, else its client's (`client` is null when the client is
// unknown). The executable named is that of the process chosen: a client's executable stands for a
// stream only when the client's process is the stream's.
StreamOwner streamOwner(const OwnerProps& stream, const OwnerProps* client, const std::string& streamName);

} // namespace kestrelux::audio::pulse
