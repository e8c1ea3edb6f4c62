#include "platform/loader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/errors.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/strings.h"
#include "platform/files.h"

namespace tabrix {

void FileLoader::Loader::run() {
    LoadProgress progress(sink_, *document_, &stopFlag());
    document_->pageNumber = options_.pageNumber ? options_.pageNumber : 1;
    document_->thumbnailSize = options_.iconSize;
    // Colour reduction for small displays would be one more pass.
    progress.setPassCount(options_.reduceForDisplay ? 1 : 0);
    uint32_t id;
    resetInputError();
    // A FIFO waiting for its writer ends with the worker's stop too.
    InputStopScope stopWaits(stopFlag());
    try {
        ShortFileLowLevelControl growing(&stopFlag());
        std::unique_ptr<InStream> stream;
        if (options_.mayGrow && !options_.memory)
            stream = std::make_unique<InFile>(fileName_, InStream::kDefaultBufferSize, &growing);
        else if (options_.memory)
            stream = std::make_unique<MemoryInStream>(options_.memory->data(), options_.memory->size(),
                                                      InStream::kDefaultBufferSize, fileName_);
        else
            stream = std::make_unique<InFile>(fileName_, InStream::kDefaultBufferSize);
        progress.stage(1);
        id = loadDocument(registry_, *stream, *document_, progress, options_.load);
    } catch (...) {
        id = registry_.messageForLoadException();
        if (id) document_->errorMessageId = id;
    }
    result_ = id;
    // Only a failure of the file itself has a system reason; an error of the
    // data after an earlier failed read does not.
    osError_ = id == msg::FileIOError ? lastInputError() : 0;
    progress.finished();
    if (sink_) sink_->post(Message{wm::LoadFinished, id, 0});
}

void LoadFinishedSink::post(const Message& message) {
    if (message.id == wm::LoadFinished && done_) done_();
}

namespace {

// The saver's receiver: the worker's stop flag decides; the last warning is
// kept for whoever reads the result.
class SaveProgress : public Progress {
public:
    SaveProgress(const std::atomic<bool>& stop, uint32_t& warning) : stop_(stop), warning_(warning) {}
    bool step(uint32_t, uint32_t) override { return stop_.load(); }
    void warning(uint32_t messageId) override { warning_ = messageId; }

private:
    const std::atomic<bool>& stop_;
    uint32_t& warning_;
};

}  // namespace

void FileSaver::Saver::run() {
    SaveProgress progress(stopFlag(), warning_);
    uint32_t id = 0;
    try {
        // The stream owns the descriptor from the call on, even when it throws.
        OutFile stream(std::exchange(handle_, -1), OutStream::kDefaultBufferSize);
        id = saveDocument(registry_, *document_, code_, stream, progress, options_);
        progress.step(1, 1);
        cancelled_ = stopRequested();
        if (!cancelled_ && id == 0) {
            try {
                stream.flush();
                struct stat st;
                if (!stream.canSeek())
                    savedSize_ = stream.tell();  // a pipe's size says nothing of what went through it
                else if (fstat(stream.handle(), &st) == 0)
                    savedSize_ = st.st_size;
            } catch (...) {
                id = registry_.messageForSaveException();
            }
        }
        try {
            stream.close();
        } catch (...) {
            if (!id && !cancelled_) id = registry_.messageForSaveException();
        }
    } catch (...) {
        id = registry_.messageForSaveException();
    }
    if (handle_ >= 0) ::close(handle_);
    result_ = id;
    if (!cancelled_ && sink_) sink_->post(Message{wm::SaveResult, id, savedSize_});
}

}  // namespace tabrix
