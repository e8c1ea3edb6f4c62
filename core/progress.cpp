/*
 * Implements the window-side progress receivers. rowsReady widens one pending interval of decoded
 * rows, and takeDirtyRows hands that interval out and resets it. Questions go to the window as a
 * sent message. LoadProgress posts stage and percentage messages only when they change. imageReady
 * fixes the pass count, and step then uses it to fold per-pass row counts into one overall count
 * before forward checks the stop flag.
 */
#include "core/progress.h"

#include <algorithm>

#include "core/image.h"
#include "core/message_sink.h"

namespace tabrix {

void ReadProgressHandler::rowsReady(const RowRange& rows, uint32_t) {
    if (!rows.count) return;
    dirtyLow_ = std::min(dirtyLow_, rows.first);
    // The interval is half-open and only grows: reports of rows 0..9 and 40..44 leave 0..45, so
    // rows 10 to 39 are included too.
    dirtyHigh_ = std::max(dirtyHigh_, rows.first + rows.count);
}

RowRange ReadProgressHandler::takeDirtyRows() {
    if (dirtyLow_ >= dirtyHigh_) return {};
    RowRange r{dirtyLow_, dirtyHigh_ - dirtyLow_};
    // Back to the empty interval, so the next min and max start fresh.
    dirtyLow_ = UINT32_MAX;
    dirtyHigh_ = 0;
    return r;
}

bool ReadProgressHandler::ask(uint32_t a, uint32_t b) {
    if (!sink_) return false;
    return sink_->send(Message{wm::ReaderQuestion, a, b}) != 0;
}

void LoadProgress::stage(uint32_t value) {
    if (int64_t(value) == lastStage_) return;
    lastStage_ = value;
    if (sink_) sink_->post(Message{wm::LoadStage, value, 0});
}

void LoadProgress::imageReady() {
    // With no pass count set there is one pass. Images over 8 bits per pixel count two passes, and
    // others take the reader's count. Any scale other than 1 adds one more pass.
    uint32_t passes = passCount_ == 0 ? 1 : (document_.image().bitsPerPixel() > 8 ? 2 : passCount_);
    if (document_.image().xScale != 1.0 || document_.image().yScale != 1.0) ++passes;
    passes_ = passes;
}

bool LoadProgress::step(uint32_t done, uint32_t total) {
    // The pair (>= 0xFFFFFFFE, all ones) is a signal for the next receiver.
    if (done >= 0xFFFFFFFEu && total == 0xFFFFFFFFu) return forward(done, total);
    if (total == 0) {
        done = 0;
        total = 1;
    }
    if (done % 16 == 0 || done == total) {
        // The percentage is rounded down to a multiple of 5: done 7 of 16 gives 140 / 16 = 8,
        // times 5 = 40.
        int percent = int((uint64_t(done) * 20 / total) * 5);
        if (percent != lastPercent_) {
            lastPercent_ = percent;
            if (sink_) sink_->post(Message{wm::LoadPercent, uint64_t(percent), 0});
        }
    }
    if (passes_ > 1) {
        done = uint32_t(std::min<uint64_t>(uint64_t(done) + uint64_t(pass_) * total, UINT32_MAX));
        total = uint32_t(std::min<uint64_t>(uint64_t(total) * passes_, UINT32_MAX));
    }
    return forward(done, total);
}

bool LoadProgress::forward(uint32_t, uint32_t) { return stop_ && stop_->load(); }

}  // namespace tabrix
