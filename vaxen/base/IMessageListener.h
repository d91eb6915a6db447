#pragma once
// A message of the message centre: type and payload size, then the payload bytes.

#include <cstdint>

struct MessageBlock {
    uint32_t type;
    uint32_t size;  // payload bytes that follow the block header
    const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// Receives delivered messages on the message centre's delivery thread. The block is valid only during
// the call. The centre's lock is held during the call, so a listener must not call the centre.
class IMessageListener {
public:
    virtual void OnMessage(const MessageBlock* message) = 0;
    virtual ~IMessageListener() = default;
};
