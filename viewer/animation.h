// Plays a document's composed animation frames in the viewer window: a
// one-shot timer shows one frame per tick and re-arms with that frame's delay,
// counted from the previous deadline so long animations keep their pace.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/animation.h"
#include "core/image.h"
#include "viewer/timer.h"
#include "viewer/window_host.h"
#include "viewer/zoom.h"

namespace tabrix::view {

// What the window draws; frames are shared into it, never copied.
struct ShownPicture {
    Image image;
    Image alphaMask;
};

class AnimationPlayer {
public:
    // Everything is owned by the viewer window and outlives the player. The
    // lock guards the shown picture and the player's own state.
    AnimationPlayer(std::mutex& documentLock, OneShotTimer& timer, WindowHost& host, const ZoomView& zoom,
                    ShownPicture& shown);

    // Both with the document lock held. Starting replaces a running animation;
    // information without frames is not played.
    void startLocked(std::shared_ptr<const AnimationInfo> info);
    void stopLocked();

    // The timer's handler.
    void tick();
    void stop();

    // Pausing stops the timer but keeps the animation; resuming waits the
    // shown frame's full delay. Stepping (+1 or -1, wrapping) works only while
    // paused, shows the frame as a tick would and counts no loops; it returns
    // whether a frame was shown. Each takes the document lock.
    void pause();
    void resume();
    bool stepFrame(int direction);

    bool playingLocked() const { return info_ != nullptr; }
    bool pausedLocked() const { return paused_; }
    uint32_t counterLocked() const { return counter_; }
    uint32_t loopsLeftLocked() const { return loopsLeft_; }

    // The client area one frame repaints: along an axis where zoom times the
    // pixel scale is not 1 the resampled edge needs a pixel either side.
    static Rect repaintRect(const Image& frame, double zoom, Point origin);

    // Browsers play delays under 20 ms as 100 ms; so do we unless
    // View\BrowserFrameDelays is off.
    static uint32_t playedDelay(uint32_t storedMs);

private:
    void showFrameLocked(uint32_t index);

    std::mutex& lock_;
    OneShotTimer& timer_;
    WindowHost& host_;
    const ZoomView& zoom_;
    ShownPicture& shown_;

    std::shared_ptr<const AnimationInfo> info_;
    // Counted here, not in the shared information, so showing the same
    // document again plays its full loop count again.
    uint32_t loopsLeft_ = 0;
    uint32_t counter_ = 0;  // the shown frame's index + 1
    bool paused_ = false;
};

}  // namespace tabrix::view
