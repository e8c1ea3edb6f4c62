/*
 * Steps through a folder's files in natural name order and loads neighbouring pictures ahead on
 * loader threads. rebuild lists the folder through a DirectorySource, filters hidden names and
 * masks, and sorts with nameBefore; maintainList keeps that list until the folder or view changes
 * or, with refresh on, the watch fires. step finds the current name by binary search, picks a
 * candidate by direction and wrap setting, searches for a file the format registry recognises, and
 * shifts the preload slots ready_, pending_ and further_ so a picture already loading is kept.
 * takePreloaded hands a preload over only if the file's size, time and inode are unchanged.
 */
#include "viewer/sequencer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unordered_map>

#include "formats/registry.h"
#include "core/strings.h"
#include "platform/loader.h"
#include "core/registry.h"
#include "platform/dir_watch.h"
#include "platform/files.h"
#include "viewer/sequencer_settings.h"

namespace tabrix {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
unsigned char fold(char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : (unsigned char)c; }

// Names as sequences of tokens: a digit run (by value, placed where '0'
// sorts) or one case-folded byte.
int naturalCompare(std::string_view a, std::string_view b) {
    // Digit runs compare by value without conversion, so runs of any length cannot overflow:
    // "img9" before "img10" because the runs have 1 and 2 significant digits.
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = isDigit(a[i]), db = isDigit(b[j]);
        if (da && db) {
            size_t ea = i, eb = j;
            while (ea < a.size() && isDigit(a[ea])) ++ea;
            while (eb < b.size() && isDigit(b[eb])) ++eb;
            // Leading zeros are skipped, so "007" and "7" are equal here and the scan moves past
            // both runs.
            size_t za = i, zb = j;
            while (za < ea && a[za] == '0') ++za;
            while (zb < eb && b[zb] == '0') ++zb;
            if (ea - za != eb - zb) return ea - za < eb - zb ? -1 : 1;
            // Runs of equal significant length compare digit by digit, which matches numeric
            // order.
            if (int c = a.substr(za, ea - za).compare(b.substr(zb, eb - zb)); c != 0) return c;
            i = ea;
            j = eb;
            continue;
        }
        // Where only one side is at a digit, it sorts as '0': "a5" before "a_" since '0' is below
        // '_'; letters compare folded, so "B" comes after "a".
        const unsigned char ka = da ? (unsigned char)'0' : fold(a[i]);
        const unsigned char kb = db ? (unsigned char)'0' : fold(b[j]);
        if (ka != kb) return ka < kb ? -1 : 1;
        ++i;
        ++j;
    }
    // A name that is a prefix of the other sorts first: "img" before "img1".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool matchesMask(const std::string& name, std::string_view mask) {
    // An empty mask accepts every name.
    if (mask.empty()) return true;
    while (!mask.empty()) {
        // Parts are split on ';' and trimmed of spaces, and matched case-insensitively: "*.png;
        // *.JPG" accepts "x.jpg". Empty parts are skipped, so a mask of only separators accepts
        // nothing.
        size_t end = mask.find(';');
        std::string_view part = mask.substr(0, end);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (!part.empty() && fnmatch(std::string(part).c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
        if (end == std::string_view::npos) break;
        mask.remove_prefix(end + 1);
    }
    return false;
}

std::string directoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    // "pic.png" gives ".", "/pic.png" gives "/", "a/b.png" gives "a".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// Seconds and nanoseconds folded into one count so FileState compares times in one field.
int64_t nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

class InotifyNotification : public ChangeNotification {
public:
    explicit InotifyNotification(std::unique_ptr<DirectoryWatch> watch) : watch_(std::move(watch)) {}
    bool fired() override { return watch_->poll(); }

private:
    std::unique_ptr<DirectoryWatch> watch_;
};

}  // namespace

// Names equal in natural order fall back to byte order ("a01" before "a1"), so distinct names
// never tie and lower_bound can find an exact name.
bool nameBefore(std::string_view a, std::string_view b) {
    if (int c = naturalCompare(a, b); c != 0) return c < 0;
    return a < b;
}

namespace {

// Format detection on a file by name; false when it is unreadable, gone, or
// a folder by now.
bool detectFile(const std::string& path, DetectResult* result) {
    // Any exception from opening or detecting is read as "not loadable".
    try {
        InFile stream(path, InStream::kDefaultBufferSize);
        return detectFormat(builtinFormats(), stream, result) != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool DirectorySource::recognised(const std::string& path) { return detectFile(path, nullptr); }

bool DirectorySource::state(const std::string& path, FileState& out) {
    struct stat st;
    // stat follows links; only regular files have a state.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // takePreloaded compares this triple to tell a file rewritten or replaced since its preload
    // started.
    out = FileState{uint64_t(st.st_size), nanoseconds(st.st_mtim), uint64_t(st.st_ino)};
    return true;
}

bool SystemDirectorySource::list(const std::string& directory, std::vector<DirectoryEntry>& entries) {
    DIR* d = opendir(directory.c_str());
    if (!d) return false;
    const int fd = dirfd(d);
    while (const dirent* e = readdir(d)) {
        // Folders are skipped without a stat; other types, including an unknown d_type, are
        // checked by fstatat.
        if (e->d_type == DT_DIR) continue;
        struct stat st;
        // Links count as what they point to; names that vanish are dropped.
        if (fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        // Entries are appended; rebuild passes an empty vector.
        entries.push_back(DirectoryEntry{e->d_name, uint64_t(st.st_size), nanoseconds(st.st_mtim)});
    }
    closedir(d);
    return true;
}

std::unique_ptr<ChangeNotification> SystemDirectorySource::watch(const std::string& directory) {
    auto w = std::make_unique<DirectoryWatch>(directory);
    // Without a watch, maintainList rebuilds only when the folder or view changes.
    if (!w->valid()) return nullptr;
    return std::make_unique<InotifyNotification>(std::move(w));
}

struct FileSequencer::Preload {
    std::string path;
    FileState state;
    std::shared_ptr<ImageDocument> document;
    // Set on the loader's thread and read by nextReady on another, hence atomic.
    std::atomic<bool> done{false};
    std::unique_ptr<LoadFinishedSink> finished;  // outlives the loader
    std::unique_ptr<FileLoader::Loader> loader;
};

FileSequencer::FileSequencer(std::shared_ptr<DirectorySource> source)
    : source_(source ? std::move(source) : std::make_shared<SystemDirectorySource>()) {}

FileSequencer::~FileSequencer() { dropPreloads(); }

// The loader is stopped and joined before the job is freed, so its sink and document outlive the
// thread.
void FileSequencer::discard(std::unique_ptr<Preload>& job) {
    if (!job) return;
    job->loader->requestStop();
    job->loader->join();
    job.reset();
}

// An empty list makes the next maintainList rebuild.
void FileSequencer::invalidate() {
    list_.clear();
    watch_.reset();
}

std::string FileSequencer::pathOf(size_t index) const {
    // Avoids a doubled slash at the root.
    if (builtDirectory_ == "/") return "/" + list_[index].name;
    return builtDirectory_ + "/" + list_[index].name;
}

void FileSequencer::maintainList(bool refresh) {
    // Rebuilds when the list is empty (so an empty folder is listed again at each step), when the
    // current file is in another folder, or when the mask or flags changed.
    if (list_.empty() || directoryOf(current_) != builtDirectory_ || !(view_ == builtView_))
        rebuild(refresh);
    else if (refresh && watch_ && watch_->fired())
        rebuild(refresh);
}

void FileSequencer::rebuild(bool refresh) {
    invalidate();
    ++rebuilds_;
    builtDirectory_ = directoryOf(current_);
    builtView_ = view_;
    // Watching before listing: a change in between fires at the next step
    // instead of going unseen.
    if (refresh) watch_ = source_->watch(builtDirectory_);
    std::vector<DirectoryEntry> raw;
    if (!source_->list(builtDirectory_, raw)) return;
    const bool hidden = (view_.displayFlags & SequencerView::kShowHidden) != 0;
    for (DirectoryEntry& e : raw) {
        // Names starting with '.' count as hidden.
        if (e.name.empty() || (!hidden && e.name.front() == '.')) continue;
        if (!matchesMask(e.name, view_.mask)) continue;
        list_.push_back(std::move(e));
    }
    // The same ordering as every lower_bound on list_ uses, which those searches need.
    std::sort(list_.begin(), list_.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return nameBefore(a.name, b.name); });
}

std::string FileSequencer::step(SequenceDirection direction, bool refresh) {
    // Cleared first so an earlier NoLoadableFiles is not reported for this step.
    message_ = 0;
    maintainList(refresh);
    const size_t n = list_.size();
    if (n == 0) {
        message_ = msg::NoLoadableFiles;
        return {};
    }
    const bool wrap = keys::kSequencerWrap.enabled();

    // Where the current name stands, or would stand once deleted or moved.
    const std::string_view name = baseName(current_);
    // If the current file was deleted, c is where it would stand: list [a1, a3] with current a2
    // gives c 1, not found; Next then takes a3 and Previous a1.
    auto at = std::lower_bound(list_.begin(), list_.end(), name,
                               [](const DirectoryEntry& e, std::string_view n) { return nameBefore(e.name, n); });
    const size_t c = size_t(at - list_.begin());
    const bool found = at != list_.end() && at->name == name;

    size_t candidate = 0;
    switch (direction) {
        case SequenceDirection::First: candidate = 0; break;
        case SequenceDirection::Last: candidate = n - 1; break;
        // At the start without wrap, Previous becomes a First search upward from index 0.
        case SequenceDirection::Previous:
            if (c > 0)
                candidate = c - 1;
            else if (wrap)
                candidate = n - 1;
            else
                direction = SequenceDirection::First;
            break;
        // A current name that is absent already stands at c, so Next takes c itself rather than c
        // + 1.
        case SequenceDirection::Next: {
            const size_t after = found ? c + 1 : c;
            if (after < n)
                candidate = after;
            else if (wrap)
                candidate = 0;
            else {
                // Past the end without wrap, Next becomes a Last search down from n - 1.
                direction = SequenceDirection::Last;
                candidate = n - 1;
            }
            break;
        }
    }

    // Each file is opened at most once per step, also where the search
    // turns back over indices it has seen.
    std::unordered_map<size_t, bool> tried;
    // Recognition results are cached per index so the turning searches below open each file at
    // most once.
    auto accepted = [&](size_t i) {
        auto [it, fresh] = tried.try_emplace(i, false);
        if (fresh) it->second = source_->recognised(pathOf(i));
        return it->second;
    };
    bool up = direction == SequenceDirection::First || direction == SequenceDirection::Next;
    size_t i = candidate;
    bool hit = false;
    for (;;) {
        if (accepted(i)) {
            hit = true;
            break;
        }
        bool more = true;
        switch (direction) {
            // First searches forward cyclically from the candidate, Last backward.
            case SequenceDirection::First: i = (i + 1) % n; break;
            case SequenceDirection::Last: i = (i + n - 1) % n; break;
            // Without wrap, Next climbs to the end, then turns below the candidate: n 5, candidate
            // 3, files 3 and 4 unloadable tries 3, 4, then 3 (cached), 2, 1, 0 and stops.
            case SequenceDirection::Next:
                if (wrap)
                    i = (i + 1) % n;
                else if (up && i + 1 < n)
                    ++i;
                else if (i > 0) {
                    up = false;  // turned at the end: on downward
                    --i;
                } else
                    more = false;
                break;
            case SequenceDirection::Previous:
                if (wrap)
                    i = (i + n - 1) % n;
                else if (!up && i > 0)
                    --i;
                else if (i + 1 < n) {
                    up = true;  // turned at the start: on upward
                    ++i;
                } else
                    more = false;
                break;
        }
        if (!more) break;
        // A cyclic search ends where it began. A search that turned at an
        // end goes on to the other end, so the file being left (or any
        // loadable one before it) is still found: saying nothing is
        // loadable while the current file is would be wrong.
        const bool cyclic = wrap || direction == SequenceDirection::First || direction == SequenceDirection::Last;
        // A cyclic search stops after one full turn without a hit.
        if (cyclic && i == candidate) break;
    }
    if (!hit) {
        message_ = msg::NoLoadableFiles;
        return {};
    }

    std::string path = pathOf(i);
    // current_ changes only on a hit; a failed step leaves it where it was.
    current_ = path;
    keys::kSequencerSequence.set(uint32_t(direction));
    // Later preloads follow travel_: after First they go forward, after Last backward.
    travel_ = direction == SequenceDirection::First  ? SequenceDirection::Next
              : direction == SequenceDirection::Last ? SequenceDirection::Previous
                                                     : direction;

    // ready_ holds the file shown, pending_ the next, further_ the one after. Stepping from a2
    // onto pending a3 with further a4 leaves ready a3, pending a4, further empty; unused preloads
    // are discarded.
    if (ready_ && ready_->path != path) discard(ready_);
    if (pending_ && pending_->path == path) {
        discard(ready_);
        ready_ = std::move(pending_);
        pending_ = std::move(further_);
    } else if (further_ && further_->path == path) {
        discard(ready_);
        discard(pending_);
        ready_ = std::move(further_);
    } else {
        discard(further_);
        discard(pending_);
    }
    if (!deferPreload_) preloadNeighbour(i);
    return path;
}

std::optional<size_t> FileSequencer::neighbour(size_t i) const {
    const size_t n = list_.size();
    const bool wrap = keys::kSequencerWrap.enabled();
    std::optional<size_t> next;
    if (travel_ == SequenceDirection::Next) {
        if (i + 1 < n)
            next = i + 1;
        else if (wrap)
            next = 0;
    } else {
        if (i > 0)
            next = i - 1;
        else if (wrap)
            next = n - 1;
    }
    // One file with wrap on has itself as neighbour; that counts as none.
    if (next == i) return std::nullopt;
    return next;
}

void FileSequencer::preloadNeighbour(size_t i) {
    if (!keys::kSequencerPreload.enabled()) return;
    const auto next = neighbour(i);
    if (!next) return;
    const std::string path = pathOf(*next);
    // A preload already aimed at the neighbour is kept rather than restarted.
    if (pending_ && pending_->path == path) return;
    discard(further_);
    discard(pending_);
    startPreload(pending_, path);
}

std::optional<FileSequencer::Ready> FileSequencer::nextReady() const {
    // A result is offered only once its loader reported completion.
    if (!pending_ || !pending_->done) return std::nullopt;
    return Ready{pending_->path, pending_->document};
}

void FileSequencer::dropPreloads() {
    discard(further_);
    discard(pending_);
    discard(ready_);
}

void FileSequencer::preloadAfterCurrent(bool refresh) {
    maintainList(refresh);
    if (auto i = currentIndex()) {
        // Only after the next picture has loaded is a second one ahead considered.
        if (pending_ && pending_->done) preloadFurther(pending_->path);
        // A new neighbour preload starts only when no pending job exists and ready_ is empty or
        // for the current file.
        if (pending_ || (ready_ && ready_->path != current_)) return;
        preloadNeighbour(*i);
    }
}

namespace {

// Two pictures are held ahead only while they are this small together: a
// folder of huge scans keeps one, as a single preload always did.
constexpr uint64_t kTwoAheadBytes = uint64_t(512) << 20;

// The picture's size as its header gives it; unknown counts as too large.
uint64_t expectedBytes(const std::string& path) {
    DetectResult r;
    // The maximum value makes the size test in preloadFurther refuse the file.
    if (!detectFile(path, &r)) return UINT64_MAX;
    // An estimate from the header: above 8 bits per pixel counts as 3 bytes, else 1; 4000 by 3000
    // at 24 bits gives 36,000,000.
    return uint64_t(r.width) * r.height * (r.bitsPerPixel > 8 ? 3 : 1);
}

}  // namespace

void FileSequencer::preloadFurther(const std::string& path) {
    // Starts only when further_ is free and pending_ is for path.
    if (!keys::kSequencerPreload.enabled() || further_ || !pending_ || pending_->path != path) return;
    const auto i = indexOf(path), current = currentIndex();
    if (!i || !current) return;
    // Never round to the file shown (a short folder with wrapping).
    const auto next = neighbour(*i);
    if (!next || *next == *current) return;
    const std::string after = pathOf(*next);
    const uint64_t held = pending_->document->image().byteSize();
    // Written as a subtraction after checking held, so nothing overflows: held 300 MiB leaves 212
    // MiB, and a 250 MiB estimate is refused.
    if (held > kTwoAheadBytes || expectedBytes(after) > kTwoAheadBytes - held) return;
    startPreload(further_, after);
}

std::optional<size_t> FileSequencer::indexOf(const std::string& path) const {
    if (list_.empty() || directoryOf(path) != builtDirectory_) return std::nullopt;
    const std::string_view name = baseName(path);
    auto at = std::lower_bound(list_.begin(), list_.end(), name,
                               [](const DirectoryEntry& e, std::string_view n) { return nameBefore(e.name, n); });
    // Absent when the name is not in the list or the folder differs from the one listed.
    if (at == list_.end() || at->name != name) return std::nullopt;
    return size_t(at - list_.begin());
}

std::optional<size_t> FileSequencer::currentIndex() const { return indexOf(current_); }

void FileSequencer::startPreload(std::unique_ptr<Preload>& slot, const std::string& path) {
    auto job = std::make_unique<Preload>();
    // A file that is gone or not regular starts nothing and leaves the slot as it was.
    if (!source_->state(path, job->state)) return;
    job->path = path;
    job->document = std::make_shared<ImageDocument>();
    // The loader's thread is joined before the job goes.
    job->finished = std::make_unique<LoadFinishedSink>([job = job.get(), report = preloadDone_] {
        job->done = true;
        if (report) report(job->path);
    });
    job->loader = std::make_unique<FileLoader::Loader>(builtinFormats(), path, job->document, job->finished.get(),
                                                       FileLoader::Options{});
    job->loader->start();
    slot = std::move(job);
}

std::optional<FileSequencer::Preloaded> FileSequencer::takePreloaded(const std::string& path) {
    std::unique_ptr<Preload> job;
    // The job leaves its slot whichever way the check below turns out.
    if (ready_ && ready_->path == path)
        job = std::move(ready_);
    else if (pending_ && pending_->path == path)
        job = std::move(pending_);
    else if (further_ && further_->path == path)
        job = std::move(further_);
    else
        return std::nullopt;
    // Waits for a load still running before its document is used.
    job->loader->join();
    FileState now;
    // A file changed since the preload started gives nothing; the job, already joined, is freed on
    // return.
    if (!source_->state(path, now) || !(now == job->state)) return std::nullopt;
    return Preloaded{job->document, job->loader->result()};
}

std::string FileSequencer::preloadTarget() const {
    // The next file's preload takes precedence over the current one's.
    if (pending_) return pending_->path;
    return ready_ ? ready_->path : std::string();
}

void FileSequencer::waitForPreload() {
    if (further_) further_->loader->join();
    if (pending_) pending_->loader->join();
    if (ready_) ready_->loader->join();
}

int FileSequencer::rememberedStepCommand() {
    const uint32_t v = keys::kSequencerSequence.get();
    // Last and Previous give kPreviousFile; every other stored value, First included, gives
    // kNextFile.
    return v == uint32_t(SequenceDirection::Last) || v == uint32_t(SequenceDirection::Previous) ? kPreviousFile
                                                                                                : kNextFile;
}

FileSequencer::CommandResult FileSequencer::command(int id) {
    CommandResult r;
    // flip is true when set returns nonzero; callers read that as the setting now being on.
    auto flip = [](const NumericSetting& s) { return s.set(s.enabled() ? 0 : 1) != 0; };
    switch (id) {
        case kFirstFile:
        case kPreviousFile:
        case kNextFile:
        case kLastFile: {
            // Indexed by id - kFirstFile, which needs the four ids consecutive in this order.
            static constexpr SequenceDirection kByCommand[] = {SequenceDirection::First, SequenceDirection::Previous,
                                                               SequenceDirection::Next, SequenceDirection::Last};
            r.stepped = true;
            r.fileName = step(kByCommand[id - kFirstFile], keys::kSequencerRefresh.enabled());
            r.messageId = message_;
            break;
        }
        case kTogglePreload:
            // Turning preload off stops and drops all three jobs.
            if (!flip(keys::kSequencerPreload)) {
                discard(further_);
                discard(pending_);
                discard(ready_);
            }
            break;
        case kToggleWrap: flip(keys::kSequencerWrap); break;
        case kToggleRefresh:
            // Switched on, the next step rebuilds the list and starts watching;
            // switched off, the watch goes now.
            if (flip(keys::kSequencerRefresh))
                invalidate();
            else
                watch_.reset();
            break;
        // The next step lists the folder again.
        case kRefreshList: invalidate(); break;
        // Unknown ids come back with handled false.
        default: return r;
    }
    r.handled = true;
    return r;
}

}  // namespace tabrix
