/*
 * Runs file navigation on one worker thread: the public calls only queue a Request under mutex_,
 * and run takes the requests one at a time, in order, loading pictures synchronously and handing
 * them to deliver_. Two modes share the work: an explicit list_ of files with at most one
 * background ListPreload, and, when list_ is empty, the folder of the current file through the
 * sequencer and its preloads. After each delivery the worker waits briefly for shown() before it
 * lists or preloads, so neither holds up the picture. The destructor stops the thread first and
 * the preloads after it.
 */
#include "viewer/navigator.h"

#include <malloc.h>
#include <sys/stat.h>

#include <chrono>

#include "core/strings.h"
#include "platform/loader.h"
#include "viewer/sequencer_settings.h"

namespace tabrix::view {

// stat follows symbolic links, so a link to a folder counts; a path stat cannot read gives false.
bool isFolder(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One queued job; kind decides which of the other fields handle reads.
struct Navigator::Request {
    enum class Kind { Open, OpenList, Step, Command, GoTo, Listing, PreloadDone } kind;
    std::string path;
    std::vector<std::string> files;
    SequenceDirection direction = SequenceDirection::Next;
    int command = 0;
    ListingHandler listing;
};

// The background load of the list's neighbouring entry. state is the file's state when the load
// began and is compared again before the result is used; finished is declared before loader, so it
// is destroyed after it.
struct Navigator::ListPreload {
    size_t index = 0;
    std::shared_ptr<ImageDocument> document = std::make_shared<ImageDocument>();
    std::unique_ptr<LoadFinishedSink> finished;  // outlives the loader
    std::unique_ptr<FileLoader::Loader> loader;
    FileState state;
};

Navigator::Navigator(const FormatRegistry& registry, Deliver deliver, Prepare prepare,
                     std::shared_ptr<DirectorySource> source, Preloaded preloaded)
    : registry_(registry),
      deliver_(std::move(deliver)),
      prepare_(std::move(prepare)),
      preloaded_(std::move(preloaded)),
      sequencer_(std::move(source)),
      thread_([this] { run(); }) {
    sequencer_.setPreloadDeferred(true);
    // On to the file after, and the window told, on this worker's thread.
    sequencer_.setPreloadDone([this](const std::string& path) {
        std::lock_guard lock(mutex_);
        // Once the destructor has set quit_, a late completion is dropped rather than queued.
        if (quit_) return;
        queue_.push_back({Request::Kind::PreloadDone, path, {}, {}, 0, {}});
        wake_.notify_one();
    });
}

// The queue is cleared, so requests still waiting are discarded, not handled. The preloads are
// dropped only after the worker has been joined, so the worker is no longer using sequencer_ or
// listPreload_.
Navigator::~Navigator() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        queue_.clear();
        // A large picture may take seconds: closing the window stops it.
        if (loading_) loading_->requestStop();
    }
    // Wakes the worker whether it waits for a request in run or in awaitShown; both wait
    // predicates test quit_.
    wake_.notify_all();
    thread_.join();
    sequencer_.dropPreloads();
    if (listPreload_) {
        listPreload_->loader->requestStop();
        listPreload_->loader->join();
    }
}

// Each request call only appends to the queue and wakes the worker, so it returns at once;
// requests are handled in the order they were queued.
void Navigator::open(std::string path) {
    std::lock_guard lock(mutex_);
    queue_.push_back({Request::Kind::Open, std::move(path), {}, {}, 0, {}});
    wake_.notify_one();
}

void Navigator::openList(std::vector<std::string> files) {
    std::lock_guard lock(mutex_);
    queue_.push_back({Request::Kind::OpenList, {}, std::move(files), {}, 0, {}});
    wake_.notify_one();
}

void Navigator::step(SequenceDirection direction) {
    std::lock_guard lock(mutex_);
    queue_.push_back({Request::Kind::Step, {}, {}, direction, 0, {}});
    wake_.notify_one();
}

void Navigator::command(int id) {
    std::lock_guard lock(mutex_);
    queue_.push_back({Request::Kind::Command, {}, {}, {}, id, {}});
    wake_.notify_one();
}

void Navigator::goTo(std::string path) {
    std::lock_guard lock(mutex_);
    queue_.push_back({Request::Kind::GoTo, std::move(path), {}, {}, 0, {}});
    wake_.notify_one();
}

void Navigator::listing(ListingHandler handler) {
    std::lock_guard lock(mutex_);
    queue_.push_back({Request::Kind::Listing, {}, {}, {}, 0, std::move(handler)});
    wake_.notify_one();
}

// The window's signal that the delivered picture is on screen; it ends awaitShown early.
void Navigator::shown() {
    std::lock_guard lock(mutex_);
    shown_ = true;
    wake_.notify_all();
}

// Returns at once on quit or when shown_ is already set; a window that never calls shown delays
// listing and preloading by 250 ms each time, not forever.
void Navigator::awaitShown() {
    constexpr auto kAtMost = std::chrono::milliseconds(250);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, kAtMost, [&] { return quit_ || shown_; });
}

// A snapshot: it can change as soon as the lock is released.
size_t Navigator::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Navigator::run() {
    for (;;) {
        Request request;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            // Quit wins over waiting requests; handle then runs without the lock, so callers can
            // queue while a long load is in progress.
            if (quit_) return;
            request = std::move(queue_.front());
            queue_.pop_front();
        }
        handle(request);
    }
}

ShownFile Navigator::load(const std::string& path) {
    ShownFile shown;
    shown.path = path;
    shown.document = std::make_shared<ImageDocument>();
    FileLoader::Options options;
    // "-" is read from the standard input bytes held in standardInput_, not from a file.
    if (path == "-") options.memory = standardInput_;
    FileLoader::Loader loader(registry_, path, shown.document, nullptr, options);
    {
        std::lock_guard lock(mutex_);
        // If the destructor ran before this loader was registered, it could not stop it, so the
        // stop is asked here.
        if (quit_) loader.requestStop();
        loading_ = &loader;
    }
    loader.runHere();
    {
        std::lock_guard lock(mutex_);
        // loading_ points to a local, so it is cleared before the loader goes out of scope.
        loading_ = nullptr;
    }
    // A decoder's working memory (a progressive JPEG's coefficients, a
    // PNG's rows) goes back to the system, not into a heap kept beside the
    // picture for as long as it is shown.
    ::malloc_trim(0);
    shown.result = loader.result();
    shown.osError = loader.osError();
    return shown;
}

void Navigator::deliver(ShownFile shown) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before delivery, so the next awaitShown waits for this picture's shown() and not
        // an earlier one.
        shown_ = false;
    }
    // prepare_ runs on this thread before the window gets the picture, and is skipped without a
    // document, for the slideshow result code, or for an empty image.
    if (shown.document && prepare_ && shown.result != kSlideshowCode && !shown.document->image().isEmpty())
        prepare_(*shown.document);
    deliver_(std::move(shown));
}

void Navigator::handle(const Request& request) {
    const bool refresh = keys::kSequencerRefresh.enabled();
    switch (request.kind) {
        case Request::Kind::Open: {
            // Opening anything leaves list mode.
            list_.clear();
            if (isFolder(request.path)) {
                // Trailing slashes go, but the root stays "/": "/pics//" becomes "/pics" and then
                // "/pics/".
                std::string folder = request.path;
                while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
                // A name inside the folder that sorts before every file.
                sequencer_.setCurrentFile(folder == "/" ? "/" : folder + "/");
                stepInFolder(SequenceDirection::First);
                return;
            }
            sequencer_.setCurrentFile(request.path);
            deliver(load(request.path));
            // The folder is listed once the picture is on the screen: a large
            // one must not hold up the first picture.
            if (request.path != "-") {
                awaitShown();
                sequencer_.preloadAfterCurrent(refresh);
                // A placeOnly delivery sets no document; it carries the 1-based position and the
                // count, which are only known after the folder has been listed.
                ShownFile place;
                place.placeOnly = true;
                place.path = request.path;
                if (auto i = sequencer_.currentIndex()) place.position = *i + 1;
                place.count = sequencer_.entries().size();
                deliver_(std::move(place));
            }
            return;
        }
        case Request::Kind::OpenList: {
            // A new list starts at its first entry and travels forward; a preload left from the
            // old list is stopped and dropped. An empty list shows nothing, and later requests
            // find list_ empty and work on the folder.
            list_ = request.files;
            listIndex_ = 0;
            listTravel_ = SequenceDirection::Next;
            if (listPreload_) {
                listPreload_->loader->requestStop();
                listPreload_.reset();
            }
            if (!list_.empty()) showListIndex(0);
            return;
        }
        case Request::Kind::Step: {
            if (!list_.empty()) {
                stepList(request.direction);
                return;
            }
            // Without a current file, or with standard input, there is no folder to step through,
            // so the step is ignored.
            if (sequencer_.currentFile().empty() || sequencer_.currentFile() == "-") return;
            stepInFolder(request.direction);
            return;
        }
        case Request::Kind::Command: sequencer_.command(request.command); return;
        case Request::Kind::GoTo: {
            // The first list entry equal to path is shown in list mode; any other path leaves list
            // mode and is shown in its folder.
            if (!list_.empty()) {
                for (size_t i = 0; i < list_.size(); ++i)
                    if (list_[i] == request.path) {
                        showListIndex(i);
                        return;
                    }
            }
            list_.clear();
            sequencer_.setCurrentFile(request.path);
            showInFolder(request.path);
            return;
        }
        case Request::Kind::PreloadDone:
            // Folder preloads are neither continued nor offered while a list is shown.
            if (!list_.empty()) return;
            sequencer_.preloadFurther(request.path);
            offerNext();
            return;
        case Request::Kind::Listing: {
            // Built on the worker, which alone changes list_ and the sequencer here; in folder
            // mode each name is joined to the current file's folder, and with no current file the
            // handler gets an empty list and 0.
            std::vector<std::string> files;
            size_t current = 0;
            if (!list_.empty()) {
                files = list_;
                current = listIndex_;
            } else if (!sequencer_.currentFile().empty()) {
                sequencer_.preloadAfterCurrent(refresh);
                const std::string folder = sequencer_.currentFile().substr(0, sequencer_.currentFile().rfind('/'));
                for (const DirectoryEntry& e : sequencer_.entries()) files.push_back(folder + "/" + e.name);
                current = sequencer_.currentIndex().value_or(0);
            }
            request.listing(std::move(files), current);
            return;
        }
    }
}

void Navigator::stepInFolder(SequenceDirection direction) {
    const std::string path = sequencer_.step(direction, keys::kSequencerRefresh.enabled());
    // An empty path means nothing to show: the window gets a ShownFile without a document, whose
    // result is the sequencer's message id.
    if (path.empty()) {
        ShownFile none;
        none.result = sequencer_.messageId();
        deliver(std::move(none));
        return;
    }
    showInFolder(path);
}

void Navigator::showInFolder(const std::string& path) {
    ShownFile shown;
    // A preloaded document is taken over instead of being loaded again.
    if (auto pre = sequencer_.takePreloaded(path)) {
        shown.path = path;
        shown.document = pre->document;
        shown.result = pre->result;
        shown.preloaded = true;
    } else {
        shown = load(path);
    }
    // position is 1-based and stays unset when the sequencer has no current index.
    if (auto i = sequencer_.currentIndex()) shown.position = *i + 1;
    shown.count = sequencer_.entries().size();
    deliver(std::move(shown));
    awaitShown();
    sequencer_.preloadAfterCurrent(keys::kSequencerRefresh.enabled());
    offerNext();
}

void Navigator::offerNext() {
    if (!preloaded_) return;
    auto next = sequencer_.nextReady();
    // offered_ remembers the last document reported, so a second PreloadDone for the same ready
    // file does not report it twice; only the pointer is compared.
    if (!next || next->document.get() == offered_) return;
    offered_ = next->document.get();
    preloaded_(next->path, next->document);
}

void Navigator::stepList(SequenceDirection direction) {
    // list_ is not empty here, so n - 1 does not wrap. With n = 3 at index 2, Next gives 0 with
    // wrapping on and stays at 2 with it off.
    const size_t n = list_.size();
    const bool wrap = keys::kSequencerWrap.enabled();
    size_t i = listIndex_;
    switch (direction) {
        case SequenceDirection::First: i = 0; break;
        case SequenceDirection::Last: i = n - 1; break;
        case SequenceDirection::Next: i = i + 1 < n ? i + 1 : wrap ? 0 : i; break;
        case SequenceDirection::Previous: i = i > 0 ? i - 1 : wrap ? n - 1 : i; break;
    }
    // First and Last set the travel to Next and Previous, so the preload goes on away from that
    // end of the list.
    listTravel_ = direction == SequenceDirection::First  ? SequenceDirection::Next
                  : direction == SequenceDirection::Last ? SequenceDirection::Previous
                                                         : direction;
    // First or Last onto the entry already shown still shows it again.
    if (i == listIndex_ && (direction == SequenceDirection::Next || direction == SequenceDirection::Previous))
        return;  // at the end of the list, no wrapping: stay
    showListIndex(i);
}

void Navigator::showListIndex(size_t i) {
    const size_t n = list_.size();
    listIndex_ = i;
    ShownFile shown;
    bool used = false;
    // The preload is used only for the same index and only when the file's state still matches the
    // one taken when the load began, so a file changed meanwhile is loaded afresh; join waits for
    // that load to end.
    if (listPreload_ && listPreload_->index == i) {
        listPreload_->loader->join();
        FileState now;
        SystemDirectorySource plain;
        if (plain.state(list_[i], now) && now == listPreload_->state) {
            shown.path = list_[i];
            shown.document = listPreload_->document;
            shown.result = listPreload_->loader->result();
            shown.osError = listPreload_->loader->osError();
            shown.preloaded = used = true;
        }
    }
    // In every case the preload is finished with here: it was used, stale, or for another entry.
    if (listPreload_) {  // used, stale or for another file
        listPreload_->loader->requestStop();
        listPreload_->loader->join();
        listPreload_.reset();
    }
    if (!used) shown = load(list_[i]);
    shown.position = i + 1;
    shown.count = n;
    deliver(std::move(shown));
    awaitShown();
    preloadInList();
}

void Navigator::preloadInList() {
    // Off by setting, and not done for a list of fewer than two entries.
    if (!keys::kSequencerPreload.enabled() || list_.size() < 2) return;
    const size_t n = list_.size();
    const bool wrap = keys::kSequencerWrap.enabled();
    size_t next;
    // The neighbour in the direction of travel: with n = 4 at index 3 going Next, it is 0 with
    // wrapping on and none with it off.
    if (listTravel_ == SequenceDirection::Next) {
        if (listIndex_ + 1 < n)
            next = listIndex_ + 1;
        else if (wrap)
            next = 0;
        else
            return;
    } else {
        if (listIndex_ > 0)
            next = listIndex_ - 1;
        else if (wrap)
            next = n - 1;
        else
            return;
    }
    // That neighbour is already being loaded, so the running load is kept.
    if (listPreload_ && listPreload_->index == next) return;
    if (listPreload_) {
        listPreload_->loader->requestStop();
        listPreload_->loader->join();
    }
    auto job = std::make_unique<ListPreload>();
    job->index = next;
    SystemDirectorySource plain;
    // Standard input is never preloaded, and a file whose state cannot be read leaves nothing to
    // compare later, so neither gets a preload.
    if (list_[next] == "-" || !plain.state(list_[next], job->state)) {
        listPreload_.reset();
        return;
    }
    // The sink holds its own copies of the callback, the path and the document, so the report does
    // not read the Navigator's list when the load ends.
    if (preloaded_)
        job->finished = std::make_unique<LoadFinishedSink>(
            [report = preloaded_, path = list_[next], document = job->document] { report(path, document); });
    job->loader = std::make_unique<FileLoader::Loader>(registry_, list_[next], job->document, job->finished.get(),
                                                       FileLoader::Options{});
    // start begins the load without waiting for it, unlike runHere in load; showListIndex joins
    // the loader before using the document.
    job->loader->start();
    listPreload_ = std::move(job);
}

}  // namespace tabrix::view
