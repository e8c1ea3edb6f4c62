#include "app/operations.h"

#include <memory>
#include <stdexcept>

#include "app/runner.h"
#include "core/animation.h"
#include "core/errors.h"
#include "core/progress.h"
#include "processing/palette_file.h"

namespace tabrix::app {

namespace {

// Ctrl-C stops an operation at its next row.
class InterruptProgress : public Progress {
public:
    bool step(uint32_t, uint32_t) override { return interrupted(); }
};

// One operation; false with why filled in when it failed.
bool applyOne(ImageDocument& doc, const ImageOperation& op, Progress& progress, bool& stopped, std::string& why) {
    try {
        stopped = !applyOperation(doc, op, &progress);
        return true;
    } catch (const std::invalid_argument& e) {
        why = e.what();
    } catch (PALERROR e) {
        why = messageText(messageForPaletteError(e));
    } catch (...) {
        why = messageText(messageForLoadException());
    }
    return false;
}

}  // namespace

bool applyOperationsTo(ImageDocument& document, const std::vector<ImageOperation>& ops, Progress& progress) {
    // The frames of an animation take the same operations, so a writer that
    // keeps them writes what the picture shows.
    std::shared_ptr<AnimationInfo> animation;
    if (document.animation) animation = std::make_shared<AnimationInfo>(*document.animation);
    for (const ImageOperation& op : ops) {
        bool stopped = false;
        std::string why;
        if (!applyOne(document, op, progress, stopped, why)) throw std::invalid_argument(op.text + ": " + why);
        if (stopped) return false;
        if (!animation) continue;
        for (AnimationFrame& frame : animation->frames) {
            ImageDocument one;
            one.setImage(frame.image);
            one.alphaMask = frame.alphaMask;
            if (!applyOne(one, op, progress, stopped, why)) throw std::invalid_argument(op.text + ": " + why);
            if (stopped) return false;
            frame.image = one.image();
            frame.alphaMask = one.alphaMask;
        }
    }
    if (animation) document.animation = animation;
    return true;
}

int applyOperations(const std::string& file, ImageDocument& document, const std::vector<ImageOperation>& ops) {
    if (ops.empty()) return kExitOk;
    InterruptProgress progress;
    try {
        if (!applyOperationsTo(document, ops, progress)) return interruptedStatus();
    } catch (const std::invalid_argument& e) {
        printError(file, e.what());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace tabrix::app
