/*
 * Picks the process id and display name for a stream from its own properties and, where those are
 * silent, its client's. Properties are read into a plain struct first, so the choice itself needs
 * no server objects.
 */
#include "platform/audio/pulse/StreamOwner.h"

#include "platform/audio/pulse/ProcessTree.h"

namespace kestrelux::audio::pulse {

namespace {

std::string text(const pa_proplist* props, const char* key) {
    const char* v = props ? pa_proplist_gets(props, key) : nullptr;
    return v ? v : "";
}

} // namespace

OwnerProps ownerPropsOf(const pa_proplist* props) {
    OwnerProps out;
    if (!props) {
        return out;
    }
    out.pid = parseProcessId(pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID));
    out.binary = text(props, PA_PROP_APPLICATION_PROCESS_BINARY);
    out.appName = text(props, PA_PROP_APPLICATION_NAME);
    return out;
}

StreamOwner streamOwner(const OwnerProps& stream, const OwnerProps* client, const std::string& streamName) {
    StreamOwner out;
    // A client naming another process than the stream lends neither its pid nor its executable,
    // though its application name still serves as a later fallback.
    const bool clientsProcess = client && client->pid && (!stream.pid || stream.pid == client->pid);
    if (stream.pid) {
        out.pid = *stream.pid;
    } else if (clientsProcess) {
        out.pid = *client->pid;
    }
    // The first non-empty candidate wins; null marks one that does not apply.
    for (const std::string* candidate : {&stream.binary, clientsProcess ? &client->binary : nullptr,
                                         &stream.appName, client ? &client->appName : nullptr, &streamName}) {
        if (candidate && !candidate->empty()) {
            out.name = *candidate;
            break;
        }
    }
    return out;
}

} // namespace kestrelux::audio::pulse
