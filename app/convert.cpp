// tabrix --convert: load a file and save it through a format's writer.
#include <cstdio>

#include "app/commands.h"
#include "app/runner.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/strings.h"
#include "platform/loader.h"

namespace tabrix::app {

int commandConvert(const FormatRegistry& registry, FormatCode code, const std::string& file,
                   const std::string& output, uint32_t page) {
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
    if (output != "-")
        if (auto warning = checkFileName(registry, output, code))
            printError(output, "warning: " + warning->first + warning->second);

    uint32_t saveResult = 0, saveWarning = 0;
    bool cancelled = false;
    const SaveOptions options = SaveOptions::fromSettings();
    std::string error = writeOutput(registry, output, [&](int handle) {
        MessageQueue queue;
        FileSaver::Saver saver(registry, loaded.document, code, handle, &queue, options);
        ProgressLine line(output);
        serve(saver, queue, line, wm::SaveResult);
        saveResult = saver.result();
        saveWarning = saver.warning();
        cancelled = saver.cancelled();
        if (saveResult || cancelled) throw OUTFILEERROR::WriteFailed;  // keeps the old target
    });
    if (interrupted() || cancelled) return interruptedStatus();
    if (saveResult) {
        printError(output, outputFailure(saveResult));
        return kExitFailed;
    }
    if (!error.empty()) {
        printError(output, error);
        return kExitFailed;
    }
    if (saveWarning) printError(output, "warning: " + std::string(loadString(saveWarning)));
    return status;
}

}  // namespace tabrix::app
