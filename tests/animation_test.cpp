// Viewer animation playback: loop counts, frame delays, shared frames, the
// repainted area, stopping on replacement, and the thread-backed timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/animation.h"
#include "core/image.h"
#include "viewer/animation.h"
#include "viewer/client_window.h"
#include "viewer/timer.h"
#include "viewer/view_settings.h"
#include "viewer_fakes.h"

using namespace tabrix;
using namespace tabrix::view;
using namespace tabrix::view::testing;
namespace keys = tabrix::viewkeys;

namespace {

// Drives the model's animation playback through a fake host and a fake timer, then tests the
// thread-backed timer on its own. The fake host records the repainted rectangles and the status
// panes. The fake timer only fires when a test calls fire() or fireStale(). makeAnimation builds a
// document that already shows frame 0 and holds the frames' AnimationInfo. shownFrame maps the
// displayed picture back to a frame index by shared pixels. Each test shows a document, then
// ticks, pauses, steps or replaces it, and checks the shown frame, the timer's delay and state,
// the loops left and the repainted area.
struct Animated {
    std::shared_ptr<ImageDocument> document;
    std::shared_ptr<AnimationInfo> info;
};

// Each frame has its own pixels (filled with its index) and its own mask.
Animated makeAnimation(std::vector<uint32_t> delays, uint32_t loopCount, uint32_t w = 100, uint32_t h = 50,
                       double xScale = 1.0, double yScale = 1.0) {
    Animated a;
    a.info = std::make_shared<AnimationInfo>();
    a.info->loopCount = loopCount;
    for (size_t i = 0; i < delays.size(); ++i) {
        AnimationFrame frame;
        // Every pixel holds the frame's index, so a shown picture's first pixel tells the frame
        // apart, as the pixel check in ShownFramesShareTheirPixels relies on.
        frame.image = Image(w, h, 24, uint8_t(i));
        frame.image.xScale = xScale;
        frame.image.yScale = yScale;
        // A separate mask per frame lets tests check that the mask swaps together with the
        // picture.
        frame.alphaMask = Image::indexed(w, h, GreyPalette(), 255);
        frame.delayMs = delays[i];
        a.info->frames.push_back(frame);
    }
    a.document = std::make_shared<ImageDocument>();
    // The document starts out showing frame 0, so the first tick shows frame 1.
    a.document->setImage(a.info->frames[0].image);
    a.document->alphaMask = a.info->frames[0].alphaMask;
    // The document and the test hold the same AnimationInfo, so use counts and loopCount checks
    // see exactly what the model was given.
    a.document->animation = a.info;
    return a;
}

class Animation : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse, so the settings scope
    // outlives everything else in the fixture.
    MemorySettings settingsScope;
    FakeHost host;
    FakeTimer timer;
    // The model takes host and timer at construction; declaring it last keeps both alive for as
    // long as the model exists.
    ClientWindowModel model{host, timer};

    // The index of the frame whose pixels are on show, or -1.
    int shownFrame(const AnimationInfo& info) const {
        // Frames are matched by shared pixel storage rather than by value, so a copy with equal
        // pixels would not count as shown.
        const Image shown = model.shownImage();
        for (size_t i = 0; i < info.frames.size(); ++i)
            if (shown.sharesPixelsWith(info.frames[i].image)) return int(i);
        return -1;
    }
};

TEST_F(Animation, LoopCountDecidesHowOftenTheSequenceStartsOver) {
    struct Case {
        uint32_t loopCount;
        std::vector<int> shown;  // frames shown by successive ticks until playback stops
    };
    const Case cases[] = {
        {0, {1, 2}},
        {1, {1, 2, 0, 1, 2}},
        {2, {1, 2, 0, 1, 2, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loopCount);
        Animated a = makeAnimation({10, 20, 30}, c.loopCount);
        model.showDocument(a.document);
        ASSERT_TRUE(model.animating());
        std::vector<int> shown;
        std::vector<uint32_t> loopsLeft;
        // The 100-entry cap ends a run whose playback never stops, instead of looping forever.
        while (timer.armed() && shown.size() < 100) {
            // The count taken before the tick shows whether the tick that ends playback repainted
            // anything.
            const size_t invalidations = host.invalidated.size();
            timer.fire();
            if (!model.animating()) {
                EXPECT_EQ(host.invalidated.size(), invalidations) << "the stopping tick shows nothing";
                break;
            }
            shown.push_back(shownFrame(*a.info));
            // Frame 0 comes back only at a start-over, so loops left are sampled exactly there.
            if (shown.back() == 0) loopsLeft.push_back(model.animationLoopsLeft());
        }
        EXPECT_EQ(shown, c.shown);
        std::vector<uint32_t> expectedLoops;  // one fewer at each start-over
        // The post-decrement condition yields loopCount-1 down to 0, one value per start-over. For
        // loopCount 2 this gives {1, 0}; for 0 it gives nothing.
        for (uint32_t left = c.loopCount; left-- > 0;) expectedLoops.push_back(left);
        EXPECT_EQ(loopsLeft, expectedLoops);
        EXPECT_FALSE(model.animating());
        EXPECT_FALSE(timer.armed());
        EXPECT_EQ(host.status[StatusPane::Activity], "");
        // The document's own information is not used up.
        EXPECT_EQ(a.info->loopCount, c.loopCount);
    }
}

TEST_F(Animation, LoopForeverKeepsPlaying) {
    Animated a = makeAnimation({10, 20, 30}, AnimationInfo::kLoopForever);
    model.showDocument(a.document);
    EXPECT_EQ(host.status[StatusPane::Activity], "Animating...");
    // With three frames, tick % 3 walks 1, 2, 0, ... and the loop counter must never fall below
    // kLoopForever.
    for (int tick = 1; tick <= 3000; ++tick) {
        timer.fire();
        ASSERT_TRUE(model.animating()) << "tick " << tick;
        ASSERT_EQ(shownFrame(*a.info), tick % 3) << "tick " << tick;
        ASSERT_EQ(model.animationLoopsLeft(), AnimationInfo::kLoopForever) << "tick " << tick;
    }
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(host.status[StatusPane::Activity], "Animating...");
}

TEST_F(Animation, EachTickReArmsWithTheShownFramesDelay) {
    Animated a = makeAnimation({70, 30, 20}, AnimationInfo::kLoopForever);
    model.showDocument(a.document);
    EXPECT_TRUE(timer.armed());
    // Showing a document arms the timer with frame 0's delay at once, counted from now rather than
    // from an earlier deadline.
    EXPECT_EQ(timer.delay, 70u);  // frame 0, already on screen
    EXPECT_FALSE(timer.fromLastDeadline);
    // Each tick re-arms with the delay of the frame it just showed: 1, 2, 0, 1 gives 30, 20, 70,
    // 30.
    for (uint32_t expected : {30u, 20u, 70u, 30u}) {
        timer.fire();
        EXPECT_EQ(timer.delay, expected);
        EXPECT_TRUE(timer.armed());
        EXPECT_TRUE(timer.fromLastDeadline) << "a tick must keep to the schedule, not count from its own run";
    }
}

TEST_F(Animation, ShortFrameDelaysPlayAsInBrowsers) {
    struct Case {
        uint32_t stored;
        bool browserDelays;
        uint32_t played;
    };
    // With browser delays on, stored delays below 20 ms play as 100 ms and 20 ms or more play
    // unchanged. With them off, every stored delay plays as stored, 0 included.
    const Case cases[] = {
        {0, true, 100}, {10, true, 100}, {19, true, 100}, {20, true, 20}, {70, true, 70},
        {0, false, 0},  {10, false, 10}, {19, false, 19}, {20, false, 20}, {70, false, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.stored << " ms, browser delays " << c.browserDelays);
        // The setting is changed before showDocument, so each case sees its own value.
        keys::kViewBrowserFrameDelays.set(c.browserDelays);
        Animated a = makeAnimation({c.stored, c.stored}, AnimationInfo::kLoopForever);
        model.showDocument(a.document);
        EXPECT_EQ(timer.delay, c.played) << "start";
        timer.fire();
        EXPECT_EQ(timer.delay, c.played) << "tick";
        // Pause then resume is a third path that arms the timer, and it must apply the same rule.
        model.pauseAnimation();
        model.resumeAnimation();
        EXPECT_EQ(timer.delay, c.played) << "resume";
        // The decoded frames are left as they were.
        EXPECT_EQ(a.info->frames[1].delayMs, c.stored);
    }
}

TEST_F(Animation, PauseKeepsTheAnimationAndResumeWaitsTheShownFramesDelay) {
    Animated a = makeAnimation({30, 40, 70}, AnimationInfo::kLoopForever);
    model.showDocument(a.document);
    timer.fire();
    ASSERT_EQ(shownFrame(*a.info), 1);

    // A pause keeps the animation, so animating() stays true, but disarms the timer.
    model.pauseAnimation();
    EXPECT_TRUE(model.animationPaused());
    EXPECT_TRUE(model.animating());
    EXPECT_FALSE(timer.armed());
    // An expiry already on its way when the pause came shows nothing.
    host.invalidated.clear();
    // fireStale simulates an expiry that was already due when the pause came; the model must
    // ignore it.
    timer.fireStale();
    EXPECT_TRUE(host.invalidated.empty());
    EXPECT_EQ(shownFrame(*a.info), 1);
    EXPECT_FALSE(timer.armed());

    model.resumeAnimation();
    EXPECT_FALSE(model.animationPaused());
    EXPECT_TRUE(timer.armed());
    // 40 ms is the delay of frame 1, the frame on show when the pause came.
    EXPECT_EQ(timer.delay, 40u);
    EXPECT_FALSE(timer.fromLastDeadline) << "the pause broke the schedule; resuming counts from now";
    timer.fire();
    EXPECT_EQ(shownFrame(*a.info), 2);

    // A new document plays, whatever the old one's state.
    model.pauseAnimation();
    Animated b = makeAnimation({30, 40}, AnimationInfo::kLoopForever);
    model.showDocument(b.document);
    EXPECT_FALSE(model.animationPaused());
    EXPECT_TRUE(timer.armed());

    // A still picture has nothing to pause.
    auto still = std::make_shared<ImageDocument>();
    still->setImage(Image(4, 4, 24, 0));
    model.showDocument(still);
    // A still picture has no animation, so pausing is refused and resume leaves the timer
    // disarmed.
    model.pauseAnimation();
    EXPECT_FALSE(model.animationPaused());
    model.resumeAnimation();
    EXPECT_FALSE(timer.armed());
}

TEST_F(Animation, SteppingWhilePausedWrapsAndCountsNoLoops) {
    Animated a = makeAnimation({30, 40, 50}, 1);
    model.showDocument(a.document);
    // Stepping is refused unless playback is paused, and the frame stays at 0.
    EXPECT_FALSE(model.stepAnimation(1)) << "stepping needs a pause";
    EXPECT_EQ(shownFrame(*a.info), 0);

    model.pauseAnimation();
    struct Step {
        int direction;
        int shown;
    };
    // Stepping wraps both ways: from 0, -1 gives 2; from 2, +1 gives 0. Loops left stays 1
    // throughout, so wrapping by hand is not a start-over.
    for (const Step& s : {Step{-1, 2}, Step{1, 0}, Step{1, 1}, Step{1, 2}, Step{1, 0}, Step{-1, 2}, Step{-1, 1}}) {
        SCOPED_TRACE(::testing::Message() << "step " << s.direction << " to " << s.shown);
        host.invalidated.clear();
        EXPECT_TRUE(model.stepAnimation(s.direction));
        EXPECT_EQ(shownFrame(*a.info), s.shown);
        EXPECT_TRUE(model.shownAlphaMask().sharesPixelsWith(a.info->frames[size_t(s.shown)].alphaMask));
        ASSERT_EQ(host.invalidated.size(), 1u);
        EXPECT_EQ(model.animationLoopsLeft(), 1u);
        EXPECT_FALSE(timer.armed());
    }

    // Playback goes on from the stepped-to frame with the one loop left.
    model.resumeAnimation();
    // The last step landed on frame 1, so resuming waits frame 1's 40 ms.
    EXPECT_EQ(timer.delay, 40u);
    std::vector<int> shown;
    while (timer.armed() && shown.size() < 20) {
        timer.fire();
        if (model.animating()) shown.push_back(shownFrame(*a.info));
    }
    // With one loop left, playback runs from frame 1 to 2, starts over once with 0, 1, 2, then
    // stops.
    EXPECT_EQ(shown, (std::vector<int>{2, 0, 1, 2}));
    EXPECT_FALSE(model.animating());
    EXPECT_FALSE(model.stepAnimation(1)) << "nothing left to step through";
}

TEST_F(Animation, ShownFramesShareTheirPixels) {
    Animated a = makeAnimation({10, 10}, AnimationInfo::kLoopForever);
    model.showDocument(a.document);
    // The pixel use count is taken before the tick, so the comparison below counts only the
    // references the tick and this test add.
    const uint32_t before = a.info->frames[1].image.pixelUseCount();
    timer.fire();
    const Image shown = model.shownImage();
    const Image mask = model.shownAlphaMask();
    EXPECT_TRUE(shown.sharesPixelsWith(a.info->frames[1].image));
    EXPECT_TRUE(mask.sharesPixelsWith(a.info->frames[1].alphaMask));
    // The shown mask must be frame 1's own mask, not the previous frame's.
    EXPECT_FALSE(mask.sharesPixelsWith(a.info->frames[0].alphaMask));
    // The window's copy plus the two taken here.
    EXPECT_EQ(a.info->frames[1].image.pixelUseCount(), before + 2);
    // Frame 1 was filled with the value 1 by makeAnimation.
    EXPECT_EQ(shown.pixels()[0], 1);
}

TEST_F(Animation, RepaintedAreaCoversTheResampledPicture) {
    // Autosize is off, so showing a picture or zooming leaves the window at host.window and the
    // client area at 592 x 432.
    keys::kPosAutosizeOnLoad.set(0);
    keys::kPosAutosizeOnEdit.set(0);
    struct Case {
        double xScale, yScale;
        uint32_t zoomCommand;  // 0: leave the fitted zoom of 1
        Rect expected;
    };
    // Client area 592 x 432; pictures are centred in it.
    const Case cases[] = {
        {1, 1, 0, {246, 191, 346, 241}},
        {1, 1, cmd::ZoomOneEighth + 5, {196, 166, 398, 268}},  // 2: 202 x 102
        {2, 1, 0, {196, 191, 398, 241}},                        // only x is resampled
        {2, 1, cmd::ZoomOneEighth + 3, {246, 203, 346, 230}},   // 1/2: x back to 1, y 25 + 2
        {1, 1, cmd::ZoomOneEighth + 2, {279, 207, 315, 226}},   // 1/3: ceil(33.3) + 2, ceil(16.7) + 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.xScale << "," << c.yScale << " cmd " << c.zoomCommand);
        // The window is reset before every case so each starts from the same client area.
        host.window = {200, 100, 800, 600};
        Animated a = makeAnimation({10, 10}, AnimationInfo::kLoopForever, 100, 50, c.xScale, c.yScale);
        a.document->setImage(a.info->frames[0].image);
        model.showDocument(a.document);
        if (c.zoomCommand) model.command(c.zoomCommand);
        ASSERT_EQ(host.clientSize(), (Size{592, 432}));
        host.invalidated.clear();
        timer.fire();
        ASSERT_EQ(host.invalidated.size(), 1u);
        EXPECT_EQ(host.invalidated[0], c.expected);
    }
}

TEST_F(Animation, RepaintedAreaFollowsTheScrolledPicture) {
    // With fitting off, zoom 2 leaves the 4000 x 3000 picture larger than the window, so it can be
    // scrolled.
    keys::kViewFitImage.set(0);
    Animated a = makeAnimation({10, 10}, AnimationInfo::kLoopForever, 2000, 1500);
    model.showDocument(a.document);
    model.command(cmd::ZoomOneEighth + 5);  // 2
    model.scrollTo({300, 200});
    host.invalidated.clear();
    timer.fire();
    ASSERT_EQ(host.invalidated.size(), 1u);
    // The area is the whole zoomed picture, 4000 x 3000 plus 2 on each axis, moved up and left by
    // the scroll offset.
    EXPECT_EQ(host.invalidated[0], (Rect{-300, -200, -300 + 4002, -200 + 3002}));
}

TEST_F(Animation, ReplacingOrClosingTheDocumentStopsPlayback) {
    for (int closing = 0; closing < 2; ++closing) {
        SCOPED_TRACE(closing ? "closing" : "replacing");
        Animated a = makeAnimation({10, 10, 10}, AnimationInfo::kLoopForever);
        // The weak pointer shows whether anything besides the test still owns the frames once
        // playback has stopped.
        std::weak_ptr<AnimationInfo> weak = a.info;
        model.showDocument(a.document);
        timer.fire();
        ASSERT_TRUE(model.animating());
        ASSERT_EQ(host.status[StatusPane::Activity], "Animating...");

        if (closing) {
            model.closeDocument();
        } else {
            auto still = std::make_shared<ImageDocument>();
            still->setImage(Image(10, 10, 24, 7));
            model.showDocument(still);
            EXPECT_TRUE(model.shownImage().sharesPixelsWith(still->image()));
        }
        EXPECT_FALSE(model.animating());
        EXPECT_FALSE(timer.armed());
        EXPECT_EQ(host.status[StatusPane::Activity], "");
        // The test drops its own references, so only a reference kept by the model or timer would
        // keep the info alive.
        a = Animated();
        EXPECT_TRUE(weak.expired()) << "the window still holds the animation";

        // An expiry already on its way when playback stopped changes nothing.
        host.invalidated.clear();
        timer.fireStale();
        EXPECT_TRUE(host.invalidated.empty());
        EXPECT_FALSE(timer.armed());
    }
}

TEST_F(Animation, StopCommandAndEmptyInformation) {
    Animated a = makeAnimation({10, 10}, 5);
    model.showDocument(a.document);
    // Stopping drops the model's reference to the frames, leaving only the two counted below.
    model.stopAnimation();
    EXPECT_FALSE(model.animating());
    EXPECT_FALSE(timer.armed());
    EXPECT_EQ(a.info.use_count(), 2);  // the test and the document

    auto empty = std::make_shared<ImageDocument>();
    empty->setImage(Image(4, 4, 24, 0));
    empty->animation = std::make_shared<AnimationInfo>();  // no frames: nothing to play
    model.showDocument(empty);
    EXPECT_FALSE(model.animating());
    EXPECT_FALSE(timer.armed());
}

// The handler runs apart from the test's thread, so fired and firstAt are shared under m, and the
// condition variable wakes the waiting test.
TEST(ThreadTimer, FiresOnceAfterItsDelayAndMayReArmItself) {
    ThreadTimer timer;
    std::mutex m;
    std::condition_variable cv;
    int fired = 0;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    timer.setHandler([&] {
        std::lock_guard lock(m);
        if (++fired == 1) firstAt = std::chrono::steady_clock::now() - start;
        // The handler re-arms itself during the first two firings only, so exactly three firings
        // are expected.
        if (fired < 3) timer.arm(5);
        cv.notify_all();
    });
    timer.arm(30);
    EXPECT_TRUE(timer.armed());
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired == 3; }));
        EXPECT_GE(firstAt, std::chrono::milliseconds(30));
    }
    // The extra 50 ms gives a wrongly repeating timer time to fire a fourth time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(m);
    EXPECT_EQ(fired, 3) << "a one-shot timer fired without being armed";
    EXPECT_FALSE(timer.armed());
}

TEST(ThreadTimer, StopAndReArmCancelThePendingExpiry) {
    ThreadTimer timer;
    std::atomic<int> fired{0};
    timer.setHandler([&] { ++fired; });
    timer.arm(40);
    // stop cancels the 40 ms expiry before it is due.
    timer.stop();
    EXPECT_FALSE(timer.armed());
    timer.arm(20);
    timer.arm(60000);  // replaces the 20 ms expiry
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(fired.load(), 0);
    // Arming with 60000 ms replaced the 20 ms expiry, so nothing fired in 120 ms and the timer is
    // still armed.
    EXPECT_TRUE(timer.armed());
}

TEST(ThreadTimer, ReArmingAfterTheLastDeadlineDoesNotDrift) {
    // The handler sleeps 1 ms per tick: re-armed from its own run, the
    // schedule slips by at least that each tick.
    constexpr size_t kTicks = 50;
    constexpr auto kDelay = std::chrono::milliseconds(5);
    for (bool keepSchedule : {false, true}) {
        SCOPED_TRACE(keepSchedule ? "after the last deadline" : "from now");
        ThreadTimer timer;
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::chrono::steady_clock::time_point> ticks;
        timer.setHandler([&] {
            {
                std::lock_guard lock(m);
                ticks.push_back(std::chrono::steady_clock::now());
                // The 50th tick returns without re-arming, so the timer ends there and the waiting
                // test wakes.
                if (ticks.size() == kTicks) {
                    cv.notify_all();
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (keepSchedule)
                timer.armAfterLastDeadline(uint32_t(kDelay.count()));
            else
                timer.arm(uint32_t(kDelay.count()));
        });
        const auto start = std::chrono::steady_clock::now();
        timer.arm(uint32_t(kDelay.count()));
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return ticks.size() == kTicks; }));
        // How far the last ten ticks lag behind the ideal schedule; the least
        // of them, so one late wake-up under load does not count.
        auto lag = std::chrono::steady_clock::duration::max();
        // Tick k is due at start + (k + 1) * 5 ms. Re-armed from its own run, each gap is at least
        // 6 ms, so tick k lags at least k ms. The least lag over ticks 40 to 49 is then at least
        // 40 ms.
        for (size_t k = kTicks - 10; k < kTicks; ++k) lag = std::min(lag, ticks[k] - (start + (int(k) + 1) * kDelay));
        const auto lagMs = std::chrono::duration_cast<std::chrono::milliseconds>(lag).count();
        if (keepSchedule)
            EXPECT_LT(lagMs, 30);
        else
            EXPECT_GE(lagMs, 40) << "the test would not see a drifting timer";
    }
}

TEST(ThreadTimer, ArmingAfterTheLastDeadlineCountsFromNowAfterStopOrALongStall) {
    using namespace std::chrono;
    ThreadTimer timer;
    std::mutex m;
    std::condition_variable cv;
    std::vector<steady_clock::time_point> fired;
    timer.setHandler([&] {
        std::lock_guard lock(m);
        fired.push_back(steady_clock::now());
        cv.notify_all();
    });
    const auto waitFor = [&](size_t n) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, seconds(10), [&] { return fired.size() >= n; });
    };

    // Stopped: the old deadline, 50 ms back, is no base.
    timer.arm(1);
    ASSERT_TRUE(waitFor(1));
    std::this_thread::sleep_for(milliseconds(50));
    timer.stop();
    auto armedAt = steady_clock::now();
    timer.armAfterLastDeadline(100);
    ASSERT_TRUE(waitFor(2));
    // The second expiry must come at least 100 ms after arming, not 100 ms after the old deadline.
    EXPECT_GE(fired[1] - armedAt, milliseconds(100));

    // Stalled longer than the allowed lag: the late expiry fires at once and
    // the schedule starts over from then instead of racing to catch up.
    std::this_thread::sleep_for(ThreadTimer::kMaxLag + milliseconds(150));
    armedAt = steady_clock::now();
    timer.armAfterLastDeadline(100);  // due 300 ms ago
    // The third firing comes at once because its deadline lies further back than kMaxLag.
    ASSERT_TRUE(waitFor(3));
    timer.armAfterLastDeadline(100);
    ASSERT_TRUE(waitFor(4));
    // The fourth firing counts 100 ms from the third, so it cannot come earlier than 100 ms after
    // armedAt.
    EXPECT_GE(fired[3] - armedAt, milliseconds(100)) << "the schedule did not start over";
}

TEST(ThreadTimer, PlaysAnAnimationToItsEnd) {
    MemorySettings settingsScope;
    FakeHost host;
    ThreadTimer timer;
    Animated a = makeAnimation({20, 20, 20}, 1);
    {
        // The model lives in its own scope so it is destroyed before the timer's state is checked.
        ClientWindowModel model(host, timer);
        model.showDocument(a.document);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Playback is polled every 2 ms, with a 10 s cap so a stuck animation fails instead of
        // hanging.
        while (model.animating() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(model.animating());
        EXPECT_TRUE(model.shownImage().sharesPixelsWith(a.info->frames[2].image));
        // The timer thread records repaints while the model's documentLock is held, so the test
        // reads them under that lock.
        std::lock_guard lock(model.documentLock());
        EXPECT_EQ(host.invalidated.size(), 5u);  // frames 1, 2, 0, 1, 2
    }
    EXPECT_FALSE(timer.armed());
}

}  // namespace
