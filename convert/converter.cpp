/*
 * Plans and runs a batch conversion of picture files. planTargets derives each target name and
 * settles clashes with files on disk and with names taken earlier in the batch, asking the user
 * when the policy says so. Queue then hands out item indices to Converter::run, which sends each
 * item through convert to one of three jobs. The jobs are: a format conversion (load, square the
 * pixels, run the operations, save through a temporary file, optionally delete the source), an
 * in-place lossless JPEG rewrite, or a change of the file's modification time. Every job watches
 * one shared stop flag and reports its progress as a percentage and its end as an ItemResult.
 */
#include "convert/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "codecs/jpeg/jpeg.h"
#include "core/animation.h"
#include "core/errors.h"
#include "core/strings.h"
#include "formats/jpeg/exif.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/output_target.h"
#include "processing/resample.h"

namespace tabrix::FileConverter {

namespace {

// A message's text with each "%s" filled in turn.
std::string messageWith(uint32_t id, std::initializer_list<std::string> args) {
    std::string text(loadString(id));
    auto arg = args.begin();
    // The search resumes after the inserted text, so a "%s" inside an argument is never filled.
    // Extra arguments are ignored and extra "%s" stay literal. For example, "cannot open %s" with
    // {"a.png"} gives "cannot open a.png".
    for (size_t at = text.find("%s"); at != std::string::npos && arg != args.end(); at = text.find("%s", at)) {
        text.replace(at, 2, *arg);
        at += arg->size();
        ++arg;
    }
    return text;
}

std::string withReason(std::string text, int error) {
    // An error of 0 leaves the text unchanged. Otherwise the system's description is appended
    // after ": ".
    if (error) text += std::string(": ") + std::strerror(error);
    return text;
}

// Only outcome and target are set; used for cancelled, skipped and plain successful ends.
ItemResult ended(Outcome outcome, const std::string& target) {
    ItemResult r;
    r.outcome = outcome;
    r.target = target;
    return r;
}

ItemResult failed(uint32_t id, std::string text) {
    ItemResult r;
    r.outcome = Outcome::Failed;
    r.messageId = id;
    r.message = std::move(text);
    return r;
}

// Uses lstat, so a dangling symbolic link still counts as existing and its name is never handed
// out as free.
bool exists(const std::string& name) {
    struct stat st;
    return ::lstat(name.c_str(), &st) == 0;
}

// Load progress forwarded as a percentage; the stop flag answers.
class ItemProgress : public ReadProgress {
public:
    ItemProgress(const std::atomic<bool>& stop, const std::function<void(uint32_t)>& percent, uint32_t from,
                 uint32_t to)
        : stop_(stop), percent_(percent), from_(from), to_(to) {}
    bool step(uint32_t done, uint32_t total) override {
        if (total && percent_) {
            // Maps done/total onto from..to. For example, with 60..80, 5 of 10 gives 70. done is
            // clamped to total so the value never passes to, and the product is taken in 64 bits.
            // A zero total reports nothing.
            const uint32_t p = from_ + uint32_t(uint64_t(std::min(done, total)) * (to_ - from_) / total);
            // last_ starts at UINT32_MAX, so the first value is always sent; after that only
            // changes are sent.
            if (p != last_) percent_(last_ = p);
        }
        // Returning the flag's value lets the reader abandon work as soon as a stop is requested.
        return stop_.load();
    }

private:
    const std::atomic<bool>& stop_;
    // Held by reference, so the caller's function must outlive this object, as it does for each
    // ItemProgress in this file.
    const std::function<void(uint32_t)>& percent_;
    uint32_t from_, to_, last_ = UINT32_MAX;
};

// The identity of a file, to tell later whether the name still leads to it.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool valid = false;

    // A failed stat leaves valid false. operator== then reports a mismatch even against another
    // invalid id, so a source that cannot be examined counts as changed.
    static FileId of(const std::string& name) {
        FileId id;
        struct stat st;
        if (::stat(name.c_str(), &st) == 0) {
            id = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, true};
        }
        return id;
    }
    bool operator==(const FileId& o) const {
        return valid && o.valid && device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Non-square pixels made square before the operations run. False (with a
// warning) when the scale factors make no sense.
bool squarePixels(ImageDocument& doc, Progress& progress, std::vector<std::string>& warnings, bool& stopped) {
    const Image& image = doc.image();
    const double xs = image.xScale, ys = image.yScale;
    if (xs == 1.0 && ys == 1.0) return true;
    // Sizes are rounded half up. For example, 100x50 pixels with scales 1 and 2 become 100x100.
    const double w = std::floor(image.width() * xs + 0.5), h = std::floor(image.height() * ys + 0.5);
    // Non-finite results, sizes under 1 or sizes above 0x3FFFFFFF only add a warning, and
    // conversion continues at the stored size.
    if (!std::isfinite(w) || !std::isfinite(h) || w < 1 || h < 1 || w > 0x3FFFFFFF || h > 0x3FFFFFFF) {
        warnings.push_back("the pixel scale factors (" + std::to_string(xs) + ", " + std::to_string(ys) +
                           ") make no sense; the pixels are kept as they are");
        return true;
    }
    // resizePoint returning false is taken as a stop request, so stopped is set and the caller
    // reports the item as cancelled.
    if (!resizePoint(doc, &progress, uint32_t(w), uint32_t(h), 0, 0)) {
        stopped = true;
        return false;
    }
    Image squared = doc.image();
    // The scales are reset after resizing, so the picture is no longer treated as having
    // non-square pixels.
    squared.xScale = squared.yScale = 1.0;
    doc.setImage(std::move(squared));
    return true;
}

// The load failure's text, with the system's reason for file errors.
std::string loadFailureText(uint32_t id, int osError) {
    // Only FileIOError gets the system reason; other load ids carry no meaningful errno.
    return withReason(std::string(loadString(id)), id == msg::FileIOError ? osError : 0);
}

ItemResult convertFormat(const FormatRegistry& registry, const ConvertItem& item, const std::atomic<bool>& stop,
                         const std::function<void(uint32_t)>& percent) {
    const Conversion& conv = *item.conversion;
    ItemResult result;
    result.target = item.target;

    // 1. Load.
    const FileId sourceId = FileId::of(item.source);
    auto doc = std::make_shared<ImageDocument>();
    uint32_t id = 0;
    int osError = 0;
    {
        ItemProgress progress(stop, percent, 0, 60);
        // Cleared first, so that lastInputError below reports this item's error only.
        resetInputError();
        InputStopScope stopWaits(stop);
        try {
            InFile stream(item.source, InStream::kDefaultBufferSize);
            id = loadDocument(registry, stream, *doc, progress);
        } catch (...) {
            // The registry turns the exception into a message id. If it gives 0, id stays 0 and
            // the pixel checks below decide the result.
            id = registry.messageForLoadException();
            if (id) doc->errorMessageId = id;
        }
        osError = id == msg::FileIOError ? lastInputError() : 0;
    }
    // A stop request wins over any load error.
    if (stop.load()) return ended(Outcome::Cancelled, item.target);
    if (id == kSlideshowCode) return failed(msg::ConversionFailed, "a slideshow file has no picture to convert");
    // The loader reported an error yet left pixels. Such a picture is converted, but the result is
    // marked Partial and carries the load message.
    const bool partial = id != 0 && doc->image().hasPixels();
    if (id != 0 && !partial) return failed(id, loadFailureText(id, osError));
    if (!doc->image().hasPixels())
        return failed(msg::ConversionFailed, messageWith(msg::ConversionFailed, {item.source}));
    if (partial) {
        result.messageId = id;
        result.message = loadFailureText(id, osError);
    } else if (doc->errorMessageId) {
        result.warnings.emplace_back(loadString(doc->errorMessageId));
    }

    // 2. Square pixels, then the operations.
    ItemProgress work(stop, percent, 60, 80);
    bool stopped = false;
    try {
        // squarePixels returns false only together with stopped, so both are checked before
        // treating the item as cancelled.
        if (!squarePixels(*doc, work, result.warnings, stopped) && stopped)
            return ended(Outcome::Cancelled, item.target);
        // An operations callback returning false means it was stopped.
        if (conv.operations && !conv.operations(*doc, &work)) return ended(Outcome::Cancelled, item.target);
    } catch (const std::invalid_argument& e) {
        // The exception's own text becomes the message.
        return failed(msg::ConversionFailed, e.what());
    } catch (const std::bad_alloc&) {
        return failed(msg::InsufficientMemory, std::string(loadString(msg::InsufficientMemory)));
    } catch (...) {
        const uint32_t why = registry.messageForLoadException();
        return failed(why ? why : msg::ConversionFailed,
                      why ? std::string(loadString(why)) : messageWith(msg::ConversionFailed, {item.source}));
    }
    if (stop.load()) return ended(Outcome::Cancelled, item.target);
    if (!doc->image().hasPixels())
        return failed(msg::ConversionFailed, messageWith(msg::ConversionFailed, {item.source}));

    // sameFile compares device and inode, so a hard link or another path to the source is detected
    // too.
    const bool sameAsSource = item.replace && sameFile(item.source, item.target);
    if (partial && sameAsSource)
        return failed(id, loadFailureText(id, osError) +
                              "; not written: a partly decoded picture never replaces the file it was read from");
    // Replacing some other existing file with a partial picture needs allowPartialReplace.
    if (partial && item.replace && !conv.allowPartialReplace)
        return failed(id, loadFailureText(id, osError) +
                              "; not written: a partly decoded picture replaces an existing file only with "
                              "--allow-partial");

    // 3. Save into a temporary file beside the target and put it in place.
    ItemProgress saving(stop, percent, 80, 100);
    std::string placed = item.target;
    // The stream is closed explicitly only when saving succeeded and no stop was requested.
    auto save = [&](int handle) -> uint32_t {
        resetOutputError();
        OutFile stream(handle, OutStream::kDefaultBufferSize);
        const uint32_t saveId = saveDocument(registry, *doc, conv.format, stream, saving, conv.save);
        if (saveId == 0 && !stop.load()) stream.close();
        return saveId;
    };
    auto saveFailure = [&](uint32_t saveId) {
        // A save that failed because of a stop is reported as cancelled, not as a failure.
        if (stop.load()) return ended(Outcome::Cancelled, item.target);
        return failed(saveId, withReason(std::string(loadString(saveId)), lastOutputError()));
    };
    try {
        if (item.replace) {
            // Links are followed and the file they name replaced; devices
            // and FIFOs are written through.
            OutputTarget target(item.target);
            const uint32_t saveId = save(target.release());
            if (saveId || stop.load()) return saveFailure(saveId);
            if (!target.commit())
                return failed(msg::CannotWriteFile,
                              withReason(messageWith(msg::CannotWriteFile, {item.target}), errno));
            // The final path can differ from item.target when a link was followed.
            placed = target.path();
        } else {
            int error = 0;
            AtomicFile file(item.target, &error);
            // A negative handle means the temporary file could not be created; its name is
            // reported.
            if (file.handle() < 0)
                return failed(msg::CannotCreateTempFile,
                              withReason(messageWith(msg::CannotCreateTempFile, {file.temporaryName()}), error));
            const uint32_t saveId = save(file.release());
            if (saveId || stop.load()) return saveFailure(saveId);
            // Never over a file that appeared meanwhile: another process, or
            // a name this batch did not plan.
            // Syncing costs more than a small picture's conversion; it is
            // needed only when the source is to go.
            while (!file.commitNew(conv.deleteSource)) {
                // Any error other than EEXIST ends the item. EEXIST means the name was taken after
                // planning, and the item moves to a new name only if item.rename is set.
                if (errno != EEXIST)
                    return failed(msg::CannotWriteFile,
                                  withReason(messageWith(msg::CannotWriteFile, {placed}), errno));
                if (!item.rename) {
                    ItemResult r = ended(Outcome::Skipped, item.target);
                    r.message = "skipped: a file of that name appeared while converting; it is kept";
                    return r;
                }
                // The always-false predicate means only names on disk are avoided. For example,
                // "photo.png" gives "photo-1.png", and the loop tries again until commitNew
                // succeeds.
                placed = freeName(item.target, [](const std::string&) { return false; });
                file.retarget(placed);
            }
        }
    } catch (const OutputTargetError& e) {
        return failed(msg::CannotWriteFile,
                      messageWith(msg::CannotWriteFile, {item.target}) +
                          (e.reason.empty() ? withReason("", e.error) : ": " + e.reason));
    } catch (OUTFILEERROR) {
        if (stop.load()) return ended(Outcome::Cancelled, item.target);
        return failed(msg::CannotWriteFile, withReason(messageWith(msg::CannotWriteFile, {placed}), lastOutputError()));
    } catch (INFILEERROR) {
        if (stop.load()) return ended(Outcome::Cancelled, item.target);
        return failed(msg::ConversionFailed, messageWith(msg::ConversionFailed, {item.source}));
    }
    // The result names the file actually written, which can be a renamed one.
    result.target = placed;
    result.outcome = partial ? Outcome::Partial : Outcome::Converted;
    struct stat written;
    // A size is reported only for regular files, so devices and FIFOs give none.
    if (::stat(placed.c_str(), &written) == 0 && S_ISREG(written.st_mode)) result.bytes = uint64_t(written.st_size);

    // 4. The source goes only when the new file is another regular file, in
    // place and synced, the picture was whole, and the source is still the
    // file that was read.
    if (conv.deleteSource) {
        const bool animated = doc->animation && doc->animation->frames.size() > 1;
        std::string keep;
        if (partial) keep = "the picture was only partly decoded";
        else if (doc->pageCount > 1) keep = "only page 1 of " + std::to_string(doc->pageCount) + " was converted";
        else if (animated && conv.format != FormatCode::fromString("GIF "))
            keep = "the animation's other frames are not in the new file";
        else if (sameAsSource || sameFile(item.source, placed)) keep = "it is the file written";
        else if (!S_ISREG(written.st_mode)) keep = "the target is not a regular file";
        else if (!(FileId::of(item.source) == sourceId)) keep = "it changed while it was converted";
        if (!keep.empty()) {
            result.warnings.push_back("the source is kept: " + keep);
        } else if (::unlink(item.source.c_str()) == 0) {
            result.sourceDeleted = true;
        } else {
            result.warnings.push_back(withReason(messageWith(msg::CannotDeleteFile, {item.source}), errno));
        }
    }
    return result;
}

ItemResult transformItem(const FormatRegistry& registry, const ConvertItem& item, const std::atomic<bool>& stop,
                         const std::function<void(uint32_t)>& percent) {
    (void)registry;
    struct stat st;
    // The source is stat'ed once up front; its owner and mode are reused for the rewritten file.
    if (::stat(item.source.c_str(), &st) != 0)
        return failed(msg::FileIOError, withReason(std::string(loadString(msg::FileIOError)), errno));
    if (!S_ISREG(st.st_mode))
        return failed(msg::JpegTransformNotRegular, std::string(loadString(msg::JpegTransformNotRegular)));
    std::string path = item.source;
    // Links are resolved so that the real file is replaced rather than the link. If realpath
    // fails, the given path is used.
    if (char* real = ::realpath(item.source.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    ItemProgress progress(stop, percent, 0, 100);
    try {
        // The whole file is read into memory, up to memoryInputLimit, and the result is built in
        // memory, so nothing on disk changes until the transform has finished.
        const std::vector<uint8_t> source = readInputWhole(path, memoryInputLimit());
        MemoryOutFile out;
        const JpegTransformResult done =
            transformJPEG(source, item.transform, out, progress, JpegTransformOptions::fromSettings());
        if (stop.load()) return ended(Outcome::Cancelled, item.source);
        // The transform would lose edge pixels; the numbers of dropped columns and rows go into
        // the message.
        if (done.refused)
            return failed(msg::JpegTransformNotPerfect,
                          messageWith(msg::JpegTransformNotPerfect,
                                      {std::to_string(done.droppedColumns), std::to_string(done.droppedRows)}));
        ItemResult r = ended(Outcome::Converted, item.source);
        // When there is nothing to do, the item is Skipped and the file is left untouched.
        if (done.nothingToDo()) {
            r.outcome = Outcome::Skipped;
            r.message = std::string(loadString(msg::JpegTransformNothingToDo));
            return r;
        }
        AtomicFile file(path);
        file.keepOwnerAndMode(st);
        OutFile stream(file.release());
        stream.write(out.data().data(), out.data().size());
        stream.close();
        if (!file.commit())
            return failed(msg::CannotWriteFile, withReason(messageWith(msg::CannotWriteFile, {item.source}), errno));
        r.bytes = out.data().size();
        return r;
    } catch (OUTFILEERROR) {
        if (stop.load()) return ended(Outcome::Cancelled, item.source);
        return failed(msg::CannotWriteFile, messageWith(msg::CannotWriteFile, {item.source}));
    } catch (JFIFERROR e) {
        // JFIF error values are offset by kJfifMessageBase to find their message id.
        const uint32_t id = kJfifMessageBase + static_cast<uint32_t>(e);
        return failed(id, std::string(loadString(id)));
    } catch (...) {
        if (stop.load()) return ended(Outcome::Cancelled, item.source);
        // Any other exception, unless a stop was requested, is reported as an input error with the
        // last input error's reason.
        return failed(msg::FileIOError, withReason(std::string(loadString(msg::FileIOError)), lastInputError()));
    }
}

ItemResult stampItem(const FormatRegistry& registry, const ConvertItem& item) {
    auto cannot = [&](int error) {
        return failed(msg::CannotChangeFileInfo,
                      withReason(messageWith(msg::CannotChangeFileInfo, {item.source}), error));
    };
    timespec times[2];
    // UTIME_OMIT keeps the access time, so only the modification time in times[1] is set.
    times[0].tv_nsec = UTIME_OMIT;  // the access time stays
    times[0].tv_sec = 0;
    switch (item.stamp) {
        case TimeStampMode::Now: times[1].tv_sec = 0, times[1].tv_nsec = UTIME_NOW; break;
        case TimeStampMode::Created: {
            struct statx sx;
            // The birth time comes from statx; a file system that does not report it ends the item
            // with ENOTSUP.
            if (::statx(AT_FDCWD, item.source.c_str(), 0, STATX_BTIME, &sx) != 0) return cannot(errno);
            // Not every file system keeps the time a file was made.
            if (!(sx.stx_mask & STATX_BTIME)) return cannot(ENOTSUP);
            times[1].tv_sec = sx.stx_btime.tv_sec;
            times[1].tv_nsec = sx.stx_btime.tv_nsec;
            break;
        }
        case TimeStampMode::Exif: {
            std::optional<std::time_t> when;
            try {
                InFile stream(item.source, InStream::kDefaultBufferSize);
                when = exifDateToTime(readExifDate(registry, stream));
            } catch (...) {
                return cannot(lastInputError());
            }
            if (!when) {
                // No system reason applies here, so 0 is passed and the EXIF explanation is added
                // instead.
                ItemResult r = cannot(0);
                r.message += ": the picture has no EXIF date";
                return r;
            }
            times[1].tv_sec = *when;
            times[1].tv_nsec = 0;
            break;
        }
    }
    // Flags 0 means that a symbolic link's target gets the new time.
    if (::utimensat(AT_FDCWD, item.source.c_str(), times, 0) != 0) return cannot(errno);
    return ended(Outcome::Converted, item.source);
}

}  // namespace

// ---------------------------------------------------------------- planning

std::string targetName(const FormatRegistry& registry, const std::string& source, const std::string& folder,
                       FormatCode format) {
    // Drops the directory and the last extension. A leading dot is kept, so ".hidden" keeps its
    // whole name.
    std::string base = source.substr(source.find_last_of('/') + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    std::string ext;
    // The registry's extension is lowercased. For example, "/pics/a.b.tif" with no folder and a
    // PNG format gives "/pics/a.b.png", if the registry's extension is PNG.
    if (const FormatInfo* info = registry.formatInfo(format)) ext = std::string(info->extension());
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    // No folder: the source's own.
    std::string dir = folder;
    if (dir.empty()) {
        const size_t slash = source.find_last_of('/');
        // A bare name gives ".", and a name directly under the root gives "/".
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : source.substr(0, slash);
    }
    if (dir.back() != '/') dir += '/';
    return dir + base + (ext.empty() ? "" : "." + ext);
}

std::string freeName(const std::string& wanted, const std::function<bool(const std::string&)>& taken) {
    const size_t slash = wanted.find_last_of('/');
    const size_t dot = wanted.find_last_of('.');
    // A dot counts only after the last slash and not as the first character of the name, so
    // "dir.v2/file" gets "dir.v2/file-1".
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExt ? wanted.substr(0, dot) : wanted;
    const std::string ext = hasExt ? wanted.substr(dot) : std::string();
    // Numbering starts at 1, and a name must be free both on disk and in taken.
    for (uint64_t n = 1;; ++n) {
        std::string name = stem + "-" + std::to_string(n) + ext;
        if (!exists(name) && !taken(name)) return name;
    }
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    // False whenever either name cannot be stat'ed.
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<std::vector<PlannedItem>> planTargets(
    const FormatRegistry& registry, const std::vector<std::string>& sources, const std::string& folder,
    FormatCode format, IfExists policy, const std::function<IfExists(const PlannedItem&)>& ask) {
    std::vector<PlannedItem> plan;
    plan.reserve(sources.size());
    // Maps each name this batch will write to its index in plan.
    std::map<std::string, size_t> claimed;  // target name -> item
    auto taken = [&](const std::string& name) { return claimed.count(name) != 0; };
    for (const std::string& source : sources) {
        PlannedItem p;
        p.source = source;
        p.wanted = p.target = targetName(registry, source, folder, format);
        IfExists action = IfExists::Replace;
        if (auto earlier = claimed.find(p.target); earlier != claimed.end()) {
            // What this batch wrote is never replaced by this batch.
            p.conflict = Conflict::TakenInRun;
            p.earlierSource = plan[earlier->second].source;
            // A clash with an earlier item's target allows only Rename; otherwise the item is
            // skipped and marked as failing.
            action = policy == IfExists::Rename ? IfExists::Rename : IfExists::Skip;
            p.fails = action != IfExists::Rename;
        } else if (exists(p.target)) {
            p.conflict = sameFile(source, p.target) ? Conflict::SameFile : Conflict::Exists;
            action = policy;
            if (action == IfExists::Ask) {
                p.action = IfExists::Ask;
                // With no ask callback the item is skipped. An answer of Ask again abandons the
                // whole plan.
                action = ask ? ask(p) : IfExists::Skip;
                if (action == IfExists::Ask) return std::nullopt;
            }
        }
        // taken makes the new name avoid names earlier items claimed as well as names on disk.
        if (action == IfExists::Rename && p.conflict != Conflict::None) p.target = freeName(p.wanted, taken);
        p.action = p.conflict == Conflict::None ? IfExists::Replace : action;
        // Only items that will be written claim their name, so skipped and failing items block
        // nothing.
        if (!p.fails && p.action != IfExists::Skip) claimed.emplace(p.target, plan.size());
        plan.push_back(std::move(p));
    }
    return plan;
}

// ---------------------------------------------------------------- running

std::optional<size_t> Queue::take() {
    // After a stop, no further index is handed out.
    if (stopped_.load()) return std::nullopt;
    // fetch_add gives every caller a distinct index, so several workers can share one queue.
    const size_t i = next_.fetch_add(1);
    if (i >= items_.size()) return std::nullopt;
    return i;
}

ItemResult Converter::convert(const FormatRegistry& registry, const ConvertItem& item, const std::atomic<bool>& stop,
                              const std::function<void(uint32_t)>& percent) {
    try {
        switch (item.kind) {
            case ConvertItem::Kind::Format: return convertFormat(registry, item, stop, percent);
            case ConvertItem::Kind::JpegTransform: return transformItem(registry, item, stop, percent);
            case ConvertItem::Kind::TimeStamp: return stampItem(registry, item);
        }
    } catch (const std::bad_alloc&) {
        return failed(msg::InsufficientMemory, std::string(loadString(msg::InsufficientMemory)));
    } catch (...) {
        return failed(msg::ConversionFailed, messageWith(msg::ConversionFailed, {item.source}));
    }
    // Reached only when item.kind matches none of the cases.
    return failed(msg::ConversionFailed, messageWith(msg::ConversionFailed, {item.source}));
}

void Converter::run() {
    while (const std::optional<size_t> i = queue_.take()) {
        owner_.itemStarted(*i);
        // Captures i by reference; this is valid because percent is used only during the convert
        // call in the same pass.
        const std::function<void(uint32_t)> percent = [&](uint32_t p) { owner_.itemProgress(*i, p); };
        const ItemResult r = convert(registry_, queue_.items()[*i], queue_.stopFlag(), percent);
        owner_.itemDone(*i, r);
    }
}

}  // namespace tabrix::FileConverter
