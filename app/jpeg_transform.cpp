// tabrix --jpeg-transform: lossless turns and mirrors of JPEG files, in place
// or into another file.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "app/commands.h"
#include "app/runner.h"
#include "codecs/jpeg/jpeg.h"
#include "core/strings.h"
#include "formats/jpeg/transform.h"
#include "platform/files.h"

namespace tabrix::app {

namespace {

// The progress line, and Ctrl-C as the request to stop.
class TransformProgress : public Progress {
public:
    explicit TransformProgress(ProgressLine& line) : line_(line) {}
    bool step(uint32_t done, uint32_t total) override {
        if (total) line_.show(int(uint64_t(done) * 100 / total));
        return interrupted();
    }

private:
    ProgressLine& line_;
};

// The message id of a failed transformation.
uint32_t failureId() {
    try {
        throw;
    } catch (JFIFERROR e) {
        return kJfifMessageBase + static_cast<uint32_t>(e);
    } catch (const std::bad_alloc&) {
        return msg::InsufficientMemory;
    } catch (...) {
        return msg::UnknownError;
    }
}

std::vector<uint8_t> readSource(const std::string& file) {
    if (file == "-") return *standardInput();
    return readInputWhole(file, memoryInputLimit());
}

// One file; returns its exit status.
int transformOne(const FormatRegistry& registry, JpegTransform code, const std::string& file,
                 const std::string& output, const JpegTransformOptions& options) {
    const bool inPlace = output.empty();
    std::string path = file;
    if (inPlace) {
        struct stat st;
        if (::stat(file.c_str(), &st) != 0) {
            printMessage(file, msg::FileIOError, errno);
            return kExitFailed;
        }
        if (!S_ISREG(st.st_mode)) {
            printError(file, std::string(loadString(msg::JpegTransformNotRegular)));
            return kExitFailed;
        }
        // A link stays a link: the file it names is replaced, beside itself.
        if (char* real = ::realpath(file.c_str(), nullptr)) {
            path = real;
            std::free(real);
        }
        // A file marked read-only for everyone stays so, even for a user
        // the system would let write it.
        if (::access(path.c_str(), W_OK) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            printError(file, messageWith(msg::CannotWriteFile, {file}));
            return kExitFailed;
        }
    }

    std::vector<uint8_t> source;
    resetInputError();
    try {
        source = readSource(inPlace ? path : file);
    } catch (...) {
        if (interrupted()) return interruptedStatus();
        printMessage(file, msg::FileIOError, lastInputError());
        return kExitFailed;
    }

    MemoryOutFile result;
    // A turned file is about as large as its source.
    result.reserve(source.size() + source.size() / 16 + 4096);
    JpegTransformResult done;
    {
        ProgressLine line(file);
        TransformProgress progress(line);
        try {
            done = transformJPEG(source, code, result, progress, options);
        } catch (OUTFILEERROR e) {
            if (e == OUTFILEERROR::Cancelled || interrupted()) return interruptedStatus();
            printMessage(file, msg::FileIOError);
            return kExitFailed;
        } catch (...) {
            printMessage(file, failureId());
            return kExitFailed;
        }
    }
    if (done.refused) {
        printError(file, messageWith(msg::JpegTransformNotPerfect,
                                     {std::to_string(done.droppedColumns), std::to_string(done.droppedRows)}));
        return kExitFailed;
    }
    const std::vector<uint8_t>& bytes = done.nothingToDo() ? source : result.data();
    if (done.nothingToDo()) {
        printError(file, std::string(loadString(msg::JpegTransformNothingToDo)));
        // In place the file is not touched at all; elsewhere it is copied.
        if (inPlace) return kExitOk;
    } else if (done.droppedColumns || done.droppedRows) {
        printError(file, "warning: " + messageWith(msg::JpegTransformTrimmed, {std::to_string(done.droppedColumns),
                                                                               std::to_string(done.droppedRows)}));
    }

    if (!inPlace) {
        const OutputResult written = writeOutput(registry, output, [&](int handle) {
            OutFile out(handle);
            out.write(bytes.data(), bytes.size());
            out.close();
        });
        return finishOutput(output, written, kExitOk);
    }
    const ReplaceResult replaced = replaceFile(path, [&](OutStream& out) { out.write(bytes.data(), bytes.size()); });
    switch (replaced.kind) {
        case ReplaceResult::Replaced: return kExitOk;
        case ReplaceResult::Interrupted: return interruptedStatus();
        case ReplaceResult::CannotCreate:
            printError(file, messageWith(msg::CannotCreateTempFile, {replaced.temporary}) +
                                 (replaced.error ? std::string(": ") + std::strerror(replaced.error) : ""));
            return kExitFailed;
        case ReplaceResult::CannotReplace:
            printError(file, messageWith(msg::CannotWriteFile, {file}) +
                                 (replaced.error ? std::string(": ") + std::strerror(replaced.error) : ""));
            return kExitFailed;
        case ReplaceResult::Failed:
        default: printMessage(file, msg::FileIOError, replaced.error); return kExitFailed;
    }
}

}  // namespace

int commandJpegTransform(const FormatRegistry& registry, JpegTransform code, const std::vector<std::string>& files,
                         const std::string& output, bool perfect) {
    JpegTransformOptions options = JpegTransformOptions::fromSettings();
    options.perfect = perfect;
    // The coefficients of source and result are held whole, as a loaded picture is.
    options.memoryLimit = memoryInputLimit();
    int status = kExitOk;
    for (const std::string& file : files) {
        if (interrupted()) return interruptedStatus();
        const int one = transformOne(registry, code, file, output, options);
        if (interrupted()) return interruptedStatus();
        status = worse(status, one);
    }
    return status;
}

}  // namespace tabrix::app
