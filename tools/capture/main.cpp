// kestrelux-capture: the test client. Talks to a running daemon over the control socket.
//
//   kestrelux-capture --ping      exit 0 when the daemon answers
//   kestrelux-capture --status    print the daemon's status

#include "core/identity/NamedObjects.h"
#include "core/ipc/Messages.h"
#include "platform/os/MessageSocket.h"
#include "platform/os/RuntimeDir.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

using namespace kestrelux;

namespace {

constexpr int kTimeoutMs = 3000;

void usage() {
    std::fprintf(stderr,
                 "usage: kestrelux-capture --ping | --status\n"
                 "  --ping     check that the daemon answers\n"
                 "  --status   print the daemon's capture status\n");
}

// Sends one request and waits for its reply, setting notifications aside.
std::optional<ipc::Message> transact(os::MessageSocket& sock, ipc::MessageType type) {
    ipc::FrameBuffer frame{};
    const auto n = ipc::writeFrame(frame.data(), ipc::toU32(type), nullptr, 0);
    if (sock.send(frame.data(), n, kTimeoutMs).status != os::IoStatus::Ok) {
        std::fprintf(stderr, "kestrelux-capture: cannot send the request\n");
        return std::nullopt;
    }
    for (int notifications = 0; notifications < 32; ++notifications) {
        uint8_t buf[ipc::kMaxFrame];
        const auto r = sock.receive(buf, sizeof(buf), kTimeoutMs);
        if (r.status != os::IoStatus::Ok) {
            std::fprintf(stderr, "kestrelux-capture: no reply (%s)\n", os::ioStatusName(r.status));
            return std::nullopt;
        }
        ipc::MessageHeader h{};
        if (ipc::checkFrame(buf, r.size, &h) != ipc::FrameCheck::Ok) {
            std::fprintf(stderr, "kestrelux-capture: malformed reply\n");
            return std::nullopt;
        }
        if (ipc::isNotificationType(h.type)) {
            continue;
        }
        if (h.type != ipc::replyTypeFor(type)) {
            std::fprintf(stderr, "kestrelux-capture: unexpected reply type 0x%x\n", h.type);
            return std::nullopt;
        }
        ipc::Message m;
        m.type = h.type;
        m.payloadSize = h.payloadSize;
        std::memcpy(m.payload, buf + ipc::kHeaderSize, h.payloadSize);
        return m;
    }
    std::fprintf(stderr, "kestrelux-capture: no reply among the notifications\n");
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        usage();
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd != "--ping" && cmd != "--status") {
        usage();
        return 2;
    }
    const auto rt = os::runtimeDirectoryPath();
    const auto path = namedObjectPath(rt, kControlSocketName);
    int err = 0;
    os::MessageSocket sock = os::MessageSocket::connect(path, &err);
    if (!sock.valid()) {
        std::fprintf(stderr, "kestrelux-capture: the daemon is not running (%s: %s)\n", path.c_str(), std::strerror(err));
        return 1;
    }
    const auto peer = sock.peer();
    if (!peer || !os::isTrustedPeer(*peer)) {
        std::fprintf(stderr, "kestrelux-capture: %s belongs to another user; refusing to talk to it\n", path.c_str());
        return 1;
    }
    if (cmd == "--ping") {
        if (!transact(sock, ipc::MessageType::Ping)) {
            return 1;
        }
        std::printf("pong\n");
        return 0;
    }
    auto m = transact(sock, ipc::MessageType::GetStatus);
    if (!m) {
        return 1;
    }
    const auto s = ipc::readPayload<ipc::StatusReply>(m->payload, m->payloadSize);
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
