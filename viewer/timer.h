// One-shot timers: the interface the viewer arms, and a thread-backed
// implementation that needs no windowing system.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tabrix::view {

class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Called once per expiry. Set before arming.
    virtual void setHandler(std::function<void()> handler) = 0;
    // (Re)starts the countdown; an earlier pending expiry is dropped.
    virtual void arm(uint32_t delayMs) = 0;
    virtual void stop() = 0;
    virtual bool armed() const = 0;
};

// Runs the handler on its own thread. The handler may arm or stop the timer.
// Destroy the timer (which joins) before anything its handler touches, and
// never from inside the handler.
class ThreadTimer final : public OneShotTimer {
public:
    ThreadTimer();
    ~ThreadTimer() override;
    ThreadTimer(const ThreadTimer&) = delete;
    ThreadTimer& operator=(const ThreadTimer&) = delete;

    // Waits for a running handler to return (unless called from it), so the
    // old handler's target may go away afterwards.
    void setHandler(std::function<void()> handler) override;
    void arm(uint32_t delayMs) override;
    void stop() override;
    bool armed() const override;

private:
    void loop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> handler_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool firing_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace tabrix::view
