// The helper thread a job's owner waits for: what its work throws comes
// back, and an owner that gives up stops it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/helper_thread.h"

namespace {

TEST(HelperThread, FailuresComeBackAndGivingUpStopsTheHelper) {
    {
        tabrix::HelperThread helper([](const std::atomic<bool>&) { throw std::runtime_error("half failed"); });
        EXPECT_FALSE(helper.wait([] { return false; }));
        ASSERT_TRUE(helper.failure());
        EXPECT_THROW(std::rethrow_exception(helper.failure()), std::runtime_error);
    }
    // Work that runs until it is told to stop: the owner gives up at its
    // third question, and the helper sees the stop flag.
    std::atomic<bool> sawStop{false};
    int asked = 0;
    {
        tabrix::HelperThread helper([&](const std::atomic<bool>& stop) {
            while (!stop.load()) std::this_thread::yield();
            sawStop = true;
        });
        EXPECT_TRUE(helper.wait([&] { return ++asked == 3; }));
    }
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(sawStop.load()) << "the helper outlived its owner";
}

}  // namespace
