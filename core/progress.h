// Progress and cancellation receivers that readers and writers report to.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/streams.h"

namespace tabrix {

class ImageDocument;
class MessageSink;

// Window messages posted by the load and save workers.
namespace wm {
constexpr uint32_t SaveResult = 1477;      // wParam: message id (0 = success), lParam: file size
constexpr uint32_t LoadStage = 1486;       // wParam: stage value
constexpr uint32_t LoadPercent = 1487;     // wParam: percentage, steps of 5
constexpr uint32_t LoadFinished = 1488;    // wParam: message id of the load (0 = success)
constexpr uint32_t ReaderQuestion = 1490;  // sent; wParam, lParam: the two values of ask()
}  // namespace wm

// Rows that changed since the last report, counted in memory rows.
struct RowRange {
    uint32_t first = 0;
    uint32_t count = 0;
};

class Progress {
public:
    virtual ~Progress() = default;
    // True asks the reader or writer to stop.
    virtual bool step(uint32_t done, uint32_t total) {
        (void)done;
        (void)total;
        return false;
    }
    // Something the saved file will lack although the save succeeds.
    virtual void warning(uint32_t messageId) { (void)messageId; }
    // The text of the phase that the following steps count (an operation
    // that runs in phases, such as quantizing and then dithering).
    virtual void status(uint32_t messageId) { (void)messageId; }
};

class ReadProgress : public Progress {
public:
    virtual void stage(uint32_t value) { (void)value; }
    virtual void rowsReady(const RowRange& rows, uint32_t rowsDone) {
        (void)rows;
        (void)rowsDone;
    }
    virtual void imageReady() {}
    virtual bool query(uint32_t* value) {
        *value = 0;
        return false;
    }
    virtual void finished() {}
    virtual bool ask(uint32_t a, uint32_t b) {
        (void)a;
        (void)b;
        return false;
    }

    // What readers call after each row or band: report, then stop with
    // INFILEERROR 0 when asked to.
    void rowDone(const RowRange& rows, uint32_t rowsDone, uint32_t height) {
        rowsReady(rows, rowsDone);
        if (step(rowsDone, height)) throw INFILEERROR::Cancelled;
    }
};

// Common part of the receivers that serve a window: remembers which rows are
// new since the last repaint and hands questions to the window.
class ReadProgressHandler : public ReadProgress {
public:
    explicit ReadProgressHandler(MessageSink* sink) : sink_(sink) {}
    void rowsReady(const RowRange& rows, uint32_t rowsDone) override;
    bool ask(uint32_t a, uint32_t b) override;
    // Rows decoded since the last call (count 0 when none).
    RowRange takeDirtyRows();

protected:
    MessageSink* sink_;

private:
    uint32_t dirtyLow_ = UINT32_MAX, dirtyHigh_ = 0;
};

// The loader's receiver: turns row counts into percentages for the window and
// asks the worker's own stop flag whether to go on.
class LoadProgress : public ReadProgressHandler {
public:
    LoadProgress(MessageSink* sink, ImageDocument& document, const std::atomic<bool>* stop)
        : ReadProgressHandler(sink), document_(document), stop_(stop) {}

    bool step(uint32_t done, uint32_t total) override;
    void stage(uint32_t value) override;
    void imageReady() override;

    uint32_t passes() const { return passes_; }
    uint32_t pass() const { return pass_; }
    void setPass(uint32_t pass) { pass_ = pass; }
    // Readers that know they make several passes say so before imageReady.
    void setPassCount(uint32_t count) { passCount_ = count; }
    int lastPercent() const { return lastPercent_; }

private:
    bool forward(uint32_t done, uint32_t total);

    ImageDocument& document_;
    const std::atomic<bool>* stop_;
    uint32_t passCount_ = 0;
    uint32_t passes_ = 1;
    uint32_t pass_ = 0;
    int lastPercent_ = -1;
    int64_t lastStage_ = -1;
};

// Batch conversion: only asks whether the conversion was cancelled.
class ConvertProgress : public ReadProgress {
public:
    explicit ConvertProgress(const std::atomic<bool>* cancelled) : cancelled_(cancelled) {}
    bool step(uint32_t, uint32_t) override { return cancelled_ && cancelled_->load(); }

private:
    const std::atomic<bool>* cancelled_;
};

// Stops a read as soon as the image is allocated, so only the header
// information is read.
class EXIFReadProgress : public ReadProgress {
public:
    void imageReady() override { ready_ = true; }
    bool step(uint32_t, uint32_t) override { return ready_; }
    bool imageWasReady() const { return ready_; }

private:
    bool ready_ = false;
};

}  // namespace tabrix
