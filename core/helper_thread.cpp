/*
 * Runs one half of a job on its own thread and keeps any exception it throws, while the owner
 * polls a give-up callback that can raise the shared stop flag; the destructor also raises it and
 * then joins.
 */
#include "core/helper_thread.h"

#include <chrono>

#if defined(__linux__)
#include <sched.h>
#endif

namespace tabrix {

HelperThread::HelperThread(std::function<void(const std::atomic<bool>& stop)> work)
    : thread_([this, work = std::move(work)] {
          try {
              work(stop_);
          } catch (...) {
              // Kept so the owner can take it from failure() once wait has returned.
              failed_ = std::current_exception();
          }
          // done_ changes only under the lock, so wait's predicate cannot miss this notification.
          std::lock_guard<std::mutex> hold(lock_);
          done_ = true;
          finished_.notify_one();
      }) {}

HelperThread::~HelperThread() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool HelperThread::wait(const std::function<bool()>& giveUp) {
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!finished_.wait_for(hold, std::chrono::milliseconds(20), [this] { return done_; }))
            if (giveUp()) {
                stop_ = true;
                // A given-up helper is not joined here; the destructor joins it.
                return true;
            }
    }
    thread_.join();
    return false;
}

bool HelperThread::worthwhile() {
    static const bool two = [] {
#if defined(__linux__)
        // The processors this process may run on, which taskset or a
        // container can make fewer than the machine has.
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed) >= 2;
#endif
        return std::thread::hardware_concurrency() >= 2;
    }();
    return two;
}

}  // namespace tabrix
