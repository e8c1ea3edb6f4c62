// A worker: one object per long job, run on its own thread. The flags the
// worker and its owner share are single atomic bytes.
#pragma once
#include <atomic>
#include <thread>

namespace tabrix {

class ThreadFn {
public:
    ThreadFn() = default;
    virtual ~ThreadFn();
    ThreadFn(const ThreadFn&) = delete;
    ThreadFn& operator=(const ThreadFn&) = delete;

    void start();
    void join();
    void requestStop() { stop_.store(true); }
    bool stopRequested() const { return stop_.load(); }
    const std::atomic<bool>& stopFlag() const { return stop_; }
    bool finished() const { return finished_.load(); }

    // Runs the job on the calling thread (tests, and callers that are
    // already on a worker).
    void runHere();

protected:
    virtual void run() = 0;

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace tabrix
