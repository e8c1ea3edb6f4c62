/*
 * Adapts an SDL window to the viewer's host interface. It keeps the client size (the window's
 * inner size less the status bar) and converts between outer window rectangles, which include the
 * frame borders, and SDL's inner position and size. Full screen is a borderless, always-on-top
 * window over the monitor, with the earlier geometry saved in restore_. Status texts and scroll
 * bars are stored under the mutex, and atomic dirty flags plus the wake_ callback tell the drawing
 * side to redraw.
 */
#include "viewer/window/host.h"

#include <algorithm>

#include "core/strings.h"

namespace tabrix::window {

using view::Rect;
using view::Size;

namespace {

struct Borders {
    int top = 0, left = 0, bottom = 0, right = 0;
};

Borders bordersOf(SDL_Window* window) {
    Borders b;
    // When SDL cannot report the borders (a nonzero return), all four are taken as 0.
    if (SDL_GetWindowBordersSize(window, &b.top, &b.left, &b.bottom, &b.right) != 0) b = Borders();
    return b;
}

// SDL gives origin and extent; Rect holds the four edges.
Rect fromSdl(const SDL_Rect& r) { return {r.x, r.y, r.x + r.w, r.y + r.h}; }

}  // namespace

SdlHost::SdlHost(SDL_Window* window, std::function<void()> wake) : window_(window), wake_(std::move(wake)) {
    windowResized();
}

void SdlHost::windowResized() {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    setWindowSize(w, h);
}

void SdlHost::setWindowSize(int width, int height) {
    clientWidth_ = width;
    // A 600-pixel-high window with a 24-pixel status bar gives a client height of 576; the result
    // is never below 0.
    clientHeight_ = std::max(0, height - statusBarHeight());
    markPictureDirty();
}

void SdlHost::setStatusBarHeight(int height) {
    statusHeight_ = height;
    windowResized();
}

Size SdlHost::clientSize() const { return {clientWidth_.load(), clientHeight_.load()}; }

Rect SdlHost::clientRectForWindow(const Rect& window) const {
    const Borders b = bordersOf(window_);
    // Goes from the outer rectangle inward by the borders, and also removes the status bar from
    // the bottom.
    Rect r{window.left + b.left, window.top + b.top, window.right - b.right, window.bottom - b.bottom - statusHeight_};
    // A window smaller than its borders yields an empty rectangle rather than a negative one.
    r.right = std::max(r.left, r.right);
    r.bottom = std::max(r.top, r.bottom);
    return r;
}

Rect SdlHost::workArea(view::DesktopArea area, bool includeTaskbar) const {
    auto boundsOf = [&](int display) {
        SDL_Rect r{0, 0, 0, 0};
        // The usable bounds leave out the taskbar; if that query fails, the full display bounds
        // are used instead.
        const int failed = includeTaskbar ? SDL_GetDisplayBounds(display, &r) : SDL_GetDisplayUsableBounds(display, &r);
        if (failed) SDL_GetDisplayBounds(display, &r);
        return fromSdl(r);
    };
    if (area == view::DesktopArea::VirtualDesktop) {
        // Taken as at least one display, since SDL returns a negative count on failure.
        const int n = std::max(1, SDL_GetNumVideoDisplays());
        Rect all = boundsOf(0);
        for (int i = 1; i < n; ++i) {
            const Rect r = boundsOf(i);
            // The virtual desktop is the bounding box of all displays.
            all = {std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
                   std::max(all.bottom, r.bottom)};
        }
        return all;
    }
    // A failed display lookup (negative index) falls back to display 0.
    return boundsOf(std::max(0, SDL_GetWindowDisplayIndex(window_)));
}

Rect SdlHost::windowRect() const {
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    SDL_GetWindowSize(window_, &w, &h);
    const Borders b = bordersOf(window_);
    // SDL's position and size describe the inner area, so the borders are added on each side to
    // get the outer rectangle.
    return {x - b.left, y - b.top, x + w + b.right, y + h + b.bottom};
}

void SdlHost::setWindowRect(const Rect& window) {
    // Ignored in full screen, so layout code cannot move or resize the full-screen window.
    if (fullScreen_) return;
    const Borders b = bordersOf(window_);
    // A 900-pixel-wide outer rectangle with 4-pixel side borders gives an inner width of 892; the
    // size is never below 1.
    const int w = std::max(1, window.width() - b.left - b.right);
    const int h = std::max(1, window.height() - b.top - b.bottom);
    SDL_SetWindowPosition(window_, window.left + b.left, window.top + b.top);
    SDL_SetWindowSize(window_, w, h);
    // Known at once: the model fits against it before the resize event comes.
    setWindowSize(w, h);
}

bool SdlHost::minimized() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) != 0; }
bool SdlHost::maximized() const { return (SDL_GetWindowFlags(window_) & SDL_WINDOW_MAXIMIZED) != 0; }

void SdlHost::setFullScreen(bool on, bool showPointer) {
    // Pointer visibility is set even when the full-screen state does not change, so only
    // showPointer can differ between calls.
    SDL_ShowCursor(on && !showPointer ? SDL_DISABLE : SDL_ENABLE);
    if (on == fullScreen_) return;
    // A borderless window on top over the whole monitor: the same with any
    // window manager or none (asking one for its full-screen state does
    // nothing where there is none, while SDL believes it happened).
    if (on) {
        // The inner geometry is saved so that leaving full screen can put it back exactly.
        SDL_GetWindowPosition(window_, &restore_.x, &restore_.y);
        SDL_GetWindowSize(window_, &restore_.w, &restore_.h);
        SDL_Rect b{0, 0, 0, 0};
        SDL_GetDisplayBounds(std::max(0, SDL_GetWindowDisplayIndex(window_)), &b);
        fullScreen_ = true;
        SDL_SetWindowBordered(window_, SDL_FALSE);
        SDL_SetWindowAlwaysOnTop(window_, SDL_TRUE);
        SDL_SetWindowPosition(window_, b.x, b.y);
        SDL_SetWindowSize(window_, b.w, b.h);
        SDL_RaiseWindow(window_);
        // The client size is updated at once rather than waiting for SDL's resize event.
        setWindowSize(b.w, b.h);
    } else {
        fullScreen_ = false;
        SDL_SetWindowAlwaysOnTop(window_, SDL_FALSE);
        SDL_SetWindowBordered(window_, SDL_TRUE);
        SDL_SetWindowPosition(window_, restore_.x, restore_.y);
        SDL_SetWindowSize(window_, restore_.w, restore_.h);
        setWindowSize(restore_.w, restore_.h);
    }
}

void SdlHost::showMessageBox(uint32_t messageId) { setMessage(std::string(loadString(messageId))); }

void SdlHost::setMessage(std::string text) {
    {
        std::lock_guard lock(mutex_);
        status_.message = std::move(text);
    }
    // Each new message wakes the drawing side even if the status is already dirty.
    statusDirty_ = true;
    wake_();
}

void SdlHost::repaint() { markPictureDirty(); }

void SdlHost::invalidate(const Rect&) { markPictureDirty(); }

void SdlHost::markPictureDirty() {
    // Wakes only when the flag was clear, so repeated marks before a redraw cause a single wake.
    if (!pictureDirty_.exchange(true)) wake_();
}

void SdlHost::setScrollBar(view::Axis axis, int32_t maximum, int32_t position) {
    // Index 0 holds the horizontal bar and index 1 the vertical one.
    const int i = axis == view::Axis::Horizontal ? 0 : 1;
    {
        std::lock_guard lock(mutex_);
        status_.scrollMax[i] = maximum;
        status_.scrollPos[i] = position;
    }
    markPictureDirty();
}

void SdlHost::setStatusText(view::StatusPane pane, std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        (pane == view::StatusPane::Zoom ? status_.zoom : status_.activity) = std::string(text);
    }
    if (!statusDirty_.exchange(true)) wake_();
}

SdlHost::Status SdlHost::status() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so readers on another thread get a consistent status.
    return status_;
}

}  // namespace tabrix::window
