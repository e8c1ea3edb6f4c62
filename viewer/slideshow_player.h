// Plays a slideshow: one slide after another, each for its display time or
// until the user moves on, with pause, a show-wide delay for folder shows and
// an optional start-over after the last slide.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "slideshow/slideshow.h"
#include "viewer/timer.h"

namespace tabrix::view {

// The shortest time a timed slide is shown.
constexpr uint32_t kMinSlideSeconds = 1;

// Slides for a show made from a folder or a list of files: timed, without
// notes, following the show-wide delay, which starts at seconds.
std::vector<Slide> slidesFromFiles(const std::vector<std::string>& files, uint32_t seconds);

// The delay a folder show starts with.
uint32_t defaultShowDelay();

// Threads: the window thread and the timer's handler both call in; the
// player's own mutex guards its state. The callbacks are never called with
// that mutex held, and never two at once: whoever changes the slide while
// another thread is inside a callback leaves the notice to that thread and
// returns at once, so nobody ever waits for a callback to finish. Notices
// arrive in order and the last one delivered names the current slide;
// consecutive slide changes may be merged into one show call.
// A callback therefore runs on whichever thread made the change or fired the
// timer. It may call any member (a change it makes is delivered after it
// returns), but must not wait for another thread that may be calling in: the
// window forwards it to its own thread by posting, not by waiting.
class SlideshowPlayer {
public:
    // The timer is the player's alone and outlives it. show is given the
    // index of the slide to show; ended (optional) tells that the show ran
    // past its last slide without continuous run. Continuous run starts as
    // Slideshow\ContinuousRun says.
    SlideshowPlayer(OneShotTimer& timer, std::function<void(size_t index)> show,
                    std::function<void()> ended = nullptr);
    ~SlideshowPlayer();
    SlideshowPlayer(const SlideshowPlayer&) = delete;
    SlideshowPlayer& operator=(const SlideshowPlayer&) = delete;

    // Shows slide first (slide 0 when out of range) and counts down its
    // display time; a manual slide waits for next(). Replaces a running show;
    // an empty list does nothing.
    void start(std::vector<Slide> slides, size_t first = 0);
    // Step by hand; the new slide gets its full time. next() past the last
    // slide starts over with continuous run and ends the show without;
    // previous() at the first slide goes to the last with continuous run and
    // does nothing without. While paused, stepping stays paused.
    void next();
    void previous();
    // Pausing keeps what is left of the countdown for resuming. Returns
    // whether the show is now paused.
    bool togglePause();
    // Changes the delay of the slides that follow the show-wide delay, at
    // least kMinSlideSeconds. A running countdown of such a slide keeps the
    // time already shown: it ends at the new delay, or at once if that has
    // passed. Slides with their own times keep them.
    void setDelay(uint32_t seconds);
    void setContinuousRun(bool on);
    // Ends the show without the ended notice.
    void stop();

    bool running() const;
    bool paused() const;
    size_t currentIndex() const;
    // An empty slide when no show was started.
    Slide current() const;
    // The current slide's notes when it shows them, else empty.
    std::string notesToShow() const;

private:
    struct Notice {
        bool ended;
        size_t index;
    };

    void expired();
    void enterLocked(size_t index);
    void advanceLocked();
    void startCountdownLocked();
    void armLocked(uint64_t ms);
    uint64_t shownMsLocked() const;
    void deliver();

    OneShotTimer& timer_;
    const std::function<void(size_t)> show_;
    const std::function<void()> ended_;

    mutable std::mutex mutex_;
    std::vector<Slide> slides_;
    size_t index_ = 0;
    bool running_ = false;
    bool paused_ = false;
    bool continuous_;
    // Whether the timer counts down the current slide; an expiry that finds
    // it cleared, or the timer armed again, is a stale one.
    bool countingDown_ = false;
    // The current slide's time on show: shownMs_ before the countdown last
    // started, plus the time since countdownStart_ while it runs.
    uint64_t shownMs_ = 0;
    std::chrono::steady_clock::time_point countdownStart_{};
    std::deque<Notice> notices_;
    bool delivering_ = false;
};

}  // namespace tabrix::view
