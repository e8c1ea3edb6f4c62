// The viewer's file worker: opening files and folders, stepping through a
// folder or a list of files, and loading, all on a thread of its own so a
// large or slow folder never holds up the window. Results come back through
// a callback, in the order the requests were made.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/image.h"
#include "core/registry.h"
#include "platform/thread.h"
#include "viewer/sequencer.h"

namespace tabrix::view {

struct ShownFile {
    std::string path;  // empty when a step found nothing to show
    std::shared_ptr<ImageDocument> document;
    uint32_t result = 0;  // the load's message id (kSlideshowCode for a show), or NoLoadableFiles
    int osError = 0;
    // 1-based place in the folder or list and its length; 0 when unknown.
    size_t position = 0, count = 0;
    bool preloaded = false;
    // Only the place (position, count) of the file shown last has changed.
    bool placeOnly = false;
};

class Navigator {
public:
    using Deliver = std::function<void(ShownFile)>;
    // Runs on the worker after each load (the start-up colour record).
    using Prepare = std::function<void(ImageDocument&)>;

    // The picture of the file a step will show next is ready before it is
    // asked for; its pixels no longer change. Called on a worker's thread.
    using Preloaded = std::function<void(const std::string& path, const std::shared_ptr<ImageDocument>& document)>;
    Navigator(const FormatRegistry& registry, Deliver deliver, Prepare prepare = {},
              std::shared_ptr<DirectorySource> source = nullptr, Preloaded preloaded = {});
    // Waits for the request in progress; later ones are dropped.
    ~Navigator();
    Navigator(const Navigator&) = delete;
    Navigator& operator=(const Navigator&) = delete;

    // A file is shown and its folder stepped through; a folder shows its
    // first loadable file.
    void open(std::string path);
    // Several files: stepping goes through this list instead of a folder.
    void openList(std::vector<std::string> files);
    void step(SequenceDirection direction);
    // Shows path as a step would: a file of the list or folder being
    // stepped through keeps its place (and its preloaded picture).
    void goTo(std::string path);
    // The files stepped through (the list, or the folder's files) and the
    // current one's index, through the callback on the worker's thread.
    using ListingHandler = std::function<void(std::vector<std::string> files, size_t current)>;
    void listing(ListingHandler handler);
    // Sequencer commands other than the steps (wrap, preload, refresh).
    void command(int id);
    // The bytes the file name "-" stands for. Before the first request.
    void setStandardInput(std::shared_ptr<const std::vector<uint8_t>> bytes) { standardInput_ = std::move(bytes); }
    // The window has shown what was delivered last: the next file's preload
    // may start (it waits for this, or a moment at most).
    void shown();
    // Requests not yet started.
    size_t pending() const;

private:
    struct Request;
    void run();
    void handle(const Request& request);
    ShownFile load(const std::string& path);
    void deliver(ShownFile shown);
    void awaitShown();
    void stepList(SequenceDirection direction);
    void showListIndex(size_t index);
    void stepInFolder(SequenceDirection direction);
    void showInFolder(const std::string& path);
    void preloadInList();
    void offerNext();

    const FormatRegistry& registry_;
    Deliver deliver_;
    Prepare prepare_;
    Preloaded preloaded_;
    const ImageDocument* offered_ = nullptr;  // the last document given to preloaded_
    FileSequencer sequencer_;
    std::shared_ptr<const std::vector<uint8_t>> standardInput_;

    // List mode, when several files were given.
    std::vector<std::string> list_;
    size_t listIndex_ = 0;
    SequenceDirection listTravel_ = SequenceDirection::Next;
    struct ListPreload;
    std::unique_ptr<ListPreload> listPreload_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool quit_ = false;
    bool shown_ = false;
    ThreadFn* loading_ = nullptr;  // the load in progress, stopped on quit
    std::thread thread_;
};

// Whether path names a folder.
bool isFolder(const std::string& path);

}  // namespace tabrix::view
