// tabrix --decode: one picture (page, frame) as PAM.
#include <cstdio>

#include "app/commands.h"
#include "app/operations.h"
#include "app/pam.h"
#include "app/runner.h"
#include "core/animation.h"
#include "core/pipeline.h"
#include "platform/files.h"

namespace tabrix::app {

int commandDecode(const FormatRegistry& registry, const std::string& file, const std::string& output,
                  uint32_t page, uint32_t frame, const OutputRules& rules, uint32_t thumbnail,
                  const std::vector<ImageOperation>& ops, const Script& script) {
    Loaded loaded = loadFile(registry, file, page, thumbnail);
    if (interrupted()) return interruptedStatus();
    int status = reportLoad(file, loaded);
    if (loaded.result == kSlideshowCode) {
        printError(file, "a slideshow file has no picture to decode");
        return kExitFailed;
    }
    if (status == kExitFailed) return status;
    if (page > loaded.document->pageCount) {
        printError(file, "there is no page " + std::to_string(page));
        return kExitFailed;
    }
    const ImageDocument& d = *loaded.document;
    Image image = d.image();
    Image alpha = d.alphaMask;
    if (frame) {
        if (d.animation && frame <= d.animation->frames.size()) {
            image = d.animation->frames[frame - 1].image;
            alpha = d.animation->frames[frame - 1].alphaMask;
        } else if (frame != 1) {
            printError(file, "there is no frame " + std::to_string(frame));
            return kExitFailed;
        }
    }
    if (!image.hasPixels()) {
        printError(file, "no picture was decoded");
        return kExitFailed;
    }
    if (!ops.empty() || !script.empty()) {
        ImageDocument picture = d;
        picture.setImage(image);
        picture.alphaMask = alpha;
        picture.animation.reset();  // one picture is written
        if (int failed = applyOperations(file, picture, script, ops)) return failed;
        image = picture.image();
        alpha = picture.alphaMask;
    }
    if (status == kExitPartial && !mayWritePartial(file, output, rules)) return kExitFailed;
    if (output != "-")
        if (auto warning = pamNameWarning(registry, output)) printError(output, "warning: " + *warning);
    OutputResult result = writeOutput(registry, output, [&](int handle) {
        // Large writes for a photo of tens of megabytes; for a small picture
        // the pages of a large buffer cost more to fault in than the calls,
        // and a buffer of the input's size takes over the pages it has freed.
        const uint64_t bytes = uint64_t(image.width()) * image.height() * (alpha.hasPixels() ? 4 : 3);
        OutFile out(handle, bytes < (uint64_t(8) << 20) ? OutFile::kDefaultBufferSize : 1u << 18);
        writePam(out, image, alpha);
        out.close();
    });
    return finishOutput(output, result, status);
}

}  // namespace tabrix::app
