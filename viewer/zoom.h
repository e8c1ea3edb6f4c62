// The zoom model of the viewer window: automatic fit, manual zoom with its
// steps, limits and focus point, and sizing and placing the window around
// the zoomed picture. Owned and driven by the window thread.
#pragma once
#include <cstdint>
#include <string>

#include "viewer/window_host.h"

namespace tabrix::view {

struct ZoomState {
    bool manual = false;
    bool shrinkToFit = false;
    bool enlargeToFit = false;
    double manualFactor = 1.0;
    bool fullScreen = false;
};

// Why the window is being sized: each reason has its own autosize switch, and
// only the explicit command (or ExpandToDesktop) may grow the window.
enum class PlaceReason { Load, EditOrZoom, SizeToFit };

class ZoomView {
public:
    // The centre of the client area.
    static constexpr Point kNullPoint{-1, -1};
    static constexpr double kStepBias = 1.0000001;
    static constexpr double kMaxDisplayedSide = 1073676288.0;  // 0x3FFF0000

    explicit ZoomView(WindowHost& host);

    // A new picture replaced the old one: manual zoom ends unless locked,
    // then it is fitted and the window sized for loading.
    void imageChanged(uint32_t width, uint32_t height, double xScale, double yScale);
    // The picture was edited in place: fitted again, manual zoom kept.
    void imageEdited(uint32_t width, uint32_t height, double xScale, double yScale);
    void imageClosed();

    // Every manual zoom ends here. Returns 0, or the message id shown when a
    // limit is reached (nothing changes then). The caller shows the message.
    uint32_t setZoom(double factor, Point focus);
    uint32_t increaseByScale(Point focus) { return setZoom(stepUp(zoom_), focus); }
    uint32_t decreaseByScale(Point focus) { return setZoom(stepDown(zoom_), focus); }
    uint32_t increaseByTenPercent(Point focus) { return setZoom(zoom_ * 1.1, focus); }
    uint32_t decreaseByTenPercent(Point focus) { return setZoom(zoom_ * 0.9, focus); }
    uint32_t zoomByPercentage(double percent) { return setZoom(percent / 100.0, kNullPoint); }

    // The mouse wheel's zoom: the picture point under pointer stays under it
    // where the picture is larger than the client area (where it is smaller
    // it is centred as always), so the window keeps its size and place.
    uint32_t zoomAtPointer(double factor, Point pointer);

    void toggleAutomaticZoom();
    void exitManualZoom();
    void toggleZoomLock();
    void toggleFullScreen();
    void sizeWindowToFit();
    // The user moved a scroll bar; kept within the scroll ranges.
    void scrollTo(Point offset);
    // The windowing layer resized the client area (by the user, or scroll
    // bars came and went): offsets are clamped again.
    void clientResized();

    static double stepUp(double z);
    static double stepDown(double z);

    // The zoom the view would use for an available client area.
    double effectiveZoom(Size available) const;

    // Where a picture of this size would be shown if it replaced the current
    // one now, the window's new size included; nothing changes. A step can
    // then have the next picture drawn before it is asked for.
    struct Placement {
        Point origin;
        Size displayed;
        Size client;
    };
    Placement placementFor(uint32_t width, uint32_t height, double xScale, double yScale) const;

    const ZoomState& state() const { return state_; }
    double zoom() const { return zoom_; }
    Size displayedSize() const { return displayedSize(zoom_); }
    Size displayedSize(double zoom) const;
    Point scrollOffset() const { return scroll_; }
    Point scrollMaximum() const { return scrollMax_; }
    // Top-left corner of the picture in client coordinates: centred along an
    // axis where it is smaller than the client area, else scrolled.
    Point pictureOrigin() const;
    // Percentage, plus " Locked" while a locked manual zoom is in force.
    std::string zoomText() const;

private:
    ZoomView(const ZoomView& other, WindowHost& host);
    void deriveFitFlags();
    bool centerImage() const;
    bool mayResize(PlaceReason reason) const;
    bool mayGrow(PlaceReason reason) const;
    Size availableArea(PlaceReason reason) const;
    Rect maximumWindow() const;
    void resizeAndPlace(PlaceReason reason);
    void fit(PlaceReason reason, bool place);
    void updateScrollBars();
    void updateStatus();

    WindowHost& host_;
    ZoomState state_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    double xScale_ = 1.0;
    double yScale_ = 1.0;
    double zoom_ = 0.0;
    Point scroll_;
    Point scrollMax_;
};

}  // namespace tabrix::view
