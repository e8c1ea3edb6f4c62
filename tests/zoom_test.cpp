// Viewer zoom: fit rules, manual steps and limits, focus point, zoom lock,
// full-screen settings and sizing and placing the window, over a fake host.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "core/image.h"
#include "viewer/client_window.h"
#include "viewer/view_settings.h"
#include "viewer/zoom.h"
#include "viewer_fakes.h"

using namespace tabrix;
using namespace tabrix::view;
using namespace tabrix::view::testing;
namespace keys = tabrix::viewkeys;

namespace {

std::shared_ptr<ImageDocument> makeDocument(uint32_t w, uint32_t h, double xScale = 1.0, double yScale = 1.0) {
    auto doc = std::make_shared<ImageDocument>();
    Image image(w, h, 8, 0);
    image.xScale = xScale;
    image.yScale = yScale;
    doc->setImage(image);
    return doc;
}

class Zoom : public ::testing::Test {
protected:
    MemorySettings settingsScope;
    FakeHost host;
    FakeTimer timer;
    ClientWindowModel model{host, timer};

    void show(uint32_t w, uint32_t h, double xScale = 1.0, double yScale = 1.0) {
        model.showDocument(makeDocument(w, h, xScale, yScale));
    }
    const ZoomView& view() const { return model.zoom(); }
    Size client() const { return host.clientSize(); }

    // The image x coordinate (in pixels of the scaled image) under a client
    // point, for a picture larger than the client area.
    Point imagePoint(Point clientPoint) const {
        return {int32_t(std::floor((clientPoint.x + view().scrollOffset().x) / view().zoom())),
                int32_t(std::floor((clientPoint.y + view().scrollOffset().y) / view().zoom()))};
    }
    double imageX(int32_t clientX) const { return (clientX + view().scrollOffset().x) / view().zoom(); }
    double imageY(int32_t clientY) const { return (clientY + view().scrollOffset().y) / view().zoom(); }
};

// The client area a window spanning the work area gets: 1500 x 1000 less
// 8 of borders across and 4 + 20 + 20 + 4 + 20 down.
constexpr Size kMaxClient{1492, 932};

TEST_F(Zoom, LimitsShowTheirMessageAndChangeNothing) {
    struct Case {
        uint32_t w, h;
        double xScale, yScale;
        uint32_t command;  // 0: zoom by percentage
        double percent;
        uint32_t message;
    };
    const Case cases[] = {
        {1, 1, 1, 1, cmd::ZoomOneEighth + 3, 0, 12187},  // 1/2: floor(0.5) = 0
        {3, 1, 1, 1, 0, 50, 12187},                      // only the height is under one pixel
        {2, 2, 1, 1, 0, 50, 0},
        {2, 1, 1, 0.5, 0, 100, 12187},  // the pixel scale counts too
        {2, 2, 1, 0.5, 0, 100, 0},
        {8, 8, 1, 1, cmd::ZoomOneEighth, 0, 0},
        {7, 8, 1, 1, cmd::ZoomOneEighth, 0, 12187},
        {1, 1, 1, 1, 0, 107367628800.0, 0},  // exactly 0x3FFF0000 pixels
        {1, 1, 1, 1, 0, 107367628900.0, 12188},
        {1, 2, 1, 1, 0, 107367628800.0, 12188},  // the height is over
        {1, 1, 2, 1, 0, 107367628800.0, 12188},
        {4, 4, 1, 1, 0, -100, 12187},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " cmd " << c.command << " " << c.percent << "%");
        show(c.w, c.h, c.xScale, c.yScale);
        model.zoomByPercentage(200);  // a known manual state to compare against
        ASSERT_TRUE(host.messages.empty());
        const ZoomState before = view().state();
        const Rect windowBefore = host.window;
        const int repaintsBefore = host.repaints;

        if (c.command) {
            EXPECT_EQ(model.command(c.command), CommandResult::Done);
        } else {
            model.zoomByPercentage(c.percent);
        }
        if (c.message) {
            EXPECT_EQ(host.messages, std::vector<uint32_t>{c.message});
            EXPECT_EQ(view().zoom(), 2.0);
            EXPECT_EQ(view().state().manualFactor, before.manualFactor);
            EXPECT_EQ(host.window, windowBefore);
            EXPECT_EQ(host.repaints, repaintsBefore);
        } else {
            EXPECT_TRUE(host.messages.empty());
            EXPECT_NE(view().zoom(), 2.0);
            EXPECT_TRUE(view().state().manual);
        }
        host.messages.clear();
    }
}

TEST_F(Zoom, StepsMoveOneWholeStepAtATime) {
    model.command(cmd::ZoomOneEighth + 2);  // no picture yet: nothing can be zoomed
    EXPECT_EQ(host.messages, std::vector<uint32_t>{12187});
    host.messages.clear();
    show(1000, 1000);
    model.command(cmd::ZoomOneEighth + 2);
    ASSERT_DOUBLE_EQ(view().zoom(), 1.0 / 3);
    for (double expected : {0.5, 1.0, 2.0, 3.0}) {
        model.command(cmd::IncreaseByScale);
        EXPECT_DOUBLE_EQ(view().zoom(), expected);
    }
    for (double expected : {2.0, 1.0, 0.5, 1.0 / 3, 0.25}) {
        model.command(cmd::DecreaseByScale);
        EXPECT_DOUBLE_EQ(view().zoom(), expected);
    }
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(Zoom, StepsFromBetweenStepsGoToTheNextWholeStep) {
    struct Case {
        double start;
        uint32_t command;
        double expected;
    };
    const Case cases[] = {
        {0.4, cmd::IncreaseByScale, 0.5},       {0.4, cmd::DecreaseByScale, 1.0 / 3},
        {1.5, cmd::IncreaseByScale, 2.0},       {2.5, cmd::DecreaseByScale, 2.0},
        {0.3, cmd::IncreaseByScale, 1.0 / 3},   {0.7, cmd::IncreaseByScale, 1.0},
        {0.7, cmd::DecreaseByScale, 0.5},       {1.2, cmd::DecreaseByScale, 1.0},
        {2.0, cmd::IncreaseByTenPercent, 2.2},  {2.0, cmd::DecreaseByTenPercent, 1.8},
        {1.0 / 7, cmd::IncreaseByScale, 1.0 / 6},
    };
    show(1000, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << " cmd " << c.command);
        model.zoomByPercentage(c.start * 100);
        ASSERT_DOUBLE_EQ(view().zoom(), c.start);
        model.command(c.command);
        EXPECT_DOUBLE_EQ(view().zoom(), c.expected);
    }
    // Exact step values, without the percentage round trip.
    EXPECT_EQ(ZoomView::stepUp(1.0 / 3), 0.5);
    EXPECT_EQ(ZoomView::stepUp(0.5), 1.0);
    EXPECT_EQ(ZoomView::stepUp(1.0), 2.0);
    EXPECT_EQ(ZoomView::stepDown(2.0), 1.0);
    EXPECT_EQ(ZoomView::stepDown(1.0), 0.5);
    EXPECT_EQ(ZoomView::stepDown(0.5), 1.0 / 3);
    // A whole step that arithmetic left a hair off still moves one step.
    EXPECT_EQ(ZoomView::stepUp(std::nextafter(1.0 / 3, 0.0)), 0.5);
    EXPECT_EQ(ZoomView::stepUp(std::nextafter(2.0, 0.0)), 3.0);
    EXPECT_EQ(ZoomView::stepDown(std::nextafter(2.0, 3.0)), 1.0);
    EXPECT_EQ(ZoomView::stepDown(std::nextafter(0.5, 1.0)), 1.0 / 3);
}

TEST_F(Zoom, FitModesShrinkEnlargeOrBothWithThePixelScale) {
    struct Case {
        uint32_t fitImage, fitMode;
        uint32_t w, h;
        double xScale, yScale;
        double zoom;
        Size shown;
    };
    // Available area 1492 x 932.
    const Case cases[] = {
        {1, 0, 2984, 932, 1, 1, 0.5, {1492, 466}},
        {1, 0, 746, 466, 1, 1, 1.0, {746, 466}},
        {1, 1, 2984, 932, 1, 1, 1.0, {2984, 932}},
        {1, 1, 746, 466, 1, 1, 2.0, {1492, 932}},
        {1, 2, 2984, 932, 1, 1, 0.5, {1492, 466}},
        {1, 2, 746, 466, 1, 1, 2.0, {1492, 932}},
        {0, 2, 2984, 932, 1, 1, 1.0, {2984, 932}},
        // xScale 2 makes 1000 pixels 2000 wide: fx = 0.746 < fy.
        {1, 0, 1000, 466, 2, 1, 0.746, {1492, 348}},
        // yScale 0.5 halves the height: fx = 4, fy = 2.
        {1, 1, 373, 932, 1, 0.5, 2.0, {746, 932}},
        {1, 0, 373, 932, 1, 0.5, 1.0, {373, 466}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "fit " << c.fitImage << " mode " << c.fitMode << " " << c.w << "x" << c.h
                                          << " scale " << c.xScale << "," << c.yScale);
        keys::kViewFitImage.set(c.fitImage);
        keys::kViewFitMode.set(c.fitMode);
        show(c.w, c.h, c.xScale, c.yScale);
        EXPECT_DOUBLE_EQ(view().zoom(), c.zoom);
        EXPECT_EQ(view().displayedSize(), c.shown);
        EXPECT_DOUBLE_EQ(view().effectiveZoom(kMaxClient), c.zoom);
        EXPECT_FALSE(view().state().manual);
    }
}

TEST_F(Zoom, FocusPointMovesToTheCentreAndTheCentreStaysPut) {
    keys::kViewFitImage.set(0);
    show(4000, 3000);
    ASSERT_EQ(client(), kMaxClient);  // the window grew to the work area
    struct Case {
        double startPercent;
        uint32_t command;
        Point focus;
    };
    const Case cases[] = {
        {100, cmd::IncreaseByScale, ZoomView::kNullPoint}, {100, cmd::DecreaseByScale, ZoomView::kNullPoint},
        {200, cmd::DecreaseByScale, ZoomView::kNullPoint}, {100, cmd::IncreaseByTenPercent, ZoomView::kNullPoint},
        {150, cmd::DecreaseByTenPercent, ZoomView::kNullPoint}, {100, cmd::IncreaseByScale, Point{100, 200}},
        {200, cmd::DecreaseByScale, Point{1400, 900}},     {100, cmd::IncreaseByTenPercent, Point{0, 931}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.startPercent << "% cmd " << c.command << " focus " << c.focus.x << ","
                                          << c.focus.y);
        model.zoomByPercentage(c.startPercent);
        model.scrollTo({1234, 567});
        ASSERT_EQ(view().scrollOffset(), (Point{1234, 567}));
        const Point focus = c.focus == ZoomView::kNullPoint ? Point{client().width / 2, client().height / 2} : c.focus;
        const double beforeX = imageX(focus.x), beforeY = imageY(focus.y);

        model.command(c.command, c.focus);
        ASSERT_TRUE(host.messages.empty());
        ASSERT_EQ(client(), kMaxClient);
        const double z = view().zoom();
        // The focused image point is now at the centre, up to the truncation
        // of the new focus to whole displayed pixels.
        const double afterX = imageX(client().width / 2), afterY = imageY(client().height / 2);
        EXPECT_LE(afterX, beforeX + 1e-9);
        EXPECT_GT(afterX, beforeX - 1 / z);
        EXPECT_LE(afterY, beforeY + 1e-9);
        EXPECT_GT(afterY, beforeY - 1 / z);
        EXPECT_EQ(host.scrollBars[Axis::Horizontal].second, view().scrollOffset().x);
        EXPECT_EQ(host.scrollBars[Axis::Vertical].second, view().scrollOffset().y);
    }
}

TEST_F(Zoom, ScrollOffsetsAreClampedToTheirRange) {
    keys::kViewFitImage.set(0);
    show(4000, 3000);
    model.scrollTo({10, 10});
    model.command(cmd::IncreaseByScale, Point{0, 0});  // the focus lands left of the centre
    EXPECT_EQ(view().scrollOffset(), (Point{0, 0}));
    model.scrollTo({100000, 100000});
    EXPECT_EQ(view().scrollOffset(), (Point{8000 - kMaxClient.width, 6000 - kMaxClient.height}));
    model.command(cmd::IncreaseByScale, Point{kMaxClient.width - 1, kMaxClient.height - 1});
    EXPECT_EQ(view().scrollOffset(), (Point{12000 - kMaxClient.width, 9000 - kMaxClient.height}));
    EXPECT_EQ(view().scrollMaximum(), view().scrollOffset());
}

TEST_F(Zoom, ZoomLockKeepsTheManualZoomForTheNextImage) {
    show(400, 300);
    model.command(cmd::IncreaseByScale);
    ASSERT_EQ(view().zoom(), 2.0);
    EXPECT_EQ(host.status[StatusPane::Zoom], "200%");

    show(4000, 3000);  // unlocked: back to the fit
    EXPECT_FALSE(view().state().manual);
    EXPECT_EQ(view().state().manualFactor, 1.0);
    EXPECT_DOUBLE_EQ(view().zoom(), std::min(1492.0 / 4000, 932.0 / 3000));

    model.command(cmd::ZoomOneEighth + 3);  // 1/2
    model.command(cmd::LockZoom);
    EXPECT_EQ(keys::kViewZoomLock.get(), 1u);
    EXPECT_EQ(host.status[StatusPane::Zoom], "50% Locked");

    show(400, 300);  // locked: the small image opens at 1/2, not at 1
    EXPECT_TRUE(view().state().manual);
    EXPECT_EQ(view().zoom(), 0.5);
    EXPECT_EQ(view().displayedSize(), (Size{200, 150}));
    EXPECT_EQ(host.status[StatusPane::Zoom], "50% Locked");

    model.command(cmd::ExitManualZoom);  // the lock stays set but is not in force
    EXPECT_EQ(host.status[StatusPane::Zoom], "100%");
    model.command(cmd::LockZoom);  // no manual zoom: nothing to unlock
    EXPECT_EQ(keys::kViewZoomLock.get(), 1u);

    model.command(cmd::ZoomOneEighth + 5);  // 2
    model.command(cmd::LockZoom);
    EXPECT_EQ(keys::kViewZoomLock.get(), 0u);
    EXPECT_EQ(host.status[StatusPane::Zoom], "200%");
}

TEST_F(Zoom, ToggleAndExitReturnToAutomaticZoom) {
    show(4000, 3000);
    const double fit = std::min(1492.0 / 4000, 932.0 / 3000);
    ASSERT_DOUBLE_EQ(view().zoom(), fit);

    model.command(cmd::ToggleAutomaticZoom);  // no manual zoom: fitting goes off
    EXPECT_EQ(keys::kViewFitImage.get(), 0u);
    EXPECT_EQ(view().zoom(), 1.0);
    EXPECT_FALSE(view().state().shrinkToFit);
    model.command(cmd::ToggleAutomaticZoom);
    EXPECT_EQ(keys::kViewFitImage.get(), 1u);
    EXPECT_DOUBLE_EQ(view().zoom(), fit);

    model.command(cmd::ZoomOneEighth + 6);  // 3
    model.command(cmd::ToggleAutomaticZoom);  // a manual zoom ends, the setting stays
    EXPECT_FALSE(view().state().manual);
    EXPECT_EQ(keys::kViewFitImage.get(), 1u);
    EXPECT_DOUBLE_EQ(view().zoom(), fit);

    model.command(cmd::ZoomOneEighth + 6);
    model.command(cmd::ExitManualZoom);
    EXPECT_FALSE(view().state().manual);
    EXPECT_DOUBLE_EQ(view().zoom(), fit);
    const int repaints = host.repaints;
    model.command(cmd::ExitManualZoom);  // nothing to exit
    EXPECT_EQ(host.repaints, repaints);

    EXPECT_EQ(model.command(cmd::ZoomByPercentage), CommandResult::NeedsPercentage);
    EXPECT_EQ(model.command(1101), CommandResult::Unknown);
    EXPECT_EQ(model.command(1121), CommandResult::Unknown);
}

TEST_F(Zoom, FullScreenUsesItsOwnSettingsAndKeepsManual) {
    show(100, 50);  // normal view shrinks only: shown at 1
    ASSERT_EQ(view().zoom(), 1.0);

    model.command(cmd::FullScreen);  // full screen fits always, against the whole monitor
    EXPECT_TRUE(view().state().fullScreen);
    EXPECT_TRUE(host.fullScreen);
    EXPECT_FALSE(host.pointerShown);
    EXPECT_EQ(view().zoom(), 16.0);  // min(1600 / 100, 1000 / 50)
    EXPECT_TRUE(view().state().enlargeToFit);

    model.command(cmd::ToggleAutomaticZoom);  // flips the full-screen switch only
    EXPECT_EQ(keys::kFullscreenFitImage.get(), 0u);
    EXPECT_EQ(keys::kViewFitImage.get(), 1u);
    EXPECT_EQ(view().zoom(), 1.0);
    // Centred on the monitor.
    EXPECT_EQ(view().pictureOrigin(), (Point{750, 475}));

    model.command(cmd::FullScreen);
    EXPECT_FALSE(host.fullScreen);
    EXPECT_EQ(view().zoom(), 1.0);
    EXPECT_FALSE(view().state().enlargeToFit);

    model.command(cmd::ZoomOneEighth + 7);  // 4
    model.command(cmd::FullScreen);
    EXPECT_TRUE(view().state().manual);
    EXPECT_EQ(view().zoom(), 4.0);
    model.command(cmd::FullScreen);
    EXPECT_EQ(view().zoom(), 4.0);
}

TEST_F(Zoom, WindowIsSizedToThePictureAndPlacedByMode) {
    // 400 x 300 at zoom 1 needs a 408 x 368 window; it starts at (700, 800),
    // hanging below the work area, which starts right of a 100-pixel taskbar.
    struct Case {
        uint32_t mode;
        uint32_t ignoreTaskbar;
        Point expected;
    };
    const Case cases[] = {
        {0, 0, {700, 800}},  {1, 0, {700, 632}}, {2, 0, {646, 316}}, {3, 0, {100, 0}},
        {4, 0, {1192, 0}},   {5, 0, {100, 632}}, {6, 0, {1192, 632}}, {3, 1, {0, 0}},
        {2, 1, {596, 316}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " ignore taskbar " << c.ignoreTaskbar);
        keys::kPosMode.set(c.mode);
        keys::kPosIgnoreTaskbar.set(c.ignoreTaskbar);
        host.window = {700, 800, 1300, 1300};
        show(400, 300);
        EXPECT_EQ(host.window, Rect::at(c.expected, {408, 368}));
        EXPECT_EQ(client(), (Size{400, 300}));
    }
}

TEST_F(Zoom, WindowSizeIsLimitedAndDecorationsAreMeasuredAgain) {
    keys::kViewFitImage.set(0);
    show(4000, 3000);  // mode 1: pulled fully into the work area
    EXPECT_EQ(host.window, (Rect{100, 0, 1600, 1000}));

    show(200, 100);  // narrower than 300: the menu wraps and the window grows taller
    EXPECT_EQ(host.window.size(), (Size{208, 188}));
    EXPECT_EQ(client(), (Size{200, 100}));

    // A tall image fitted for the full-width window no longer fits once the
    // narrow window's menu wraps; the fit is taken again.
    keys::kViewFitImage.set(1);
    show(100, 2000);
    EXPECT_DOUBLE_EQ(view().zoom(), 912.0 / 2000);
    EXPECT_LE(view().displayedSize().width, client().width);
    EXPECT_LE(view().displayedSize().height, client().height);
    EXPECT_EQ(client().height, 912);
}

TEST_F(Zoom, NoResizeWhileMinimisedOrMaximised) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which ? "maximised" : "minimised");
        host.isMinimized = which == 0;
        host.isMaximized = which == 1;
        host.windowMoves.clear();
        show(400, 300);
        model.command(cmd::IncreaseByScale);
        model.command(cmd::SizeWindowToFit);
        EXPECT_TRUE(host.windowMoves.empty());
    }
}

TEST_F(Zoom, OnlySizeToFitOrExpandToDesktopGrowTheWindow) {
    keys::kPosExpandToDesktop.set(0);
    keys::kPosMode.set(0);
    host.window = {200, 100, 800, 600};  // client 592 x 432
    show(1000, 800);                      // fitted to the window it has
    EXPECT_DOUBLE_EQ(view().zoom(), 432.0 / 800);
    EXPECT_EQ(host.window, (Rect{200, 100, 748, 600}));

    model.command(cmd::SizeWindowToFit);  // may use the whole work area
    EXPECT_EQ(view().zoom(), 1.0);
    EXPECT_EQ(host.window, (Rect{200, 100, 1208, 968}));

    keys::kPosAutosizeOnLoad.set(0);
    host.windowMoves.clear();
    show(300, 200);
    EXPECT_TRUE(host.windowMoves.empty());

    keys::kPosAutosizeOnEdit.set(0);
    model.command(cmd::IncreaseByScale);
    EXPECT_TRUE(host.windowMoves.empty());
    keys::kPosAutosizeOnEdit.set(1);
    model.command(cmd::IncreaseByScale);  // 3: 900 x 600
    EXPECT_EQ(host.window, (Rect{200, 100, 1108, 768}));
    model.command(cmd::ZoomOneEighth + 3);  // 1/2
    EXPECT_EQ(client(), (Size{150, 100}));
    model.command(cmd::ZoomOneEighth + 7);  // 4: it may not grow back
    EXPECT_EQ(client(), (Size{150, 100}));
    model.command(cmd::SizeWindowToFit);
    EXPECT_EQ(client(), (Size{1200, 800}));
}

TEST_F(Zoom, BorderExtensionLetsTheClientAloneFillTheWorkArea) {
    keys::kViewFitImage.set(0);
    keys::kPosAllowBorderEx.set(1);
    keys::kPosMode.set(3);
    show(4000, 3000);
    EXPECT_EQ(host.clientRectForWindow(host.window), (Rect{100, 0, 1596, 976}));

    keys::kWindowShowBorders.set(0);  // needs borders
    show(4000, 3000);
    EXPECT_EQ(host.window, (Rect{100, 0, 1600, 1000}));
    keys::kWindowShowBorders.set(1);
    keys::kPosMode.set(2);  // not when centring
    show(4000, 3000);
    EXPECT_EQ(host.window, (Rect{100, 0, 1600, 1000}));
}

TEST_F(Zoom, DesktopModeChoosesWherePositionAndSizeComeFrom) {
    keys::kViewFitImage.set(0);
    keys::kPosMode.set(6);  // lower right
    struct Case {
        uint32_t desktopMode;
        Rect expected;
    };
    const Case cases[] = {
        {0, {100, 0, 1600, 1000}},
        {1, {1700, 0, 3200, 1000}},  // monitor-sized, at the desktop's corner
        {2, {100, 0, 3200, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktopMode);
        keys::kPosDesktopMode.set(c.desktopMode);
        show(4000, 3000);
        EXPECT_EQ(host.window, c.expected);
    }
}

TEST_F(Zoom, CentredPictureAndUserResize) {
    keys::kPosAutosizeOnLoad.set(0);
    host.window = {200, 100, 800, 600};  // client 592 x 432
    show(100, 50);
    EXPECT_EQ(view().pictureOrigin(), (Point{246, 191}));
    keys::kViewCenterImage.set(0);
    EXPECT_EQ(view().pictureOrigin(), (Point{0, 0}));

    show(1000, 800);  // fitted to the window it has
    EXPECT_DOUBLE_EQ(view().zoom(), 432.0 / 800);
    host.window = {200, 100, 1000, 600};  // the user widens it: the height still rules
    model.clientResized();
    EXPECT_DOUBLE_EQ(view().zoom(), 432.0 / 800);
    host.window = {200, 100, 600, 900};  // now the width does
    model.clientResized();
    EXPECT_DOUBLE_EQ(view().zoom(), 392.0 / 1000);
}

}  // namespace

namespace {

// An edit (a quarter turn, an undo) keeps a manual zoom that a newly loaded
// picture would end, and the shown picture is the edited one.
TEST_F(Zoom, AnEditKeepsTheManualZoomALoadEndsIt) {
    show(400, 300);
    model.zoomByPercentage(200);
    ASSERT_TRUE(view().state().manual);
    auto turned = makeDocument(300, 400);
    model.showEditedDocument(turned);
    EXPECT_TRUE(view().state().manual);
    EXPECT_DOUBLE_EQ(view().zoom(), 2.0);
    EXPECT_EQ(view().displayedSize(), (Size{600, 800}));
    const ShownPicture shown = model.shownPicture();
    EXPECT_TRUE(shown.image.sharesPixelsWith(turned->image()));
    model.showDocument(makeDocument(300, 400));
    EXPECT_FALSE(view().state().manual);
}

}  // namespace

namespace {

// The wheel's zoom keeps the picture point under the pointer where the
// picture is larger than the window, and leaves the window alone.
TEST_F(Zoom, WheelZoomKeepsThePointUnderThePointer) {
    keys::kViewFitImage.set(0);
    show(4000, 3000);
    const Rect window = host.windowRect();
    struct Case {
        double startPercent;
        bool in;
        Point pointer;
    } cases[] = {{100, true, {100, 200}},  {100, false, {640, 400}}, {200, false, {0, 0}},
                 {50, true, {640, 300}},   {300, true, {1200, 10}},  {300, false, {200, 100}},
                 {100, true, {client().width - 1, client().height - 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.startPercent << "% in " << c.in << " at " << c.pointer.x << ","
                                          << c.pointer.y);
        model.zoomByPercentage(c.startPercent);
        // From the middle, so that zooming out does not run into an edge.
        model.scrollTo({view().scrollMaximum().x / 2, view().scrollMaximum().y / 2});
        const Point o0 = view().pictureOrigin();
        const double z0 = view().zoom();
        const double beforeX = (c.pointer.x - o0.x) / z0, beforeY = (c.pointer.y - o0.y) / z0;
        model.zoomAtPointer(c.in, c.pointer);
        ASSERT_TRUE(host.messages.empty());
        const double z1 = view().zoom();
        EXPECT_NE(z1, z0);
        EXPECT_EQ(host.windowRect(), window) << "the window stays where it is";
        const Point o1 = view().pictureOrigin();
        EXPECT_NEAR((c.pointer.x - o1.x) / z1, beforeX, 1 / z1);
        EXPECT_NEAR((c.pointer.y - o1.y) / z1, beforeY, 1 / z1);
        EXPECT_TRUE(view().state().manual);
    }
    // Out so far that the picture is smaller than the window: it is centred.
    model.zoomByPercentage(10);
    model.zoomAtPointer(false, {5, 5});
    const Size shown = view().displayedSize();
    EXPECT_EQ(view().pictureOrigin().x, (client().width - shown.width) / 2);
}

TEST_F(Zoom, PlacementForANewPictureIsWhatShowingItGives) {
    // Each state is set up on a 640 x 480 picture, then the next picture's
    // placement is asked for before it is shown, and must change nothing.
    struct State {
        const char* name;
        std::function<void(ClientWindowModel&, FakeHost&)> setUp;
    };
    const State states[] = {
        {"fit, window follows", [](ClientWindowModel&, FakeHost&) {}},
        {"manual 2 locked",
         [](ClientWindowModel& m, FakeHost&) {
             m.command(cmd::ZoomOneEighth + 5);
             m.command(cmd::LockZoom);
         }},
        {"full screen", [](ClientWindowModel& m, FakeHost&) { m.command(cmd::FullScreen); }},
        {"no autosize", [](ClientWindowModel&, FakeHost&) { keys::kPosAutosizeOnLoad.set(0); }},
        {"maximised", [](ClientWindowModel&, FakeHost& h) { h.isMaximized = true; }},
        {"fit both ways, centred on the desktop",
         [](ClientWindowModel&, FakeHost&) {
             keys::kViewFitMode.set(2);
             keys::kPosMode.set(2);
             keys::kPosExpandToDesktop.set(1);
         }},
    };
    const Size pictures[] = {{4000, 3000}, {300, 2000}, {50, 40}, {1492, 932}, {1, 1}};
    for (const State& state : states) {
        for (const Size& p : pictures) {
            SCOPED_TRACE(::testing::Message() << state.name << ", " << p.width << "x" << p.height);
            memoryStore().clear();
            settings::resetCachesForTesting();
            FakeHost h;
            FakeTimer t;
            ClientWindowModel m{h, t};
            m.showDocument(makeDocument(640, 480));
            state.setUp(m, h);
            const FakeHost before = h;

            const ZoomView::Placement placed =
                m.zoom().placementFor(uint32_t(p.width), uint32_t(p.height), 1.0, 1.0);
            EXPECT_EQ(h.window, before.window);
            EXPECT_EQ(h.repaints, before.repaints);
            EXPECT_EQ(h.windowMoves, before.windowMoves);
            EXPECT_EQ(h.scrollBars, before.scrollBars);
            EXPECT_EQ(h.status, before.status);

            m.showDocument(makeDocument(uint32_t(p.width), uint32_t(p.height)));
            m.clientResized();
            EXPECT_EQ(placed.displayed, m.zoom().displayedSize());
            EXPECT_EQ(placed.origin, m.zoom().pictureOrigin());
            EXPECT_EQ(placed.client, h.clientSize());
        }
    }
}

}  // namespace
