// The queue that carries worker messages to the thread that owns the
// documents: posted ones queue up, sent ones wait for the answer.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/message_sink.h"

namespace tabrix {

// A thread-safe queue drained by the owning thread. A sent message waits
// until the owner answers it through reply().
class MessageQueue : public MessageSink {
public:
    struct Entry {
        Message message;
        bool needsReply = false;
        uint64_t ticket = 0;
    };

    void post(const Message& message) override;
    int64_t send(const Message& message) override;

    // Waits up to timeout for the next message.
    std::optional<Entry> wait(std::chrono::milliseconds timeout);
    std::optional<Entry> tryTake() { return wait(std::chrono::milliseconds(0)); }
    void reply(const Entry& entry, int64_t answer);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Entry> queue_;
    uint64_t nextTicket_ = 1;
    std::deque<std::pair<uint64_t, int64_t>> answers_;
};

}  // namespace tabrix
