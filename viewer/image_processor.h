// The operation engine: one worker per image operation, working on a copy of
// the viewed document and handing the result back to its owner through
// posted events.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/image.h"
#include "core/progress.h"
#include "platform/thread.h"
#include "processing/colour_depth.h"
#include "processing/convolution.h"
#include "processing/geometry.h"

namespace tabrix {

// The operation codes the viewer passes to the worker.
enum class ProcessorOp : uint32_t {
    RotateClockwise = 0,
    RotateCounterClockwise = 1,
    Rotate180 = 2,
    RotateAngle = 3,  // param1: degrees x 65536, signed (clockwise positive)
    Flip = 4,         // top to bottom
    Mirror = 5,       // left to right
    Resize = 6,       // param1 width, param2 height
    SetResolution = 7,
    BlackWhite = 8,  // table, then threshold
    Grey = 9,
    Reduce16 = 10,
    Reduce256 = 11,  // param2: colour count
    TrueColour = 12,
    Negative = 13,
    ColourBalance = 14,
    BrightnessContrast = 15,
    PaletteEdit = 16,
    ApplyPalette = 17,
    Reserved = 18,
    Paste = 19,
    Solarize = 20,
    Gamma = 21,
    Filter = 22,  // param2: the filter number; 22 is the mosaic
    Cut = 23,
    Crop = 24,
    ScreenCapture = 25,
    PasteAsNew = 26,
    Copy = 27,
    Wallpaper = 28,  // param1: 1 centred, 2 tiled, 3 scaled
    JpegTransform = 29,  // param1: the transformation code (1, 2, 5, 6, 7)
};

// Events posted to the owner, in this order for one operation:
// Started (from Start); then, when the operation completed and was not
// cancelled, Result (with the document) and Done (with the code; left out
// after a lookup table on a true-colour picture, whose preview the window
// already shows); after a cancelled lookup table on a true-colour picture,
// Result with the unchanged document and Done, so the window drops its live
// preview; then Ended (value: 0, or the message id of the failure), NewPicture
// after codes 25 and 26, and ProgressEnded last.
namespace wm {
constexpr uint32_t ProcessorDone = 1491;        // value: the operation code
constexpr uint32_t ProcessorProgressEnded = 1492;
constexpr uint32_t ProcessorEnded = 1493;       // value: message id of a failure, else 0
constexpr uint32_t ProcessorNewPicture = 1494;  // reset the view
constexpr uint32_t ProcessorResult = 1495;      // document: the picture to show
constexpr uint32_t ProcessorStarted = 1498;
}  // namespace wm

struct ProcessorEvent {
    uint32_t id = 0;
    uint32_t value = 0;
    std::shared_ptr<const ImageDocument> document;  // ProcessorResult only
};

// What the viewer keeps for the worker: where events go, the two flags both
// sides touch, and the undo state, which the worker writes only before it
// posts ProcessorEnded (the window reads it after that event).
class ProcessorOwner {
public:
    virtual ~ProcessorOwner() = default;
    // Called on the worker's thread; the owner hands the events to its own
    // thread in the order they come.
    virtual void post(ProcessorEvent event) = 0;

    std::atomic<bool> finished{true};
    std::atomic<bool> cancelRequested{false};

    std::shared_ptr<const ImageDocument> undoDocument;
    std::optional<ProcessorOp> lastUndoableOp;
};

// The display the picture is shown on, for code 26's colour reduction.
struct DisplayColours {
    uint32_t count = 0;          // colours the display shows; 0 for true colour
    bool fixedPalette = false;   // the system's palette cannot be changed
};

// What the viewer hands over besides the two numbers: the blocks that
// param1 and param2 point to.
struct ProcessorParams {
    uint32_t param1 = 0, param2 = 0;
    std::shared_ptr<const std::array<uint32_t, 256>> table;  // 8, 13, 14, 15, 20, 21
    std::shared_ptr<const ConvolutionKernel> kernel;         // 22: a user's filter; none: the built-in one
    Resolution resolution;                                   // 7
    SelectionRect rect;                                      // 23, 24, 27
    Palette palette;                                         // 16, 17
    ReduceOptions reduce;                                    // 10, 11, 17
    std::shared_ptr<const ImageDocument> pasted;             // 19, 26
    std::string fileName;                                    // 29: the document's JPEG file
    DisplayColours display;                                  // 26
};

// A lookup table for code 13: entry i is (255 - i) in every channel.
std::array<uint32_t, 256> negativeTable();

// The viewer's menu commands that run an operation, in menu order within
// each group; the JPEG and filter commands carry their number.
enum class MenuCommand : uint32_t {
    MirrorLeftRight,         // "Horizontally mirror the image from left to right"
    FlipTopBottom,           // "Vertically flip the image from top to bottom"
    RotateClockwise,         // "Rotate the image clockwise (to the right)"
    RotateCounterClockwise,  // "Rotate the image counter-clockwise (to the left)"
    RotateUpsideDown,        // "Rotate the image upside-down"
    RotateByAngle,           // the angle dialog
    ReverseColours,          // "Reverse the colors of the image"
    JpegCommand,             // the five JPEG commands, number 0 to 4
    FilterCommand,           // the 23 filter commands, number 0 to 22
};
struct MenuOperation {
    ProcessorOp op;
    uint32_t number;  // JPEG transformation code or filter number (param1 or param2), else 0
};
// None for a number out of range.
std::optional<MenuOperation> operationForMenu(MenuCommand command, uint32_t number = 0);

class ImageProcessor {
public:
    class Processor : public ThreadFn {
    public:
        Processor(ProcessorOwner& owner, const ImageDocument& document, ProcessorOp op, ProcessorParams params);
        ~Processor() override { join(); }

        // The message id of a failure (0: none), and the failure's own words
        // when it came with some (an argument the operation refused).
        uint32_t result() const { return result_; }
        const std::string& detail() const { return detail_; }

    protected:
        void run() override;

    private:
        // False when a stop was asked for.
        bool execute(ImageDocument& doc, Progress& progress);

        ProcessorOwner& owner_;
        ImageDocument document_;
        ProcessorOp op_;
        ProcessorParams params_;
        uint32_t result_ = 0;
        std::string detail_;
    };

    // Clears the owner's flags, posts ProcessorStarted and starts the worker
    // on a thread of its own with a copy of document. The owner keeps the
    // worker until it has ended (its destructor waits for the thread).
    static std::unique_ptr<Processor> Start(ProcessorOwner& owner, const ImageDocument& document, ProcessorOp op,
                                            ProcessorParams params);
};

}  // namespace tabrix
