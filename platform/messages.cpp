/*
 * Posted and sent messages share one deque under one mutex and one condition variable. A sender
 * blocks until reply() files an answer under its ticket, while wait() pops entries in arrival
 * order.
 */
#include "platform/messages.h"

#include <algorithm>

namespace tabrix {

void MessageQueue::post(const Message& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        queue_.push_back(Entry{message, false, 0});
    }
    changed_.notify_all();
}

int64_t MessageQueue::send(const Message& message) {
    std::unique_lock<std::mutex> guard(lock_);
    // Each send gets its own ticket, so answers to several blocked senders match by ticket, not by
    // order.
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(Entry{message, true, ticket});
    changed_.notify_all();
    for (;;) {
        auto it = std::find_if(answers_.begin(), answers_.end(), [&](const auto& a) { return a.first == ticket; });
        if (it != answers_.end()) {
            int64_t answer = it->second;
            answers_.erase(it);
            return answer;
        }
        // notify_all wakes every waiter, so each sender checks again for its own ticket.
        changed_.wait(guard);
    }
}

std::optional<MessageQueue::Entry> MessageQueue::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    Entry e = queue_.front();
    queue_.pop_front();
    return e;
}

void MessageQueue::reply(const Entry& entry, int64_t answer) {
    // A posted entry has no waiting sender, so an answer to it would never be taken.
    if (!entry.needsReply) return;
    {
        std::lock_guard<std::mutex> guard(lock_);
        answers_.emplace_back(entry.ticket, answer);
    }
    changed_.notify_all();
}

}  // namespace tabrix
