#pragma once
// Maps a message type to its handler. A handler gets the client, the payload (nullptr when empty)
// and a zeroed 256-byte reply buffer, and returns the size of the whole reply frame to write
// (header included), 0 for no reply.

#include "core/ipc/Messages.h"

#include <cstdint>
#include <functional>
#include <unordered_map>

namespace kestrelux::ipc {

template <typename ClientHandle>
class MessageDispatcher {
public:
    using MessageHandler = std::function<std::size_t(ClientHandle client, const uint8_t* payload,
                                                     uint32_t length, uint8_t* reply)>;

    // Adds or replaces the handler of one type.
    void registerHandler(uint32_t type, MessageHandler handler) { handlers_[type] = std::move(handler); }
    void registerHandler(MessageType type, MessageHandler handler) {
        registerHandler(toU32(type), std::move(handler));
    }

    bool hasHandler(uint32_t type) const { return handlers_.count(type) != 0; }

    // The registered handler's result, or 0 (no reply) for a type without a handler.
    std::size_t dispatch(ClientHandle client, uint32_t type, const uint8_t* payload, uint32_t length,
                         uint8_t* reply) const {
        auto it = handlers_.find(type);
        if (it == handlers_.end()) {
            return 0;
        }
        return it->second(client, length ? payload : nullptr, length, reply);
    }

private:
    std::unordered_map<uint32_t, MessageHandler> handlers_;
};

} // namespace kestrelux::ipc
