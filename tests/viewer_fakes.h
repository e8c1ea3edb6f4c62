// Fakes shared by the viewer model tests: a window host with simple
// decorations, a hand-fired timer and an in-memory settings store.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/settings.h"
#include "platform/settings_file.h"
#include "viewer/timer.h"
#include "viewer/window_host.h"

namespace tabrix::view::testing {

// Border 4 all round, a 20-pixel title bar, a menu bar of 20 that wraps to 40
// below 300 pixels of width, a 20-pixel status bar. Monitor 1600 x 1000 with
// a 100-pixel taskbar on its left; a second monitor to the right.
class FakeHost : public WindowHost {
public:
    static constexpr int32_t kBorder = 4, kTitle = 20, kMenu = 20, kStatus = 20, kMenuWrapWidth = 300;
    Rect monitor{0, 0, 1600, 1000};
    Rect monitorWork{100, 0, 1600, 1000};
    Rect desktop{0, 0, 3200, 1000};
    Rect desktopWork{100, 0, 3200, 1000};

    Rect window{700, 800, 1300, 1300};
    bool isMinimized = false;
    bool isMaximized = false;
    bool fullScreen = false;
    bool pointerShown = true;

    std::vector<uint32_t> messages;
    std::vector<Rect> invalidated;
    std::vector<Rect> windowMoves;
    int repaints = 0;
    std::map<Axis, std::pair<int32_t, int32_t>> scrollBars;  // maximum, position
    std::map<StatusPane, std::string> status;

    Size clientSize() const override {
        if (isMinimized) return {};
        if (fullScreen) return monitor.size();
        return clientRectForWindow(window).size();
    }
    Rect clientRectForWindow(const Rect& w) const override {
        const int32_t menu = w.width() < kMenuWrapWidth ? 2 * kMenu : kMenu;
        Rect c{w.left + kBorder, w.top + kBorder + kTitle + menu, w.right - kBorder, w.bottom - kBorder - kStatus};
        c.right = std::max(c.right, c.left);
        c.bottom = std::max(c.bottom, c.top);
        return c;
    }
    Rect workArea(DesktopArea area, bool includeTaskbar) const override {
        if (area == DesktopArea::VirtualDesktop) return includeTaskbar ? desktop : desktopWork;
        return includeTaskbar ? monitor : monitorWork;
    }
    Rect windowRect() const override { return window; }
    void setWindowRect(const Rect& w) override {
        window = w;
        windowMoves.push_back(w);
    }
    bool minimized() const override { return isMinimized; }
    bool maximized() const override { return isMaximized; }
    void setFullScreen(bool on, bool showPointer) override {
        fullScreen = on;
        pointerShown = !on || showPointer;
    }
    void showMessageBox(uint32_t id) override { messages.push_back(id); }
    void repaint() override { ++repaints; }
    void invalidate(const Rect& r) override { invalidated.push_back(r); }
    void setScrollBar(Axis axis, int32_t maximum, int32_t position) override { scrollBars[axis] = {maximum, position}; }
    void setStatusText(StatusPane pane, std::string_view text) override { status[pane] = std::string(text); }
};

// Fired by the test; remembers what it was last armed with. Its clock moves
// only when the test advances it.
class FakeTimer : public OneShotTimer {
public:
    void setHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
    void arm(uint32_t delayMs) override {
        armed_ = true;
        delay = delayMs;
        fromLastDeadline = false;
        ++arms;
    }
    void armAfterLastDeadline(uint32_t delayMs) override {
        arm(delayMs);
        fromLastDeadline = true;
    }
    void stop() override { armed_ = false; }
    bool armed() const override { return armed_; }
    std::chrono::steady_clock::time_point now() const override { return clock; }
    void advance(uint32_t ms) { clock += std::chrono::milliseconds(ms); }

    // Expires like a one-shot timer: disarmed before the handler runs.
    void fire() {
        ASSERT_TRUE(armed_) << "fired while not armed";
        armed_ = false;
        if (handler_) handler_();
    }
    // An expiry that was already on its way when the timer was stopped.
    void fireStale() {
        if (handler_) handler_();
    }

    uint32_t delay = 0;
    bool fromLastDeadline = false;  // how the last countdown was armed
    int arms = 0;
    std::chrono::steady_clock::time_point clock{};

private:
    std::function<void()> handler_;
    bool armed_ = false;
};

// Settings live in a map for the test's duration.
inline std::map<std::string, settings::StoredValue>& memoryStore() {
    static std::map<std::string, settings::StoredValue> values;
    return values;
}

inline const settings::StoreFunctions& memoryStoreFunctions() {
    static const settings::StoreFunctions functions{
        [](std::string_view subkey, settings::StoreKey& key) {
            key.subkey = subkey;
            return true;
        },
        [](const settings::StoreKey& key, std::string_view name) {
            memoryStore().erase(key.subkey + "\\" + std::string(name));
            return true;
        },
        [](std::string_view subkey, settings::StoreKey& key) {
            key.subkey = subkey;
            return true;
        },
        [](const settings::StoreKey& key, std::string_view name, settings::StoredValue& value) {
            auto it = memoryStore().find(key.subkey + "\\" + std::string(name));
            if (it == memoryStore().end()) return false;
            value = it->second;
            return true;
        },
        [](const settings::StoreKey& key, std::string_view name, const settings::StoredValue& value) {
            memoryStore()[key.subkey + "\\" + std::string(name)] = value;
            return true;
        },
    };
    return functions;
}

class MemorySettings {
public:
    MemorySettings() {
        memoryStore().clear();
        settings::setStore(memoryStoreFunctions());
        settings::clearOverrides();
        settings::resetCachesForTesting();
    }
    ~MemorySettings() {
        settings::setStore(settings::fileStore());
        settings::resetCachesForTesting();
        memoryStore().clear();
    }
    MemorySettings(const MemorySettings&) = delete;
    MemorySettings& operator=(const MemorySettings&) = delete;
};

}  // namespace tabrix::view::testing
