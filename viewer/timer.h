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
    // (Re)starts the countdown from now; an earlier pending expiry is dropped.
    virtual void arm(uint32_t delayMs) = 0;
    // Like arm, but counts from the deadline last set rather than from now,
    // so a handler that re-arms keeps to its schedule however long it ran and
    // however late it was woken. Counts from now after stop() or when nothing
    // was armed before. A timer that keeps no schedule counts from now.
    virtual void armAfterLastDeadline(uint32_t delayMs) { arm(delayMs); }
    virtual void stop() = 0;
    virtual bool armed() const = 0;
    // The clock the countdowns run on.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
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
    // A deadline that has fallen more than kMaxLag behind (a stalled thread,
    // a suspended machine) starts over from now instead of firing a burst of
    // catch-up expiries; a smaller lag fires at once and is made up.
    void armAfterLastDeadline(uint32_t delayMs) override;
    void stop() override;
    bool armed() const override;

    static constexpr std::chrono::milliseconds kMaxLag{250};

private:
    void loop();
    void setDeadline(std::chrono::steady_clock::time_point due);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> handler_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    // The deadline last set, kept past its expiry; cleared by stop().
    std::optional<std::chrono::steady_clock::time_point> lastDeadline_;
    bool firing_ = false;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace tabrix::view
