#include "viewer/zoom.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "viewer/view_settings.h"
#include "core/strings.h"

namespace tabrix::view {

namespace {

using namespace tabrix::viewkeys;

// Decorations settle in two passes (a menu bar wraps once); the bound only
// guards against a windowing layer that never settles.
constexpr int kMaxDecorationPasses = 6;
constexpr int kMaxFitPasses = 6;

int32_t toExtent(double v) {
    if (!(v > 0)) return 0;
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

// newFocus - half the client, kept within [0, maximum]; below 1 is 0.
int32_t clampOffset(double v, int32_t maximum) {
    if (v < 1) return 0;
    if (v > maximum) return maximum;
    return int32_t(v);
}

bool borderEx() {
    return kWindowShowBorders.enabled() && kPosAllowBorderEx.enabled() && kPosMode.get() != 2;
}

}  // namespace

ZoomView::ZoomView(WindowHost& host) : host_(host) { deriveFitFlags(); }

ZoomView::ZoomView(const ZoomView& other, WindowHost& host)
    : host_(host),
      state_(other.state_),
      width_(other.width_),
      height_(other.height_),
      xScale_(other.xScale_),
      yScale_(other.yScale_),
      zoom_(other.zoom_),
      scroll_(other.scroll_),
      scrollMax_(other.scrollMax_) {}

namespace {

// The real window's answers, with the window's rectangle as the view would
// set it; everything the view would change or show is dropped.
class TrialHost final : public WindowHost {
public:
    explicit TrialHost(const WindowHost& real) : real_(real) {}
    Size clientSize() const override { return resized_ ? real_.clientRectForWindow(window_).size() : real_.clientSize(); }
    Rect clientRectForWindow(const Rect& window) const override { return real_.clientRectForWindow(window); }
    Rect workArea(DesktopArea area, bool includeTaskbar) const override { return real_.workArea(area, includeTaskbar); }
    Rect windowRect() const override { return resized_ ? window_ : real_.windowRect(); }
    void setWindowRect(const Rect& window) override {
        window_ = window;
        resized_ = true;
    }
    bool minimized() const override { return real_.minimized(); }
    bool maximized() const override { return real_.maximized(); }
    void setFullScreen(bool, bool) override {}
    void showMessageBox(uint32_t) override {}
    void repaint() override {}
    void invalidate(const Rect&) override {}
    void setScrollBar(Axis, int32_t, int32_t) override {}
    void setStatusText(StatusPane, std::string_view) override {}

private:
    const WindowHost& real_;
    Rect window_;
    bool resized_ = false;
};

}  // namespace

ZoomView::Placement ZoomView::placementFor(uint32_t width, uint32_t height, double xScale, double yScale) const {
    TrialHost trial(host_);
    ZoomView view(*this, trial);
    view.imageChanged(width, height, xScale, yScale);
    // The resize comes back from the window as it does after a real load.
    view.clientResized();
    return {view.pictureOrigin(), view.displayedSize(), trial.clientSize()};
}

double ZoomView::stepUp(double z) {
    if (z <= 0.5) return 1.0 / std::ceil(1.0 / z - kStepBias);
    return std::floor(z + kStepBias);
}

double ZoomView::stepDown(double z) {
    if (z <= 1.0) return 1.0 / std::floor(1.0 / z + kStepBias);
    return std::ceil(z - kStepBias);
}

void ZoomView::deriveFitFlags() {
    const bool fit = (state_.fullScreen ? kFullscreenFitImage : kViewFitImage).enabled();
    const uint32_t mode = (state_.fullScreen ? kFullscreenFitMode : kViewFitMode).get();
    state_.shrinkToFit = fit && mode != 1;
    state_.enlargeToFit = fit && (mode == 1 || mode == 2);
}

bool ZoomView::centerImage() const {
    return (state_.fullScreen ? kFullscreenCenterImage : kViewCenterImage).enabled();
}

double ZoomView::effectiveZoom(Size available) const {
    if (state_.manual) return state_.manualFactor;
    if (!state_.shrinkToFit && !state_.enlargeToFit) return 1.0;
    const double w = double(width_) * xScale_;
    const double h = double(height_) * yScale_;
    // Nothing to fit, or nowhere to fit it (a window without client area).
    if (!(w > 0) || !(h > 0) || available.width <= 0 || available.height <= 0) return 1.0;
    const double f = std::min(available.width / w, available.height / h);
    if ((state_.shrinkToFit && f < 1.0) || (state_.enlargeToFit && f > 1.0)) return f;
    return 1.0;
}

Size ZoomView::displayedSize(double zoom) const {
    return {toExtent(std::ceil(double(width_) * xScale_ * zoom)),
            toExtent(std::ceil(double(height_) * yScale_ * zoom))};
}

Point ZoomView::pictureOrigin() const {
    const Size client = host_.clientSize();
    const Size shown = displayedSize();
    const bool centre = centerImage();
    Point p{-scroll_.x, -scroll_.y};
    if (centre && shown.width < client.width) p.x = (client.width - shown.width) / 2;
    if (centre && shown.height < client.height) p.y = (client.height - shown.height) / 2;
    return p;
}

std::string ZoomView::zoomText() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", zoom_ * 100.0);
    std::string text(buf);
    // 50.00 -> 50, 33.30 -> 33.3
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    text += '%';
    if (state_.manual && kViewZoomLock.enabled()) text += " Locked";
    return text;
}

void ZoomView::updateStatus() { host_.setStatusText(StatusPane::Zoom, zoomText()); }

bool ZoomView::mayResize(PlaceReason reason) const {
    if (state_.fullScreen || host_.minimized() || host_.maximized()) return false;
    switch (reason) {
        case PlaceReason::Load: return kPosAutosizeOnLoad.enabled();
        case PlaceReason::EditOrZoom: return kPosAutosizeOnEdit.enabled();
        case PlaceReason::SizeToFit: return true;
    }
    return false;
}

bool ZoomView::mayGrow(PlaceReason reason) const {
    return reason == PlaceReason::SizeToFit || kPosExpandToDesktop.enabled();
}

Rect ZoomView::maximumWindow() const {
    const DesktopArea sizeArea = kPosDesktopMode.get() == 2 ? DesktopArea::VirtualDesktop : DesktopArea::ActiveMonitor;
    Rect area = host_.workArea(sizeArea, kPosIgnoreTaskbar.enabled());
    if (borderEx()) {
        // The left and top decorations may hang off the work area.
        const Rect client = host_.clientRectForWindow(area);
        area.left -= client.left - area.left;
        area.top -= client.top - area.top;
    }
    return area;
}

Size ZoomView::availableArea(PlaceReason reason) const {
    if (state_.fullScreen) return host_.workArea(DesktopArea::ActiveMonitor, true).size();
    if (mayResize(reason) && mayGrow(reason)) return host_.clientRectForWindow(maximumWindow()).size();
    return host_.clientSize();
}

void ZoomView::resizeAndPlace(PlaceReason reason) {
    if (host_.minimized() || host_.maximized() || state_.fullScreen) return;

    const Rect maxWindow = maximumWindow();
    const Size maxClient = host_.clientRectForWindow(maxWindow).size();
    const Size shown = displayedSize();
    Size want{std::min(shown.width, maxClient.width), std::min(shown.height, maxClient.height)};
    const Size client = host_.clientSize();
    if (!mayGrow(reason)) want = {std::min(want.width, client.width), std::min(want.height, client.height)};

    const Rect current = host_.windowRect();
    Size window{want.width + current.width() - client.width, want.height + current.height() - client.height};
    for (int pass = 0; pass < kMaxDecorationPasses; ++pass) {
        window = {std::min(window.width, maxWindow.width()), std::min(window.height, maxWindow.height())};
        const Rect got = host_.clientRectForWindow(Rect::at(current.origin(), window));
        const int32_t dx = want.width - got.width();
        const int32_t dy = want.height - got.height();
        if (dx == 0 && dy == 0) break;
        const Size next{std::min(window.width + dx, maxWindow.width()),
                        std::min(window.height + dy, maxWindow.height())};
        if (next == window) break;
        window = next;
    }

    const uint32_t mode = kPosMode.get();
    const DesktopArea posArea = kPosDesktopMode.get() >= 1 ? DesktopArea::VirtualDesktop : DesktopArea::ActiveMonitor;
    const Rect work = host_.workArea(posArea, kPosIgnoreTaskbar.enabled());
    Point at = current.origin();
    switch (mode) {
        case 1:
            if (at.x + window.width > work.right) at.x = work.right - window.width;
            if (at.x < work.left) at.x = work.left;
            if (at.y + window.height > work.bottom) at.y = work.bottom - window.height;
            if (at.y < work.top) at.y = work.top;
            break;
        case 2:
            at = {work.left + (work.width() - window.width) / 2, work.top + (work.height() - window.height) / 2};
            break;
        case 3: at = {work.left, work.top}; break;
        case 4: at = {work.right - window.width, work.top}; break;
        case 5: at = {work.left, work.bottom - window.height}; break;
        case 6: at = {work.right - window.width, work.bottom - window.height}; break;
        default: break;  // 0 and unknown modes keep the position
    }
    if (mode != 0 && borderEx()) {
        // A window wider than the work area keeps its right and bottom edges
        // on screen; what is lost is the left and top decoration.
        if (window.width > work.width()) at.x = work.right - window.width;
        if (window.height > work.height()) at.y = work.bottom - window.height;
    }
    host_.setWindowRect(Rect::at(at, window));
}

void ZoomView::updateScrollBars() {
    const Size client = host_.clientSize();
    const Size shown = displayedSize();
    scrollMax_ = {std::max(0, shown.width - client.width), std::max(0, shown.height - client.height)};
    scroll_ = {std::clamp(scroll_.x, 0, scrollMax_.x), std::clamp(scroll_.y, 0, scrollMax_.y)};
    host_.setScrollBar(Axis::Horizontal, scrollMax_.x, scroll_.x);
    host_.setScrollBar(Axis::Vertical, scrollMax_.y, scroll_.y);
}

void ZoomView::fit(PlaceReason reason, bool place) {
    deriveFitFlags();
    Size available = availableArea(reason);
    zoom_ = effectiveZoom(available);
    if (place && mayResize(reason)) {
        for (int pass = 0; pass < kMaxFitPasses; ++pass) {
            resizeAndPlace(reason);
            // A narrower window can have taller decorations; fit again to
            // what the window really got.
            const Size client = host_.clientSize();
            const Size shown = displayedSize();
            if (shown.width <= client.width && shown.height <= client.height) break;
            const Size smaller{std::min(available.width, client.width), std::min(available.height, client.height)};
            const double z = effectiveZoom(smaller);
            if (smaller == available || z == zoom_) break;
            available = smaller;
            zoom_ = z;
        }
    }
    updateScrollBars();
    host_.repaint();
    updateStatus();
}

void ZoomView::imageChanged(uint32_t width, uint32_t height, double xScale, double yScale) {
    if (!kViewZoomLock.enabled()) {
        state_.manual = false;
        state_.manualFactor = 1.0;
    }
    width_ = width;
    height_ = height;
    xScale_ = xScale;
    yScale_ = yScale;
    scroll_ = {};
    fit(PlaceReason::Load, true);
}

void ZoomView::imageEdited(uint32_t width, uint32_t height, double xScale, double yScale) {
    width_ = width;
    height_ = height;
    xScale_ = xScale;
    yScale_ = yScale;
    fit(PlaceReason::EditOrZoom, true);
}

void ZoomView::imageClosed() {
    if (!kViewZoomLock.enabled()) {
        state_.manual = false;
        state_.manualFactor = 1.0;
    }
    width_ = height_ = 0;
    xScale_ = yScale_ = 1.0;
    zoom_ = 0.0;
    scroll_ = {};
    updateScrollBars();
    host_.repaint();
    updateStatus();
}

uint32_t ZoomView::setZoom(double z, Point focus) {
    const double w = double(width_) * xScale_ * z;
    const double h = double(height_) * yScale_ * z;
    if (std::isnan(w) || std::isnan(h) || std::floor(w) < 1 || std::floor(h) < 1) return msg::ZoomLowerLimit;
    if (std::ceil(w) > kMaxDisplayedSide || std::ceil(h) > kMaxDisplayedSide) return msg::ZoomUpperLimit;

    Size client = host_.clientSize();
    const Point p = focus == kNullPoint ? Point{client.width / 2, client.height / 2} : focus;
    const double fx = double(p.x) + (scrollMax_.x > 0 ? scroll_.x : 0);
    const double fy = double(p.y) + (scrollMax_.y > 0 ? scroll_.y : 0);
    double nx = 0, ny = 0;
    if (zoom_ != 0) {
        nx = std::trunc(fx / zoom_ * z);
        ny = std::trunc(fy / zoom_ * z);
    }

    state_.manual = true;
    state_.manualFactor = z;
    zoom_ = z;
    if (mayResize(PlaceReason::EditOrZoom)) resizeAndPlace(PlaceReason::EditOrZoom);

    host_.repaint();
    client = host_.clientSize();
    const Size shown = displayedSize();
    scrollMax_ = {std::max(0, shown.width - client.width), std::max(0, shown.height - client.height)};
    scroll_ = {clampOffset(nx - client.width / 2, scrollMax_.x), clampOffset(ny - client.height / 2, scrollMax_.y)};
    host_.setScrollBar(Axis::Horizontal, scrollMax_.x, scroll_.x);
    host_.setScrollBar(Axis::Vertical, scrollMax_.y, scroll_.y);
    updateStatus();
    return 0;
}

uint32_t ZoomView::zoomAtPointer(double z, Point pointer) {
    const double w = double(width_) * xScale_ * z;
    const double h = double(height_) * yScale_ * z;
    if (std::isnan(w) || std::isnan(h) || std::floor(w) < 1 || std::floor(h) < 1) return msg::ZoomLowerLimit;
    if (std::ceil(w) > kMaxDisplayedSide || std::ceil(h) > kMaxDisplayedSide) return msg::ZoomUpperLimit;
    // The point under the pointer, in displayed pixels at zoom 1.
    const Point origin = pictureOrigin();
    const double old = zoom_ != 0 ? zoom_ : 1;
    const double px = (pointer.x - origin.x) / old, py = (pointer.y - origin.y) / old;

    state_.manual = true;
    state_.manualFactor = z;
    zoom_ = z;
    const Size client = host_.clientSize();
    const Size shown = displayedSize();
    scrollMax_ = {std::max(0, shown.width - client.width), std::max(0, shown.height - client.height)};
    scroll_ = {clampOffset(std::round(px * z - pointer.x), scrollMax_.x),
               clampOffset(std::round(py * z - pointer.y), scrollMax_.y)};
    host_.setScrollBar(Axis::Horizontal, scrollMax_.x, scroll_.x);
    host_.setScrollBar(Axis::Vertical, scrollMax_.y, scroll_.y);
    host_.repaint();
    updateStatus();
    return 0;
}

void ZoomView::toggleAutomaticZoom() {
    if (state_.manual) {
        state_.manual = false;
    } else {
        const NumericSetting& setting = state_.fullScreen ? kFullscreenFitImage : kViewFitImage;
        setting.set(setting.enabled() ? 0 : 1);
    }
    fit(PlaceReason::EditOrZoom, true);
}

void ZoomView::exitManualZoom() {
    if (!state_.manual) return;
    state_.manual = false;
    fit(PlaceReason::EditOrZoom, true);
}

void ZoomView::toggleZoomLock() {
    if (!state_.manual) return;
    kViewZoomLock.set(kViewZoomLock.enabled() ? 0 : 1);
    updateStatus();
}

void ZoomView::toggleFullScreen() {
    state_.fullScreen = !state_.fullScreen;
    host_.setFullScreen(state_.fullScreen, kFullScreenShowPointer.enabled());
    scroll_ = {};
    fit(PlaceReason::EditOrZoom, true);
}

void ZoomView::sizeWindowToFit() { fit(PlaceReason::SizeToFit, true); }

void ZoomView::scrollTo(Point offset) {
    scroll_ = offset;
    updateScrollBars();
    host_.repaint();
}

void ZoomView::clientResized() {
    // An automatic zoom follows the window; a manual one stays.
    if (!state_.manual && width_ != 0 && height_ != 0) {
        deriveFitFlags();
        zoom_ = effectiveZoom(host_.clientSize());
    }
    updateScrollBars();
    host_.repaint();
    updateStatus();
}

}  // namespace tabrix::view
