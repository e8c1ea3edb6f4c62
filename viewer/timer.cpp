/*
 * One background thread waits on a condition variable until the deadline under the mutex. When it
 * passes, the thread clears it and runs a copy of the handler with the lock released. arm,
 * armAfterLastDeadline and stop change the deadline and notify the thread. The firing_ flag lets
 * setHandler wait until a running handler returns.
 */
#include "viewer/timer.h"

namespace tabrix::view {

// thread_ is the last member, so all other state is initialised before loop() starts.
ThreadTimer::ThreadTimer() : thread_([this] { loop(); }) {}

ThreadTimer::~ThreadTimer() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ThreadTimer::setHandler(std::function<void()> handler) {
    std::unique_lock lock(mutex_);
    // The wait is skipped on the timer's own thread, where firing_ is set by this very call and
    // would never clear.
    if (std::this_thread::get_id() != thread_.get_id()) changed_.wait(lock, [this] { return !firing_; });
    handler_ = std::move(handler);
}

void ThreadTimer::setDeadline(std::chrono::steady_clock::time_point due) {
    deadline_ = due;
    lastDeadline_ = due;
}

void ThreadTimer::arm(uint32_t delayMs) {
    {
        std::lock_guard lock(mutex_);
        setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs));
    }
    changed_.notify_all();
}

void ThreadTimer::armAfterLastDeadline(uint32_t delayMs) {
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        auto due = lastDeadline_.value_or(now) + std::chrono::milliseconds(delayMs);
        // With kMaxLag at 250 ms, a last deadline 1000 ms ago plus 500 gives 500 ms ago, so the
        // countdown restarts from now. Plus 900 gives 100 ms ago, which fires at once and keeps
        // the schedule.
        if (due < now - kMaxLag) due = now;
        setDeadline(due);
    }
    changed_.notify_all();
}

void ThreadTimer::stop() {
    {
        std::lock_guard lock(mutex_);
        deadline_.reset();
        lastDeadline_.reset();
    }
    changed_.notify_all();
}

bool ThreadTimer::armed() const {
    std::lock_guard lock(mutex_);
    return deadline_.has_value();
}

void ThreadTimer::loop() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!deadline_) {
            changed_.wait(lock);
            continue;
        }
        const auto due = *deadline_;
        if (std::chrono::steady_clock::now() < due) {
            changed_.wait_until(lock, due);
            continue;  // woken early, re-armed or stopped: look again
        }
        // Cleared before the handler runs, so the handler sees armed() false and may arm again.
        deadline_.reset();
        // A copy, so setHandler can replace handler_ while this one runs unlocked.
        std::function<void()> handler = handler_;
        firing_ = true;
        lock.unlock();
        if (handler) handler();
        lock.lock();
        firing_ = false;
        // Wakes setHandler callers waiting for firing_ to clear.
        changed_.notify_all();
    }
}

}  // namespace tabrix::view
