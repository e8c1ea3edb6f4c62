// The windowing layer as the viewer model sees it: geometry, scroll bars,
// status text and message boxes. The GUI implements it; tests fake it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tabrix::view {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Right and bottom are exclusive.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    static Rect at(Point origin, Size size) {
        return {origin.x, origin.y, origin.x + size.width, origin.y + size.height};
    }
    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    Size size() const { return {width(), height()}; }
    Point origin() const { return {left, top}; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

enum class Axis { Horizontal, Vertical };

// Which desktop rectangle a work area is taken from.
enum class DesktopArea { ActiveMonitor, VirtualDesktop };

enum class StatusPane { Zoom, Activity };

// The animation timer may call clientSize and invalidate from its own thread
// (with the viewer's document lock held); everything else comes from the
// window thread.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // The current client area (inside frame, menus, bars and scroll bars).
    virtual Size clientSize() const = 0;
    // Where the client area of a normal window with this outer rectangle
    // would lie. Decorations can depend on the width (a menu bar wraps).
    virtual Rect clientRectForWindow(const Rect& window) const = 0;
    // The usable desktop; without includeTaskbar the taskbar is left out.
    virtual Rect workArea(DesktopArea area, bool includeTaskbar) const = 0;

    virtual Rect windowRect() const = 0;
    virtual void setWindowRect(const Rect& window) = 0;
    virtual bool minimized() const = 0;
    virtual bool maximized() const = 0;
    // Full-screen view covers the active monitor without decorations.
    virtual void setFullScreen(bool on, bool showPointer) = 0;

    virtual void showMessageBox(uint32_t messageId) = 0;
    virtual void repaint() = 0;
    virtual void invalidate(const Rect& clientArea) = 0;
    // maximum 0 hides the bar.
    virtual void setScrollBar(Axis axis, int32_t maximum, int32_t position) = 0;
    virtual void setStatusText(StatusPane pane, std::string_view text) = 0;
};

}  // namespace tabrix::view
