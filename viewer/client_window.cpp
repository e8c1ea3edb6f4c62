/*
 * Keeps the shown document, its picture, zoom and animation behind one document lock. Loading or
 * editing stops the player, copies the document's image and mask into the shown picture and tells
 * the zoom view the new size. It then starts any animation the document has. Commands and zoom
 * calls change the zoom under the lock and collect a message id. report shows that message only
 * after the lock is released. The timer's handler is set in the constructor and cleared first in
 * the destructor.
 */
#include "viewer/client_window.h"

namespace tabrix::view {

namespace {
// Indexed by id minus cmd::ZoomOneEighth, so the nine entries match ids 1106 through 1114.
constexpr double kFixedZooms[] = {1.0 / 8, 1.0 / 4, 1.0 / 3, 1.0 / 2, 1, 2, 3, 4, 8};
}

ClientWindowModel::ClientWindowModel(WindowHost& host, OneShotTimer& animationTimer)
    : host_(host), timer_(animationTimer), zoom_(host), player_(lock_, animationTimer, host, zoom_, shown_) {
    timer_.setHandler([this] { player_.tick(); });
}

ClientWindowModel::~ClientWindowModel() {
    // Waits for a tick in progress, so none runs on a dead model.
    timer_.setHandler(nullptr);
    // Taking the lock before stopping the timer waits out any caller still holding the document
    // lock.
    std::lock_guard lock(lock_);
    timer_.stop();
}

void ClientWindowModel::report(uint32_t messageId) {
    // Zero means the zoom call had nothing to report.
    if (messageId != 0) host_.showMessageBox(messageId);
}

void ClientWindowModel::showDocument(std::shared_ptr<const ImageDocument> document) {
    std::lock_guard lock(lock_);
    // Stopped before the document changes so no tick can show an old frame over the new picture.
    player_.stopLocked();
    document_ = std::move(document);
    if (!document_) {
        // Closing clears image and mask together.
        shown_ = ShownPicture();
        zoom_.imageClosed();
        return;
    }
    const Image& image = document_->image();
    shown_.image = image;
    shown_.alphaMask = document_->alphaMask;
    zoom_.imageChanged(image.width(), image.height(), image.xScale, image.yScale);
    // Frame 0 is the document's own image already shown above; the first tick shows frame 1.
    if (document_->animation) player_.startLocked(document_->animation);
}

void ClientWindowModel::showEditedDocument(std::shared_ptr<const ImageDocument> document) {
    // A null edit is handled as a close.
    if (!document) return showDocument(nullptr);
    std::lock_guard lock(lock_);
    player_.stopLocked();
    document_ = std::move(document);
    const Image& image = document_->image();
    shown_.image = image;
    shown_.alphaMask = document_->alphaMask;
    zoom_.imageEdited(image.width(), image.height(), image.xScale, image.yScale);
    if (document_->animation) player_.startLocked(document_->animation);
}

CommandResult ClientWindowModel::command(uint32_t id, Point focus) {
    uint32_t message = 0;
    {
        std::lock_guard lock(lock_);
        switch (id) {
            case cmd::DecreaseByScale: message = zoom_.decreaseByScale(focus); break;
            case cmd::IncreaseByScale: message = zoom_.increaseByScale(focus); break;
            case cmd::DecreaseByTenPercent: message = zoom_.decreaseByTenPercent(focus); break;
            case cmd::IncreaseByTenPercent: message = zoom_.increaseByTenPercent(focus); break;
            case cmd::ToggleAutomaticZoom: zoom_.toggleAutomaticZoom(); break;
            case cmd::ExitManualZoom: zoom_.exitManualZoom(); break;
            // Returns without a message; the lock is released as the block is left.
            case cmd::ZoomByPercentage: return CommandResult::NeedsPercentage;
            case cmd::LockZoom: zoom_.toggleZoomLock(); break;
            case cmd::FullScreen: zoom_.toggleFullScreen(); break;
            case cmd::SizeWindowToFit: zoom_.sizeWindowToFit(); break;
            default:
                // Id 1110, for example, gives index 4, a zoom of 1.
                if (id < cmd::ZoomOneEighth || id > cmd::ZoomEight) return CommandResult::Unknown;
                // Fixed zooms ignore the given focus and pass the null point.
                message = zoom_.setZoom(kFixedZooms[id - cmd::ZoomOneEighth], ZoomView::kNullPoint);
                break;
        }
    }
    report(message);
    return CommandResult::Done;
}

void ClientWindowModel::zoomByPercentage(double percent) {
    uint32_t message;
    {
        std::lock_guard lock(lock_);
        message = zoom_.zoomByPercentage(percent);
    }
    report(message);
}

void ClientWindowModel::zoomAtPointer(bool in, Point pointer) {
    uint32_t message;
    {
        std::lock_guard lock(lock_);
        const double z = zoom_.zoom();
        // The step is computed from the zoom read under the same lock, so nothing changes it
        // between the read and the use.
        message = zoom_.zoomAtPointer(in ? ZoomView::stepUp(z) : ZoomView::stepDown(z), pointer);
    }
    report(message);
}

void ClientWindowModel::clientResized() {
    std::lock_guard lock(lock_);
    zoom_.clientResized();
}

void ClientWindowModel::scrollTo(Point offset) {
    std::lock_guard lock(lock_);
    zoom_.scrollTo(offset);
}

bool ClientWindowModel::animating() const {
    std::lock_guard lock(lock_);
    return player_.playingLocked();
}

bool ClientWindowModel::animationPaused() const {
    std::lock_guard lock(lock_);
    return player_.pausedLocked();
}

uint32_t ClientWindowModel::animationCounter() const {
    std::lock_guard lock(lock_);
    return player_.counterLocked();
}

uint32_t ClientWindowModel::animationLoopsLeft() const {
    std::lock_guard lock(lock_);
    return player_.loopsLeftLocked();
}

Image ClientWindowModel::shownImage() const {
    std::lock_guard lock(lock_);
    return shown_.image;
}

ShownPicture ClientWindowModel::shownPicture() const {
    std::lock_guard lock(lock_);
    return shown_;
}

Image ClientWindowModel::shownAlphaMask() const {
    std::lock_guard lock(lock_);
    return shown_.alphaMask;
}

}  // namespace tabrix::view
