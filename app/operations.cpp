#include "app/operations.h"

#include <functional>
#include <memory>
#include <stdexcept>

#include "app/runner.h"
#include "core/animation.h"
#include "core/errors.h"
#include "core/progress.h"
#include "processing/filter_file.h"
#include "processing/palette_file.h"

namespace tabrix::app {

namespace {

// Ctrl-C stops an operation at its next row.
class InterruptProgress : public Progress {
public:
    bool step(uint32_t, uint32_t) override { return interrupted(); }
};

// One operation of either kind, named for messages.
struct Step {
    std::string text;
    std::string filterFile;  // for the message of a filter file that fails
    std::function<bool(ImageDocument&, Progress&)> run;
};

// One step; false with why filled in when it failed.
bool applyOne(ImageDocument& doc, const Step& step, Progress& progress, bool& stopped, std::string& why) {
    try {
        stopped = !step.run(doc, progress);
        return true;
    } catch (const std::invalid_argument& e) {
        why = e.what();
    } catch (PALERROR e) {
        why = messageText(messageForPaletteError(e));
    } catch (const FilterError& e) {
        why = filterErrorText(e, step.filterFile);
    } catch (...) {
        why = messageText(messageForLoadException());
    }
    return false;
}

}  // namespace

bool applyOperationsTo(ImageDocument& document, const std::vector<ImageOperation>& ops, Progress& progress,
                       const Script& script) {
    std::vector<Step> steps;
    auto addOps = [&](bool before) {
        for (const ImageOperation& op : ops)
            if (op.beforeScript == before)
                steps.push_back({op.text, op.filterFile,
                                 [&op](ImageDocument& doc, Progress& p) { return applyOperation(doc, op, &p); }});
    };
    addOps(true);
    // Output format and folder are the batch converter's, not the picture's.
    for (const ScriptOperation& op : script)
        if (op.code != ConvertOperation::Code::FileFormat && op.code != ConvertOperation::Code::OutputDir)
            steps.push_back({"--script " + std::string(ConvertOperation::scriptName(op.code)), std::string(),
                             [&op](ImageDocument& doc, Progress& p) { return applyScriptOperation(doc, op, &p); }});
    addOps(false);
    // The frames of an animation take the same operations, so a writer that
    // keeps them writes what the picture shows.
    std::shared_ptr<AnimationInfo> animation;
    if (document.animation) animation = std::make_shared<AnimationInfo>(*document.animation);
    for (const Step& step : steps) {
        bool stopped = false;
        std::string why;
        // Frames see the resolution the picture had before the step (a
        // script's resize in inches reads it).
        const Resolution resolution = document.resolution();
        if (!applyOne(document, step, progress, stopped, why)) throw std::invalid_argument(step.text + ": " + why);
        if (stopped) return false;
        if (!animation) continue;
        for (AnimationFrame& frame : animation->frames) {
            ImageDocument one;
            one.setImage(frame.image);
            one.alphaMask = frame.alphaMask;
            one.setResolution(resolution.x, resolution.y, resolution.unit);
            if (!applyOne(one, step, progress, stopped, why)) throw std::invalid_argument(step.text + ": " + why);
            if (stopped) return false;
            frame.image = one.image();
            frame.alphaMask = one.alphaMask;
        }
    }
    if (animation) document.animation = animation;
    return true;
}

int applyOperations(const std::string& file, ImageDocument& document, const Script& script,
                    const std::vector<ImageOperation>& ops) {
    if (ops.empty() && script.empty()) return kExitOk;
    InterruptProgress progress;
    try {
        if (!applyOperationsTo(document, ops, progress, script)) return interruptedStatus();
    } catch (const std::invalid_argument& e) {
        printError(file, e.what());
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace tabrix::app
