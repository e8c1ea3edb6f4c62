// Messages from workers to the thread that owns the documents; the core posts
// them, the platform layer delivers them.
#pragma once
#include <cstdint>

namespace tabrix {

struct Message {
    uint32_t id = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void post(const Message& message) = 0;
    // Delivers the message and waits for the receiver's answer.
    virtual int64_t send(const Message& message) = 0;
};

}  // namespace tabrix
