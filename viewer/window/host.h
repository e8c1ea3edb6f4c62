// The viewer model's window, over an SDL window: geometry, full screen,
// status panes and scroll bars, and invalidation that any thread may ask for.
#pragma once
#include <SDL.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "viewer/window_host.h"

namespace tabrix::window {

class SdlHost final : public view::WindowHost {
public:
    // wake is called (from any thread) when something needs drawing.
    SdlHost(SDL_Window* window, std::function<void()> wake);

    view::Size clientSize() const override;
    view::Rect clientRectForWindow(const view::Rect& window) const override;
    view::Rect workArea(view::DesktopArea area, bool includeTaskbar) const override;
    view::Rect windowRect() const override;
    void setWindowRect(const view::Rect& window) override;
    bool minimized() const override;
    bool maximized() const override;
    void setFullScreen(bool on, bool showPointer) override;
    void showMessageBox(uint32_t messageId) override;
    void repaint() override;
    void invalidate(const view::Rect& clientArea) override;
    void setScrollBar(view::Axis axis, int32_t maximum, int32_t position) override;
    void setStatusText(view::StatusPane pane, std::string_view text) override;

    // Window thread: the SDL window changed size, or the status bar's
    // height is known.
    void windowResized();
    void setStatusBarHeight(int height);
    int statusBarHeight() const { return fullScreen_ ? 0 : statusHeight_; }
    bool fullScreen() const { return fullScreen_; }

    // Taken and cleared by the painter.
    bool takePictureDirty() { return pictureDirty_.exchange(false); }
    bool takeStatusDirty() { return statusDirty_.exchange(false); }
    void markPictureDirty();

    struct Status {
        std::string zoom, activity, message;
        int32_t scrollMax[2] = {0, 0}, scrollPos[2] = {0, 0};
    };
    Status status() const;
    // The last message shown, for the status bar.
    void setMessage(std::string text);

private:
    // The window's inner size is now width x height.
    void setWindowSize(int width, int height);

    SDL_Window* window_;
    std::function<void()> wake_;
    std::atomic<int> clientWidth_{0}, clientHeight_{0};
    int statusHeight_ = 0;
    SDL_Rect restore_{0, 0, 0, 0};  // the window before full screen
    std::atomic<bool> fullScreen_{false};
    std::atomic<bool> pictureDirty_{true}, statusDirty_{true};
    mutable std::mutex mutex_;
    Status status_;
};

}  // namespace tabrix::window
