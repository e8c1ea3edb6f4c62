// Stepping through the image files of the current file's folder: first,
// previous, next and last, skipping files whose content is not recognised,
// with optional wrapping, preloading and refresh on folder changes.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/image.h"

namespace tabrix {

enum class SequenceDirection : uint32_t { First = 0, Last = 1, Previous = 2, Next = 3 };

// The file browser's orders; only the name order exists so far.
enum class SortMode : uint32_t { Name = 0 };

// Natural, case-insensitive name order: digit runs compare by value, ASCII
// letters without case; names equal that way fall back to byte order, so the
// order is total and a name has exactly one place.
bool nameBefore(std::string_view a, std::string_view b);

struct DirectoryEntry {
    std::string name;  // without the folder
    uint64_t size = 0;
    int64_t modified = 0;  // nanoseconds since the epoch
};

// What tells a preloaded image from a file changed since.
struct FileState {
    uint64_t size = 0;
    int64_t modified = 0;
    uint64_t id = 0;  // inode: a file renamed over another is a new file
    bool operator==(const FileState&) const = default;
};

class ChangeNotification {
public:
    virtual ~ChangeNotification() = default;
    // True when the folder changed since the last call; never waits.
    virtual bool fired() = 0;
};

// Where the sequencer gets folder listings and file checks; tests use fakes.
class DirectorySource {
public:
    virtual ~DirectorySource() = default;
    // The regular files of directory; false when it cannot be read.
    virtual bool list(const std::string& directory, std::vector<DirectoryEntry>& entries) = 0;
    // Notification of name changes in directory; null when there can be none.
    virtual std::unique_ptr<ChangeNotification> watch(const std::string& directory) = 0;
    // Whether format detection recognises the file's content.
    virtual bool recognised(const std::string& path);
    // The file's state now; false when it is gone.
    virtual bool state(const std::string& path, FileState& out);
};

// The real folders, over opendir and inotify.
class SystemDirectorySource : public DirectorySource {
public:
    bool list(const std::string& directory, std::vector<DirectoryEntry>& entries) override;
    std::unique_ptr<ChangeNotification> watch(const std::string& directory) override;
};

// How the browser shows a folder; any change rebuilds the list.
struct SequencerView {
    static constexpr uint32_t kShowHidden = 1;  // names starting with '.' are listed

    std::string mask = "*";  // patterns separated by ';', matched without case
    SortMode sortMode = SortMode::Name;
    uint32_t displayFlags = 0;
    bool operator==(const SequencerView&) const = default;
};

class FileSequencer {
public:
    // Command numbers, shared with their help texts.
    static constexpr int kFirstFile = 1013, kPreviousFile = 1014, kNextFile = 1015, kLastFile = 1016,
                         kTogglePreload = 1017, kToggleWrap = 1018, kToggleRefresh = 1019, kRefreshList = 1020;

    // Without a source the real file system is used.
    explicit FileSequencer(std::shared_ptr<DirectorySource> source = nullptr);
    // Stops and waits for a preload still running.
    ~FileSequencer();
    FileSequencer(const FileSequencer&) = delete;
    FileSequencer& operator=(const FileSequencer&) = delete;

    void setView(const SequencerView& view) { view_ = view; }
    // The file the viewer shows; its folder is the one stepped through.
    void setCurrentFile(std::string path) { current_ = std::move(path); }
    const std::string& currentFile() const { return current_; }

    // The file to show next (it becomes the current file), or empty when no
    // file of the folder is recognised; messageId() then gives msg::NoLoadableFiles.
    std::string step(SequenceDirection direction, bool refresh);
    uint32_t messageId() const { return message_; }
    // The direction preloading follows: next after first, previous after last.
    SequenceDirection travel() const { return travel_; }

    struct CommandResult {
        bool handled = false;
        bool stepped = false;  // a step command: fileName and messageId say how it went
        std::string fileName;
        uint32_t messageId = 0;
    };
    // The commands 1013 ... 1020; handled is false for any other id.
    CommandResult command(int id);
    // The step the menu offers: 1014 after last or previous, else 1015.
    static int rememberedStepCommand();

    struct Preloaded {
        std::shared_ptr<ImageDocument> document;
        uint32_t result = 0;  // the load's message id, or the slideshow code
    };
    // The image preloaded for this very file, if the file is unchanged since;
    // waits for a preload still running. The preload is used up either way.
    std::optional<Preloaded> takePreloaded(const std::string& path);
    // The file being preloaded (or done), empty when none.
    std::string preloadTarget() const;
    void waitForPreload();
    // Runs on a preload's own thread when it has finished. Set before the
    // first step.
    using PreloadDone = std::function<void(const std::string& path)>;
    void setPreloadDone(PreloadDone done) { preloadDone_ = std::move(done); }
    // The finished preload of the file a step in the direction of travel
    // shows next: its document is complete and nobody writes it any more.
    struct Ready {
        std::string path;
        std::shared_ptr<ImageDocument> document;
    };
    std::optional<Ready> nextReady() const;
    // Stops and drops every preload (the owner is going away).
    void dropPreloads();

    // With deferred preloading a step leaves the preload to the caller's
    // preloadAfterCurrent, so the picture just stepped to can be shown
    // before the next one competes with it for the processor.
    void setPreloadDeferred(bool deferred) { deferPreload_ = deferred; }
    // Preloads the file after the current one in the direction of travel, as
    // a step does, for a file that was opened rather than stepped to. When
    // that one is ready already, the one after it is preloaded too.
    void preloadAfterCurrent(bool refresh);
    // The preload of path has finished: the file after it in the direction
    // of travel is preloaded next, so one slow file (a large progressive
    // JPEG) has the time of two steps.
    void preloadFurther(const std::string& path);
    // Where the current file stands in the list as last built.
    std::optional<size_t> currentIndex() const;

    // The list as last built (tests and diagnostics).
    const std::vector<DirectoryEntry>& entries() const { return list_; }
    uint64_t rebuildCount() const { return rebuilds_; }

private:
    struct Preload;

    void maintainList(bool refresh);
    void rebuild(bool refresh);
    void invalidate();
    std::string pathOf(size_t index) const;
    void startPreload(std::unique_ptr<Preload>& slot, const std::string& path);
    void preloadNeighbour(size_t index);
    std::optional<size_t> neighbour(size_t index) const;
    std::optional<size_t> indexOf(const std::string& path) const;
    void discard(std::unique_ptr<Preload>& job);

    std::shared_ptr<DirectorySource> source_;
    SequencerView view_;
    std::string current_;

    std::string builtDirectory_;
    SequencerView builtView_;
    std::vector<DirectoryEntry> list_;
    std::unique_ptr<ChangeNotification> watch_;
    uint64_t rebuilds_ = 0;

    SequenceDirection travel_ = SequenceDirection::Next;
    bool deferPreload_ = false;
    uint32_t message_ = 0;

    // ready_ is for the file the last step returned, pending_ for the one
    // after it in the direction of travel, further_ for the one after that.
    std::unique_ptr<Preload> ready_, pending_, further_;
    PreloadDone preloadDone_;
};

}  // namespace tabrix
