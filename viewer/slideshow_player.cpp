/*
 * Moves through a list of slides under one mutex, arming the one-shot timer with what is left of
 * each timed slide's display time and counting time on show in shownMs_ and countdownStart_. Every
 * slide change or end of show is queued as a notice while locked. deliver() then drains the queue
 * with the lock released, calling show or ended. The timer's expiry enters through expired(),
 * which advances like next() but first drops expiries whose countdown no longer exists.
 */
#include "viewer/slideshow_player.h"

#include <algorithm>
#include <limits>

namespace tabrix::view {

namespace {

// Widened to 64 bits before multiplying, and clamped, so a displayTime of 0 gives 1000 ms.
uint64_t displayMs(const Slide& slide) { return uint64_t(std::max(slide.displayTime, kMinSlideSeconds)) * 1000; }

}  // namespace

std::vector<Slide> slidesFromFiles(const std::vector<std::string>& files, uint32_t seconds) {
    std::vector<Slide> slides;
    slides.reserve(files.size());
    for (const std::string& file : files) {
        Slide s;
        s.fileName = file;
        s.useTimer = true;
        s.displayTime = std::max(seconds, kMinSlideSeconds);
        // Slides are numbered by their position, starting at 0.
        s.serialNumber = uint16_t(slides.size());
        s.followsShowDelay = true;
        slides.push_back(std::move(s));
    }
    return slides;
}

uint32_t defaultShowDelay() { return std::max(keys::kSlideDefaultDspTime.get(), kMinSlideSeconds); }

SlideshowPlayer::SlideshowPlayer(OneShotTimer& timer, std::function<void(size_t)> show, std::function<void()> ended)
    : timer_(timer),
      show_(std::move(show)),
      ended_(std::move(ended)),
      continuous_(keys::kSlideshowContinuousRun.enabled()) {
    // The handler captures this; the destructor clears it before the player goes away.
    timer_.setHandler([this] { expired(); });
}

SlideshowPlayer::~SlideshowPlayer() {
    // Waits for an expiry in progress, so none runs on a dead player.
    timer_.setHandler(nullptr);
    // Taken after the handler is cleared, so no expiry can still be inside the locked part of
    // expired().
    std::lock_guard lock(mutex_);
    timer_.stop();
}

void SlideshowPlayer::start(std::vector<Slide> slides, size_t first) {
    {
        std::lock_guard lock(mutex_);
        timer_.stop();
        countingDown_ = false;
        paused_ = false;
        running_ = false;
        slides_ = std::move(slides);
        index_ = 0;
        // The return leaves start() entirely, so an empty list leaves the show stopped and
        // delivers nothing.
        if (slides_.empty()) return;
        running_ = true;
        enterLocked(first < slides_.size() ? first : 0);
    }
    // Called outside the lock, so callbacks never run with the mutex held.
    deliver();
}

void SlideshowPlayer::next() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        advanceLocked();
    }
    deliver();
}

void SlideshowPlayer::previous() {
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        // Going back from slide 0 wraps to the last slide only with continuous run; otherwise
        // nothing changes and nothing is delivered.
        if (index_ > 0)
            enterLocked(index_ - 1);
        else if (continuous_)
            enterLocked(slides_.size() - 1);
        else
            return;
    }
    deliver();
}

bool SlideshowPlayer::togglePause() {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    if (paused_) {
        paused_ = false;
        startCountdownLocked();
    } else {
        // Saves the time already shown before the countdown stops. For example, a 5 s slide paused
        // after 2 s keeps 2000, and resuming arms only the remaining 3000 ms.
        shownMs_ = shownMsLocked();
        timer_.stop();
        countingDown_ = false;
        paused_ = true;
    }
    return paused_;
}

void SlideshowPlayer::setDelay(uint32_t seconds) {
    std::lock_guard lock(mutex_);
    seconds = std::max(seconds, kMinSlideSeconds);
    for (Slide& s : slides_)
        if (s.followsShowDelay) s.displayTime = seconds;
    // Only a countdown for a slide that follows the show-wide delay is re-armed; other slides keep
    // their timer as it is.
    if (!countingDown_ || !slides_[index_].followsShowDelay) return;
    const uint64_t total = displayMs(slides_[index_]);
    const uint64_t shown = shownMsLocked();
    // With 4000 ms already shown and a new delay of 3 s, total is 3000 and the timer is armed with
    // 0, so the slide ends at once.
    armLocked(total > shown ? total - shown : 0);
}

void SlideshowPlayer::setContinuousRun(bool on) {
    std::lock_guard lock(mutex_);
    continuous_ = on;
}

void SlideshowPlayer::stop() {
    std::lock_guard lock(mutex_);
    timer_.stop();
    running_ = false;
    paused_ = false;
    countingDown_ = false;
}

bool SlideshowPlayer::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool SlideshowPlayer::paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}

size_t SlideshowPlayer::currentIndex() const {
    std::lock_guard lock(mutex_);
    return index_;
}

Slide SlideshowPlayer::current() const {
    std::lock_guard lock(mutex_);
    return slides_.empty() ? Slide() : slides_[index_];
}

std::string SlideshowPlayer::notesToShow() const {
    std::lock_guard lock(mutex_);
    if (slides_.empty() || !slides_[index_].showNotes) return {};
    return slides_[index_].notes;
}

void SlideshowPlayer::expired() {
    {
        std::lock_guard lock(mutex_);
        // An expiry that raced with a step, a pause or a stop: the countdown
        // it belonged to is gone.
        if (!running_ || !countingDown_ || timer_.armed()) return;
        countingDown_ = false;
        advanceLocked();
    }
    deliver();
}

void SlideshowPlayer::advanceLocked() {
    if (index_ + 1 < slides_.size()) {
        enterLocked(index_ + 1);
    } else if (continuous_) {
        enterLocked(0);
    } else {
        timer_.stop();
        running_ = false;
        paused_ = false;
        countingDown_ = false;
        // The index of an ended notice is not used.
        notices_.push_back({true, 0});
    }
}

void SlideshowPlayer::enterLocked(size_t index) {
    index_ = index;
    shownMs_ = 0;
    if (paused_) {
        timer_.stop();
        countingDown_ = false;
    } else {
        startCountdownLocked();
    }
    // Folds consecutive slide changes into the show notice that is still queued, so only the
    // latest index is shown; an ended notice is never overwritten.
    if (!notices_.empty() && !notices_.back().ended)
        notices_.back().index = index;
    else
        notices_.push_back({false, index});
}

void SlideshowPlayer::startCountdownLocked() {
    const Slide& slide = slides_[index_];
    if (!slide.useTimer) {
        timer_.stop();
        countingDown_ = false;
        return;
    }
    countdownStart_ = timer_.now();
    const uint64_t total = displayMs(slide);
    // After a resume shownMs_ is the time already shown, so only the remainder is armed; if none
    // is left, the delay is 0.
    armLocked(total > shownMs_ ? total - shownMs_ : 0);
    countingDown_ = true;
}

// A countdown beyond the timer's range (49 days) ends at its limit.
void SlideshowPlayer::armLocked(uint64_t ms) {
    // Delays above 2^32-1 ms are cut to that limit, since arm() takes 32 bits.
    timer_.arm(uint32_t(std::min<uint64_t>(ms, std::numeric_limits<uint32_t>::max())));
}

uint64_t SlideshowPlayer::shownMsLocked() const {
    if (!countingDown_) return shownMs_;
    const auto running = std::chrono::duration_cast<std::chrono::milliseconds>(timer_.now() - countdownStart_);
    // Elapsed time is clamped at 0 in case the clock reports an earlier point.
    return shownMs_ + uint64_t(std::max<int64_t>(running.count(), 0));
}

void SlideshowPlayer::deliver() {
    std::unique_lock lock(mutex_);
    // A nested or concurrent call leaves its notices to the thread already looping, which picks
    // them up before it clears the flag.
    if (delivering_) return;  // the thread delivering now takes ours too
    delivering_ = true;
    while (!notices_.empty()) {
        const Notice notice = notices_.front();
        notices_.pop_front();
        // Unlocked around the callback so that it may call members, which queue further notices
        // for this loop.
        lock.unlock();
        try {
            if (notice.ended) {
                if (ended_) ended_();
            } else if (show_) {
                show_(notice.index);
            }
        } catch (...) {
            // Clears the flag before rethrowing, so later changes can still deliver; notices not
            // yet delivered stay queued.
            lock.lock();
            delivering_ = false;
            throw;
        }
        lock.lock();
    }
    delivering_ = false;
}

}  // namespace tabrix::view
