/*
 * Builds the replies to three control requests: a ping gets an empty frame, a status request gets
 * a snapshot of the engine, and a hello gets the daemon's version with a severity for the
 * client's. registerHandlers binds the methods to this object, so the object has to outlive the
 * dispatcher's use of them. The hello path alone keeps state between requests, a set of keys that
 * decides whether a version mismatch is broadcast or has already been announced.
 */
#include "platform/daemon/RequestHandlers.h"

#include "core/log/Log.h"

#include <cstdio>

namespace kestrelux {

using namespace ipc;

void RequestHandlers::registerHandlers(MessageDispatcher<ClientHandle>& d) {
    using namespace std::placeholders;
    d.registerHandler(MessageType::Ping, std::bind(&RequestHandlers::handlePing, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::GetStatus, std::bind(&RequestHandlers::handleGetStatus, this, _1, _2, _3, _4));
    d.registerHandler(MessageType::ClientHello, std::bind(&RequestHandlers::handleClientHello, this, _1, _2, _3, _4));
}

std::size_t RequestHandlers::handlePing(ClientHandle, const uint8_t*, uint32_t, uint8_t* reply) {
    return writeFrame(reply, replyTypeFor(MessageType::Ping), nullptr, 0);
}

std::size_t RequestHandlers::handleGetStatus(ClientHandle, const uint8_t*, uint32_t, uint8_t* reply) {
    // A copy is taken once, so the fields of the reply come from the same moment.
    const auto st = engine_.status();
    StatusReply r{};
    r.status = 0;
    r.capturing = st.running ? 1 : 0;
    const uint32_t deviceRate = defaultOutputSampleRate();
    // The device's own rate wins whenever it can be read. With a device rate of 0, a capture
    // running at 44100 reports 44100, and a stopped engine reports the rate of its last output.
    r.sampleRate = deviceRate > 0 ? deviceRate : (st.running ? st.capturedRate : st.lastOutputRate);
    r.channels = st.outputChannels;
    r.capturePermission = 1;
    // The count belongs to the current capture, so a stopped engine reports 0 whatever the status
    // still holds.
    r.bytesWritten = st.running ? st.pluginRingBytes : 0;
    setFieldText(r.lastMessage, st.lastMessage);
    r.excludedPidCount = st.excludedPidCount;
    setFieldText(r.excludedHostName, st.excludedHostName);
    return writeFrame(reply, MessageType::GetStatusReply, r);
}

std::string RequestHandlers::versionNoticeKey(uint32_t kind, const Version& v, const std::string& host) {
    char key[160];
    // Kind 1, version 1.2.3 and host "Studio" give "1:1.2.3:Studio". snprintf ends the key inside
    // the buffer however long the host name is.
    std::snprintf(key, sizeof(key), "%u:%u.%u.%u:%s", kind, v.major, v.minor, v.patch, host.c_str());
    return key;
}

std::size_t RequestHandlers::handleClientHello(ClientHandle, const uint8_t* payload, uint32_t length,
                                               uint8_t* reply) {
    const Version daemon = daemonVersion();
    ClientHelloRequest req{};
    // A payload below four bytes leaves the request zeroed, so the client is treated as version
    // 0.0.0 with an empty host name and still gets a reply.
    if (length >= 4) {
        req = readPayload<ClientHelloRequest>(payload, length);
    }
    // The client may have filled the whole field, so the terminator is forced before the name is
    // read as text.
    req.hostName[sizeof(req.hostName) - 1] = '\0';
    const std::string host = fieldText(req.hostName);
    const Version client{req.major, req.minor, req.patch};
    const uint32_t severity = versionSeverity(client, daemon);

    SPDLOG_INFO("ClientHello: type={} host=\"{}\" version={}.{}.{} daemon={}.{}.{} severity={}", req.clientKind,
                printable(host), client.major, client.minor, client.patch, daemon.major, daemon.minor, daemon.patch,
                severity);

    if (req.clientKind == static_cast<uint32_t>(ClientKind::Plugin) && severity != 0) {
        const auto key = versionNoticeKey(req.clientKind, client, host);
        // insert reports true for a new key only. Several instances of one plug-in version in the
        // same host therefore cause a single broadcast, while another version or host causes its
        // own.
        if (versionNoticeKeys_.insert(key).second) {
            VersionMismatchPayload n{};
            n.clientKind = req.clientKind;
            n.clientMajor = client.major;
            n.clientMinor = client.minor;
            n.clientPatch = client.patch;
            n.daemonMajor = daemon.major;
            n.daemonMinor = daemon.minor;
            n.daemonPatch = daemon.patch;
            n.severity = severity;
            setFieldText(n.hostName, host);
            FrameBuffer frame{};
            const auto size = writeFrame(frame.data(), MessageType::VersionMismatchNotification, n);
            // Everyone hears it, the sender first of all: its notice arrives before its reply.
            server_.broadcast(frame.data(), size, nullptr);
            SPDLOG_INFO("Broadcast VersionMismatchNotification for host=\"{}\"", printable(host));
        }
    }

    // The sender learns the severity here in every case, also when no notice was broadcast.
    ClientHelloReply r{daemon.major, daemon.minor, daemon.patch, severity, kCapabilityChosenApps | kCapabilityInputDevice};
    return writeFrame(reply, MessageType::ClientHelloReply, r);
}

void RequestHandlers::onPipeClientDisconnected(ClientHandle client) {
    SPDLOG_INFO("IPC client disconnected ({})", client);
}

} // namespace kestrelux
