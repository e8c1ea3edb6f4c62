// tabrix --convert: load a file and save it through a format's writer.
#include <cstdio>

#include "app/commands.h"
#include "app/operations.h"
#include "app/runner.h"
#include "core/animation.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/strings.h"
#include "platform/loader.h"

namespace tabrix::app {

namespace {

// The one frame --frame names, as a still picture with its own mask.
bool selectFrame(ImageDocument& document, uint32_t frame) {
    if (!document.animation || frame > document.animation->frames.size()) return frame == 1;
    const AnimationFrame& f = document.animation->frames[frame - 1];
    document.setImage(f.image);
    document.alphaMask = f.alphaMask;
    document.animation.reset();
    return true;
}

}  // namespace

int commandConvert(const FormatRegistry& registry, FormatCode code, const std::string& file,
                   const std::string& output, uint32_t page, uint32_t frame, const OutputRules& rules,
                   const std::vector<ImageOperation>& ops, const Script& script) {
    const WriterEntry* writer = registry.writer(code);
    if (!writer || !writer->create) {
        printError(output, "writing \"" + code.str() + "\" files is not available yet");
        return kExitFailed;
    }
    Loaded loaded = loadFile(registry, file, page);
    if (interrupted()) return interruptedStatus();
    int status = reportLoad(file, loaded);
    if (loaded.result == kSlideshowCode) {
        printError(file, "a slideshow file has no picture to convert");
        return kExitFailed;
    }
    if (status == kExitFailed) return status;
    if (page > loaded.document->pageCount) {
        printError(file, "there is no page " + std::to_string(page));
        return kExitFailed;
    }
    if (frame) {
        // The loaded document may be shared with nothing else, but the frame
        // replaces its picture: work on a copy to keep that local.
        auto single = std::make_shared<ImageDocument>(*loaded.document);
        if (!selectFrame(*single, frame)) {
            printError(file, "there is no frame " + std::to_string(frame));
            return kExitFailed;
        }
        loaded.document = std::move(single);
    }
    if (!ops.empty() || !script.empty()) {
        // The loaded document is this command's own, but a copy keeps that local too.
        auto changed = std::make_shared<ImageDocument>(*loaded.document);
        if (int failed = applyOperations(file, *changed, script, ops)) return failed;
        loaded.document = std::move(changed);
    }
    if (status == kExitPartial && !mayWritePartial(file, output, rules)) return kExitFailed;
    if (output != "-")
        if (auto warning = fileNameWarning(registry, output, code)) printError(output, "warning: " + *warning);

    uint32_t saveResult = 0, saveWarning = 0;
    bool cancelled = false;
    const SaveOptions options = SaveOptions::fromSettings();
    OutputResult result = writeOutput(registry, output, [&](int handle) {
        MessageQueue queue;
        FileSaver::Saver saver(registry, loaded.document, code, handle, &queue, options);
        ProgressLine line(outputLabel(output));
        serve(saver, queue, line, wm::SaveResult);
        saveResult = saver.result();
        saveWarning = saver.warning();
        cancelled = saver.cancelled();
        if (saveResult || cancelled) throw OUTFILEERROR::WriteFailed;  // keeps the old target
    });
    if (!result.written && (interrupted() || cancelled)) return interruptedStatus();
    if (saveResult) {
        printError(outputLabel(output), outputFailure(saveResult));
        return kExitFailed;
    }
    if (result.written && saveWarning)
        printError(outputLabel(output), "warning: " + std::string(loadString(saveWarning)));
    return finishOutput(output, result, status);
}

}  // namespace tabrix::app
