#include "platform/thread.h"

namespace tabrix {

ThreadFn::~ThreadFn() {
    // A derived object is already gone here; owners join before destroying.
    if (thread_.joinable()) thread_.join();
}

void ThreadFn::start() {
    thread_ = std::thread([this] { runHere(); });
}

void ThreadFn::join() {
    if (thread_.joinable()) thread_.join();
}

void ThreadFn::runHere() {
    run();
    finished_.store(true);
}

}  // namespace tabrix
