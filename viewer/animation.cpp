/*
 * Plays an animation's frames under the window's document lock. startLocked keeps the shared frame
 * information and arms the timer with frame 0's delay. Each tick shows the next frame and re-arms
 * from the last deadline. Returning to frame 0 either spends one loop or stops playback. counter_,
 * the shown frame's index plus one, is shared by tick, resume and stepFrame. Pausing keeps
 * counter_, so resume and stepping continue from the shown frame.
 */
#include "viewer/animation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/strings.h"
#include "viewer/view_settings.h"

namespace tabrix::view {

AnimationPlayer::AnimationPlayer(std::mutex& documentLock, OneShotTimer& timer, WindowHost& host, const ZoomView& zoom,
                                 ShownPicture& shown)
    : lock_(documentLock), timer_(timer), host_(host), zoom_(zoom), shown_(shown) {}

void AnimationPlayer::startLocked(std::shared_ptr<const AnimationInfo> info) {
    // Stopping first clears the timer, counter and pause state before the new animation sets them
    // again.
    if (info_) stopLocked();
    // A null or frameless animation leaves the player stopped, not still running the old one.
    if (!info || info->frames.empty()) return;
    info_ = std::move(info);
    loopsLeft_ = info_->loopCount;
    // Frame 0 is on screen with the document, so the first tick shows frame 1
    // and every later arrival at frame 0 is a start-over.
    counter_ = 1;
    paused_ = false;
    timer_.arm(playedDelay(info_->frames[0].delayMs));
    host_.setStatusText(StatusPane::Activity, loadString(msg::Animating));
}

void AnimationPlayer::stopLocked() {
    timer_.stop();
    info_.reset();
    counter_ = 0;
    paused_ = false;
    host_.setStatusText(StatusPane::Activity, "");
}

void AnimationPlayer::stop() {
    std::lock_guard lock(lock_);
    stopLocked();
}

void AnimationPlayer::tick() {
    std::lock_guard lock(lock_);
    // Our own reference: stopping below releases the player's.
    const std::shared_ptr<const AnimationInfo> info = info_;
    if (!info || paused_) return;  // an expiry that raced with stop or pause
    const uint32_t frameCount = uint32_t(info->frames.size());
    // showFrameLocked resets counter_ to index + 1, so it never exceeds frameCount; with 3 frames,
    // counter 3 gives index 0, a wrap.
    const uint32_t index = counter_ % frameCount;
    if (index == 0) {
        // At a wrap with no loops left, playback ends and the last frame shown stays on screen.
        if (loopsLeft_ == 0) {
            stopLocked();
            return;
        }
        if (loopsLeft_ != AnimationInfo::kLoopForever) --loopsLeft_;
    }
    showFrameLocked(index);
    timer_.armAfterLastDeadline(playedDelay(info->frames[index].delayMs));
}

void AnimationPlayer::showFrameLocked(uint32_t index) {
    counter_ = index + 1;
    const AnimationFrame& frame = info_->frames[index];
    shown_.image = frame.image;
    shown_.alphaMask = frame.alphaMask;
    host_.invalidate(repaintRect(frame.image, zoom_.zoom(), zoom_.pictureOrigin()));
}

void AnimationPlayer::pause() {
    std::lock_guard lock(lock_);
    if (!info_ || paused_) return;
    timer_.stop();
    paused_ = true;
}

void AnimationPlayer::resume() {
    std::lock_guard lock(lock_);
    if (!info_ || !paused_) return;
    paused_ = false;
    // counter_ is at least 1 whenever info_ is set, so counter_ - 1 is the shown frame.
    timer_.arm(playedDelay(info_->frames[counter_ - 1].delayMs));
}

bool AnimationPlayer::stepFrame(int direction) {
    std::lock_guard lock(lock_);
    if (!info_ || !paused_ || direction == 0) return false;
    const uint32_t frameCount = uint32_t(info_->frames.size());
    const uint32_t shown = counter_ - 1;
    // Going back adds frameCount before subtracting so the unsigned value cannot wrap below zero:
    // shown 0 of 4 frames gives (0 + 4 - 1) % 4 = 3.
    showFrameLocked(direction > 0 ? (shown + 1) % frameCount : (shown + frameCount - 1) % frameCount);
    return true;
}

uint32_t AnimationPlayer::playedDelay(uint32_t storedMs) {
    if (storedMs < 20 && viewkeys::kViewBrowserFrameDelays.enabled()) return 100;
    return storedMs;
}

Rect AnimationPlayer::repaintRect(const Image& frame, double zoom, Point origin) {
    const auto extent = [zoom](uint32_t size, double scale) {
        const double factor = scale * zoom;
        if (factor == 1.0) return int32_t(size);
        // Width 10 at factor 1.5 gives ceil(15) + 2 = 17; the clamp keeps the double within
        // int32_t range before the conversion and the added 2.
        return int32_t(std::min(std::ceil(double(size) * factor), double(INT32_MAX - 2))) + 2;
    };
    return Rect::at(origin, {extent(frame.width(), frame.xScale), extent(frame.height(), frame.yScale)});
}

}  // namespace tabrix::view
