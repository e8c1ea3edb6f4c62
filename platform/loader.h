// The load and save workers: one thread per job over files, reporting to a
// message sink.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/formatcode.h"
#include "core/image.h"
#include "core/message_sink.h"
#include "core/pipeline.h"
#include "core/registry.h"
#include "platform/thread.h"

namespace tabrix {

class FileLoader {
public:
    struct Options {
        uint32_t pageNumber = 1;
        uint32_t iconSize = 0;          // thumbnail side; 0 for a normal load
        bool reduceForDisplay = false;  // the display shows 256 colours or fewer
        // The file's bytes when they are already in memory (standard input);
        // the file name is then only a name.
        std::shared_ptr<const std::vector<uint8_t>> memory;
        // The file may still be being written (a download, a scanner): reads
        // at its end wait for the writer, and a progressive JPEG shows each
        // scan as it arrives.
        bool mayGrow = false;
        LoadOptions load = LoadOptions::fromSettings();
    };

    class Loader : public ThreadFn {
    public:
        Loader(const FormatRegistry& registry, std::string fileName, std::shared_ptr<ImageDocument> document,
               MessageSink* sink, Options options)
            : registry_(registry),
              fileName_(std::move(fileName)),
              document_(std::move(document)),
              sink_(sink),
              options_(options) {}
        ~Loader() override { join(); }

        // The load core's result: a message id, kSlideshowCode or 0.
        uint32_t result() const { return result_; }
        // The system's errno behind a "File I/O error" result, else 0.
        int osError() const { return osError_; }
        const std::shared_ptr<ImageDocument>& document() const { return document_; }

    protected:
        void run() override;

    private:
        const FormatRegistry& registry_;
        std::string fileName_;
        std::shared_ptr<ImageDocument> document_;
        MessageSink* sink_;
        Options options_;
        uint32_t result_ = 0;
        int osError_ = 0;
    };
};

// For a load nobody watches (a preload) whose end someone wants to know:
// done runs on the loader's thread once the document is complete. Questions
// from the reader get "no", as without a sink.
class LoadFinishedSink final : public MessageSink {
public:
    explicit LoadFinishedSink(std::function<void()> done) : done_(std::move(done)) {}
    void post(const Message& message) override;
    int64_t send(const Message&) override { return 0; }

private:
    std::function<void()> done_;
};

class FileSaver {
public:
    class Saver : public ThreadFn {
    public:
        // Writes to handle (owned from here on: closed when done).
        Saver(const FormatRegistry& registry, std::shared_ptr<ImageDocument> document, FormatCode code, int handle,
              MessageSink* sink, SaveOptions options)
            : registry_(registry),
              document_(std::move(document)),
              code_(code),
              handle_(handle),
              sink_(sink),
              options_(std::move(options)) {}
        ~Saver() override { join(); }

        uint32_t result() const { return result_; }
        // A message about what the saved file lacks (0: none); read after the result.
        uint32_t warning() const { return warning_; }
        int64_t savedSize() const { return savedSize_; }
        bool cancelled() const { return cancelled_; }

    protected:
        void run() override;

    private:
        const FormatRegistry& registry_;
        std::shared_ptr<ImageDocument> document_;
        FormatCode code_;
        int handle_;
        MessageSink* sink_;
        SaveOptions options_;
        uint32_t result_ = 0;
        uint32_t warning_ = 0;
        int64_t savedSize_ = 0;
        bool cancelled_ = false;
    };
};

}  // namespace tabrix
