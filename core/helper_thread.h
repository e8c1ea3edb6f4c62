// A second thread for one half of a job whose owner does the other half:
// the helper runs its work with a stop flag; the owner waits for it while
// still asking whether to give up, and gets back what it threw.
#pragma once
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace tabrix {

class HelperThread {
public:
    explicit HelperThread(std::function<void(const std::atomic<bool>& stop)> work);
    // Tells the helper to stop and waits for it, so nothing it writes
    // outlives an owner that leaves early, by an exception included.
    ~HelperThread();
    HelperThread(const HelperThread&) = delete;
    HelperThread& operator=(const HelperThread&) = delete;

    // Waits until the helper is done, asking giveUp every 20 ms meanwhile.
    // True when it was given up; the helper is then told to stop.
    bool wait(const std::function<bool()>& giveUp);
    // What the helper's work threw, once wait has returned false.
    std::exception_ptr failure() const { return failed_; }

    // A helper can run beside its owner: the machine has two processors or more.
    static bool worthwhile();

private:
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::condition_variable finished_;
    bool done_ = false;
    std::exception_ptr failed_;
    std::thread thread_;
};

}  // namespace tabrix
