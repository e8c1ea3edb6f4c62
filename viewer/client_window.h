// The viewer window's model without a window: the shown document, its zoom,
// its animation and the zoom commands, driven through a WindowHost.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/image.h"
#include "viewer/animation.h"
#include "viewer/timer.h"
#include "viewer/window_host.h"
#include "viewer/zoom.h"

namespace tabrix::view {

namespace cmd {
constexpr uint32_t DecreaseByScale = 1102;
constexpr uint32_t IncreaseByScale = 1103;
constexpr uint32_t DecreaseByTenPercent = 1104;
constexpr uint32_t IncreaseByTenPercent = 1105;
constexpr uint32_t ZoomOneEighth = 1106;  // through 1114, eight times
constexpr uint32_t ZoomEight = 1114;
constexpr uint32_t ToggleAutomaticZoom = 1115;
constexpr uint32_t ExitManualZoom = 1116;
constexpr uint32_t ZoomByPercentage = 1117;
constexpr uint32_t LockZoom = 1118;
constexpr uint32_t FullScreen = 1119;
constexpr uint32_t SizeWindowToFit = 1120;
}  // namespace cmd

enum class CommandResult {
    Done,
    NeedsPercentage,  // ask the user, then call zoomByPercentage
    Unknown,
};

// The window thread calls everything here; the animation timer's handler may
// run on another thread, so state shared with it is behind the document lock.
// WindowHost calls are made with that lock held and must not call back into
// the model (a resize notice raised by setWindowRect is delivered later).
// Message boxes are shown after the lock is released.
class ClientWindowModel {
public:
    ClientWindowModel(WindowHost& host, OneShotTimer& animationTimer);
    ~ClientWindowModel();
    ClientWindowModel(const ClientWindowModel&) = delete;
    ClientWindowModel& operator=(const ClientWindowModel&) = delete;

    // Replaces the shown document (null closes it); a running animation stops
    // and the new document's animation starts.
    void showDocument(std::shared_ptr<const ImageDocument> document);
    void closeDocument() { showDocument(nullptr); }
    // An edit of the shown document (a rotation, an undo) replaces it: the
    // picture is fitted again but a manual zoom stays, and the window is
    // sized as for an edit rather than a load.
    void showEditedDocument(std::shared_ptr<const ImageDocument> document);

    // Zoom steps take the mouse position for focus; menu and keyboard give
    // the null point.
    CommandResult command(uint32_t id, Point focus = ZoomView::kNullPoint);
    void zoomByPercentage(double percent);
    // One zoom step in or out by the mouse wheel at the pointer, which keeps
    // the picture point under it.
    void zoomAtPointer(bool in, Point pointer);
    void clientResized();
    void scrollTo(Point offset);

    void stopAnimation() { player_.stop(); }
    // Pause and frame stepping; stepping needs a paused animation.
    void pauseAnimation() { player_.pause(); }
    void resumeAnimation() { player_.resume(); }
    bool stepAnimation(int direction) { return player_.stepFrame(direction); }
    bool animationPaused() const;
    bool animating() const;
    uint32_t animationCounter() const;
    uint32_t animationLoopsLeft() const;
    Image shownImage() const;
    Image shownAlphaMask() const;
    // Both at once, so a frame never meets another frame's mask.
    ShownPicture shownPicture() const;
    std::mutex& documentLock() { return lock_; }
    // Window thread only.
    const ZoomView& zoom() const { return zoom_; }

private:
    void report(uint32_t messageId);

    WindowHost& host_;
    OneShotTimer& timer_;
    mutable std::mutex lock_;
    ZoomView zoom_;
    ShownPicture shown_;
    std::shared_ptr<const ImageDocument> document_;
    AnimationPlayer player_;
};

}  // namespace tabrix::view
