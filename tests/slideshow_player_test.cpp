// Slideshow playback: timed and manual slides, pause, the show-wide delay,
// the end of the show, notes, and callbacks from two threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "slideshow/slideshow.h"
#include "viewer/slideshow_player.h"
#include "viewer/timer.h"
#include "viewer_fakes.h"

using namespace tabrix;
using namespace tabrix::view;
using namespace tabrix::view::testing;

namespace {

// Builds a slide with its timer on and the given number of seconds. The other fields keep their
// Slide defaults.
Slide timed(std::string name, uint32_t seconds) {
    Slide s;
    s.fileName = std::move(name);
    s.useTimer = true;
    s.displayTime = seconds;
    return s;
}

// Builds a manual slide. It keeps displayTime 5 from timed, but its timer is off.
Slide manual(std::string name) {
    Slide s = timed(std::move(name), 5);
    s.useTimer = false;
    return s;
}

// The player is declared last, so it is constructed after timer and shown, which its constructor
// and callbacks refer to. The show callback records every index it receives, and the end callback
// counts end-of-show notices.
class SlidePlayer : public ::testing::Test {
protected:
    MemorySettings settingsScope;
    FakeTimer timer;
    std::vector<size_t> shown;
    int ended = 0;
    SlideshowPlayer player{timer, [this](size_t i) { shown.push_back(i); }, [this] { ++ended; }};
};

// Delays are in milliseconds. 3 s gives 3000, a display time of 0 is raised to 1000, and 7 s gives
// 7000.
TEST_F(SlidePlayer, TimedSlidesMoveOnWhenTheirTimeIsUp) {
    // A show file's zero display time still shows the slide for a second.
    player.start({timed("a", 3), timed("b", 0), timed("c", 7)});
    EXPECT_TRUE(player.running());
    EXPECT_EQ(shown, (std::vector<size_t>{0}));
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.delay, 3000u);
    timer.fire();
    EXPECT_EQ(shown, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(timer.delay, 1000u);
    timer.fire();
    EXPECT_EQ(shown, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(timer.delay, 7000u);
    EXPECT_EQ(player.currentIndex(), 2u);
    EXPECT_EQ(player.current().fileName, "c");
}

// Firing the first countdown moves to the manual slide b, and no countdown is armed for b.
TEST_F(SlidePlayer, ManualSlideWaitsForNext) {
    player.start({timed("a", 2), manual("b"), timed("c", 4)});
    timer.fire();
    EXPECT_EQ(player.currentIndex(), 1u);
    EXPECT_FALSE(timer.armed());
    // An expiry already on its way when the slide changed moves nothing.
    timer.fireStale();
    EXPECT_EQ(player.currentIndex(), 1u);
    EXPECT_EQ(shown.size(), 2u);

    // Stepping by hand from manual b reaches timed c, which arms c's full 4000 ms.
    player.next();
    EXPECT_EQ(shown, (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.delay, 4000u);

    // Stepped by hand to a timed slide: the old countdown's expiry is stale.
    player.previous();
    player.previous();
    ASSERT_EQ(player.currentIndex(), 0u);
    ASSERT_TRUE(timer.armed());
    timer.fireStale();
    EXPECT_EQ(player.currentIndex(), 0u);
}

// Worked numbers for a 10 s slide. After 3000 ms and a pause, resuming arms 7000. Another 2000 ms
// and a pause/resume arms 10000 − 3000 − 2000 = 5000.
TEST_F(SlidePlayer, PauseKeepsTheRemainingTime) {
    player.start({timed("a", 10), timed("b", 5), manual("c")});
    timer.advance(3000);
    EXPECT_TRUE(player.togglePause());
    EXPECT_TRUE(player.paused());
    EXPECT_FALSE(timer.armed());
    timer.advance(60000);  // time paused does not count
    timer.fireStale();
    EXPECT_EQ(player.currentIndex(), 0u);

    EXPECT_FALSE(player.togglePause());
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.delay, 7000u);
    timer.advance(2000);
    player.togglePause();
    player.togglePause();
    EXPECT_EQ(timer.delay, 5000u) << "the time shown adds up over pauses";

    // Stepping while paused stays paused; the next slide gets its full time.
    player.togglePause();
    player.next();
    EXPECT_EQ(shown, (std::vector<size_t>{0, 1}));
    EXPECT_TRUE(player.paused());
    EXPECT_FALSE(timer.armed());
    player.togglePause();
    EXPECT_EQ(timer.delay, 5000u);

    // A manual slide has no countdown to keep.
    timer.fire();
    ASSERT_EQ(player.currentIndex(), 2u);
    player.togglePause();
    player.togglePause();
    EXPECT_FALSE(timer.armed());
}

// slidesFromFiles gives each file a timed slide that follows the show-wide delay, here 10 s.
TEST_F(SlidePlayer, SetDelayReArmsTheRunningCountdown) {
    const std::vector<Slide> folder = slidesFromFiles({"/p/a.png", "/p/b.png", "/p/c.png"}, 10);
    ASSERT_EQ(folder.size(), 3u);
    EXPECT_EQ(folder[2].fileName, "/p/c.png");
    EXPECT_TRUE(folder[2].useTimer);
    EXPECT_TRUE(folder[2].followsShowDelay);

    player.start(folder);
    EXPECT_EQ(timer.delay, 10000u);
    timer.advance(4000);
    // 4000 ms already shown, with a new delay of 6 s, leaves 6000 − 4000 = 2000. The slide's
    // displayTime becomes 6.
    player.setDelay(6);
    EXPECT_TRUE(timer.armed());
    EXPECT_EQ(timer.delay, 2000u);
    EXPECT_EQ(player.current().displayTime, 6u);
    timer.advance(1000);
    player.setDelay(3);  // 5 s already shown
    EXPECT_TRUE(timer.armed());
    // The remainder is clamped at zero, not negative: 3000 − 5000 arms a 0 ms countdown.
    EXPECT_EQ(timer.delay, 0u);
    timer.fire();
    EXPECT_EQ(player.currentIndex(), 1u);
    EXPECT_EQ(timer.delay, 3000u);

    player.setDelay(0);
    EXPECT_EQ(timer.delay, 1000u) << "the shortest delay is a second";

    // Paused: the new delay counts on resume, less the time shown.
    timer.advance(400);
    player.togglePause();
    player.setDelay(4);
    EXPECT_FALSE(timer.armed());
    player.togglePause();
    // 400 ms were shown before the pause, so resuming with the new delay of 4 s arms 4000 − 400 =
    // 3600.
    EXPECT_EQ(timer.delay, 3600u);
}

// The first slide has its own 10 s. setDelay(8) leaves its countdown and displayTime alone, while
// the two folder slides after it take 8000.
TEST_F(SlidePlayer, SlidesWithTheirOwnTimesKeepThemWhenTheDelayChanges) {
    std::vector<Slide> slides = {timed("own", 10)};
    const std::vector<Slide> folder = slidesFromFiles({"f1", "f2"}, 5);
    slides.insert(slides.end(), folder.begin(), folder.end());
    player.start(slides);
    timer.advance(2000);
    const int arms = timer.arms;
    player.setDelay(8);
    EXPECT_EQ(timer.arms, arms) << "the running countdown is the slide's own";
    EXPECT_EQ(player.current().displayTime, 10u);
    timer.fire();
    EXPECT_EQ(timer.delay, 8000u);
    timer.fire();
    EXPECT_EQ(timer.delay, 8000u);
}

// Each run starts at slide 1 and takes two steps, either by timer or by hand. Continuous mode
// wraps 2 → 0, and slide a's 1000 ms is armed. Otherwise the second step ends the show, and the
// end callback fires once.
TEST_F(SlidePlayer, ContinuousRunStartsOverElseTheShowEnds) {
    for (bool continuous : {false, true}) {
        for (bool byHand : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (continuous ? "continuous" : "once") << (byHand ? ", by hand" : ""));
            shown.clear();
            ended = 0;
            player.setContinuousRun(continuous);
            // The same player is reused across iterations. start() therefore has to work again
            // after a show that has ended.
            player.start({timed("a", 1), timed("b", 2), timed("c", 3)}, 1);
            for (int step = 0; step < 2; ++step) byHand ? player.next() : timer.fire();
            if (continuous) {
                EXPECT_EQ(shown, (std::vector<size_t>{1, 2, 0}));
                EXPECT_TRUE(player.running());
                EXPECT_EQ(timer.delay, 1000u);
                EXPECT_EQ(ended, 0);
                continue;
            }
            EXPECT_EQ(shown, (std::vector<size_t>{1, 2}));
            EXPECT_FALSE(player.running());
            EXPECT_FALSE(timer.armed());
            EXPECT_EQ(ended, 1);
            player.next();
            player.previous();
            timer.fireStale();
            EXPECT_EQ(shown.size(), 2u) << "an ended show stays ended";
            EXPECT_EQ(ended, 1);
        }
    }

    // A first slide out of range starts at the beginning; stop() sends no
    // end notice.
    shown.clear();
    ended = 0;
    player.start({timed("a", 1), timed("b", 2)}, 7);
    EXPECT_EQ(shown, (std::vector<size_t>{0}));
    player.stop();
    EXPECT_FALSE(player.running());
    EXPECT_FALSE(timer.armed());
    EXPECT_EQ(ended, 0);
}

// Without continuous run, previous() at slide 0 shows nothing and leaves the running countdown as
// it is. With continuous run it wraps to the last slide and arms that slide's own time.
TEST_F(SlidePlayer, PreviousAtTheFirstSlide) {
    player.start({timed("a", 1), timed("b", 2), timed("c", 3)});
    timer.advance(500);
    const int arms = timer.arms;
    player.previous();
    EXPECT_EQ(shown, (std::vector<size_t>{0}));
    EXPECT_EQ(timer.arms, arms) << "the countdown goes on";

    player.setContinuousRun(true);
    player.previous();
    EXPECT_EQ(shown, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(timer.delay, 3000u);
    player.previous();
    EXPECT_EQ(shown, (std::vector<size_t>{0, 2, 1}));
    EXPECT_EQ(timer.delay, 2000u);
}

// notesToShow() returns nothing before start. It also returns nothing for a slide whose showNotes
// is false, even when it has notes. Otherwise it returns the notes unchanged, CRLF included.
TEST_F(SlidePlayer, NotesOnlyWhenTheSlideShowsThem) {
    Slide quiet = timed("a", 1);
    quiet.notes = "hidden";
    Slide told = manual("b");
    told.showNotes = true;
    told.notes = "line one\r\nline two";
    EXPECT_EQ(player.notesToShow(), "");
    player.start({quiet, told});
    EXPECT_EQ(player.notesToShow(), "");
    player.next();
    EXPECT_EQ(player.notesToShow(), "line one\r\nline two");
    EXPECT_EQ(player.current(), told);
}

// Starting with an empty list stops the earlier show without an end notice. Every later call is
// then a no-op, and current() returns a default Slide.
TEST_F(SlidePlayer, AnEmptyListDoesNothing) {
    player.start({timed("a", 4)});
    ASSERT_TRUE(timer.armed());
    shown.clear();
    player.start({});  // also ends the show before it
    EXPECT_FALSE(player.running());
    EXPECT_FALSE(timer.armed());
    player.next();
    player.previous();
    EXPECT_FALSE(player.togglePause());
    player.setDelay(3);
    timer.fireStale();
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(player.current(), Slide());
    EXPECT_EQ(player.notesToShow(), "");
}

TEST_F(SlidePlayer, ACallbackMayStepAndItsStepFollowsIt) {
    // A window that skips a slide it cannot load steps from inside show.
    FakeTimer ownTimer;
    std::vector<size_t> seen;
    // The lambda captures skipping by reference while skipping is being constructed. This is fine
    // because the lambda only runs after start().
    SlideshowPlayer skipping(ownTimer, [&](size_t i) {
        seen.push_back(i);
        if (i == 1) skipping.next();
        // For slide 1, the nested next() has already moved the index to 2 by the time it returns,
        // inside the callback. Calling the player from show must not deadlock.
        EXPECT_EQ(skipping.currentIndex(), i == 1 ? 2u : i) << "show runs with the state unlocked";
    });
    skipping.start({manual("a"), manual("unreadable"), manual("c")});
    skipping.next();
    EXPECT_EQ(seen, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(skipping.currentIndex(), 2u);
}

// ThreadTimer and two threads step the player concurrently. The fetch_add returns non-zero if
// another callback is still running, which would mean overlap.
TEST(SlidePlayerThreads, CallbacksNeverOverlapAndTheLastNamesTheCurrentSlide) {
    MemorySettings settingsScope;
    ThreadTimer timer;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // seen has no lock of its own. It is written without a data race only if callbacks never
    // overlap, which the test asserts.
    std::vector<size_t> seen;  // written by one callback at a time
    SlideshowPlayer player(timer, [&](size_t i) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        seen.push_back(i);
        std::this_thread::yield();
        inside.fetch_sub(1);
    });
    player.setContinuousRun(true);
    player.start({manual("a"), manual("b"), manual("c"), manual("d"), manual("e")});
    constexpr int kSteps = 2000;
    std::thread other([&] {
        for (int i = 0; i < kSteps; ++i) player.next();
    });
    for (int i = 0; i < kSteps; ++i) i % 3 == 0 ? player.previous() : player.next();
    other.join();
    EXPECT_FALSE(overlapped.load());
    // kSteps + 2/3 kSteps forward, 1/3 kSteps back.
    const size_t expected = size_t(kSteps + kSteps - 2 * ((kSteps + 2) / 3)) % 5;
    EXPECT_EQ(player.currentIndex(), expected);
    ASSERT_FALSE(seen.empty());
    // The last callback must name the final slide. This means callbacks run in the order of the
    // steps that caused them.
    EXPECT_EQ(seen.back(), expected);
}

}  // namespace
