// The batch converter: a queue of items (format conversions, lossless JPEG
// transformations, time-stamp changes) worked through by one or more
// workers. Targets are planned before anything is written, in input order,
// so that any number of workers writes the same files under the same names.
// A source is never changed by a failed conversion, an existing target is
// only ever replaced by a complete file, and a source is deleted only once
// its target is durably in place and is another file.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/formatcode.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/progress.h"
#include "core/registry.h"
#include "formats/jpeg/transform.h"
#include "platform/thread.h"

namespace tabrix::FileConverter {

// What to do when the target exists (the numbers are the settings' values).
enum class IfExists : uint32_t { Ask = 0, Replace = 1, Skip = 2, Rename = 3 };

enum class TimeStampMode : uint32_t { Created = 0, Now = 1, Exif = 2 };

// What a format conversion does to each picture, shared by the batch.
struct Conversion {
    FormatCode format;
    bool deleteSource = false;
    // A partly decoded picture may replace an existing file (never its source).
    bool allowPartialReplace = false;
    SaveOptions save;  // the writer's options, the save-mask flag among them
    // The image operations (a script's, then the command line's): false when
    // stopped; may throw what the operations throw.
    std::function<bool(ImageDocument&, Progress*)> operations;
};

struct ConvertItem {
    enum class Kind : uint32_t { Format = 0, JpegTransform = 1, TimeStamp = 2 };
    Kind kind = Kind::Format;
    std::string source;

    // Format: the planned target and what placing it may do.
    std::shared_ptr<const Conversion> conversion;
    std::string target;
    bool replace = false;  // the target exists and may be replaced
    bool rename = false;   // if a file of that name appears meanwhile, take the next free name

    JpegTransform transform = JpegTransform::Rotate90;  // JpegTransform
    TimeStampMode stamp = TimeStampMode::Now;            // TimeStamp
};

enum class Outcome : uint32_t { Converted, Partial, Skipped, Failed, Cancelled };

struct ItemResult {
    Outcome outcome = Outcome::Failed;
    std::string target;      // the file written (after a late rename), else the planned one
    uint32_t messageId = 0;  // the failure's or the warning's message, 0: none
    std::string message;     // its text, filled in
    std::vector<std::string> warnings;
    bool sourceDeleted = false;
    uint64_t bytes = 0;  // size of the file written
};

// ---------------------------------------------------------------- planning

// Where a source's picture goes: folder (empty: the source's own) + the
// source's name with its last extension replaced by the format's, in lower
// case.
std::string targetName(const FormatRegistry& registry, const std::string& source, const std::string& folder,
                       FormatCode format);

// What the plan found at a target name.
enum class Conflict : uint32_t {
    None,       // free
    Exists,     // a file of that name exists
    SameFile,   // that file is the source itself
    TakenInRun  // an earlier item of this batch writes it
};

struct PlannedItem {
    std::string source;
    std::string target;  // after any rename
    std::string wanted;  // the name before a rename
    Conflict conflict = Conflict::None;
    std::string earlierSource;  // TakenInRun: the item that writes the name
    // What will happen: Replace, Skip, Rename (target holds the new name);
    // a TakenInRun conflict that is not renamed fails the item.
    IfExists action = IfExists::Replace;
    bool fails = false;
};

// Plans the targets of sources in order. ask is called for each existing
// target when policy is Ask and answers Replace, Skip or Rename; an answer
// of Ask stops the plan (returns nullopt: the user quit). A target written
// earlier in the batch is never replaced: with Rename it gets a new name,
// otherwise the later item fails.
std::optional<std::vector<PlannedItem>> planTargets(
    const FormatRegistry& registry, const std::vector<std::string>& sources, const std::string& folder,
    FormatCode format, IfExists policy, const std::function<IfExists(const PlannedItem&)>& ask);

// "NAME-N.ext" for the first N from 1 whose name is neither on disk nor in taken.
std::string freeName(const std::string& wanted, const std::function<bool(const std::string&)>& taken);

// Whether two names lead to the same file (device and inode).
bool sameFile(const std::string& a, const std::string& b);

// ---------------------------------------------------------------- running

// What the workers report, from their own threads.
class ConverterOwner {
public:
    virtual ~ConverterOwner() = default;
    virtual void itemStarted(size_t index) { (void)index; }
    virtual void itemProgress(size_t index, uint32_t percent) {
        (void)index;
        (void)percent;
    }
    virtual void itemDone(size_t index, const ItemResult& result) = 0;
};

// The items and the state the workers share.
class Queue {
public:
    explicit Queue(std::vector<ConvertItem> items) : items_(std::move(items)) {}
    const std::vector<ConvertItem>& items() const { return items_; }
    // The next item to work on, or none when the queue is empty or stopped.
    std::optional<size_t> take();
    void stop() { stopped_.store(true); }
    bool stopped() const { return stopped_.load(); }
    const std::atomic<bool>& stopFlag() const { return stopped_; }

private:
    std::vector<ConvertItem> items_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopped_{false};
};

// One worker over the shared queue; several may run at once.
class Converter : public ThreadFn {
public:
    Converter(const FormatRegistry& registry, Queue& queue, ConverterOwner& owner)
        : registry_(registry), queue_(queue), owner_(owner) {}
    ~Converter() override { join(); }

    // One item, on the calling thread (what run() does for each).
    static ItemResult convert(const FormatRegistry& registry, const ConvertItem& item,
                              const std::atomic<bool>& stop, const std::function<void(uint32_t)>& percent);

protected:
    void run() override;

private:
    const FormatRegistry& registry_;
    Queue& queue_;
    ConverterOwner& owner_;
};

}  // namespace tabrix::FileConverter
