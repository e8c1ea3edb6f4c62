// tabrix --convert FORMAT --out-dir DIR FILE...: the batch converter on the
// command line, and --set-mtime, its time-stamp items.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/batch.h"
#include "app/operations.h"
#include "app/runner.h"
#include "convert/converter.h"
#include "convert/script.h"
#include "core/registry.h"
#include "core/strings.h"
#include "platform/files.h"

namespace tabrix::app {

namespace {

using namespace FileConverter;

bool hasGlobCharacters(const std::string& s) { return s.find_first_of("*?[") != std::string::npos; }

// A quoted pattern the shell left alone is expanded here, but only when no
// file has that very name.
bool expand(const std::string& arg, std::vector<std::string>& out) {
    struct stat st;
    if (!hasGlobCharacters(arg) || ::lstat(arg.c_str(), &st) == 0) {
        out.push_back(arg);
        return true;
    }
    glob_t g{};
    const int rc = ::glob(arg.c_str(), 0, nullptr, &g);
    if (rc == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
    globfree(&g);
    if (rc != 0) out.push_back(arg);  // the load reports it missing
    return true;
}

// One line without its newline; false at the end of the stream. Plain stdio:
// the C++ streams' start-up alone is a visible part of a small conversion.
bool readLine(std::FILE* in, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(in)) != EOF && c != '\n') line.push_back(char(c));
    return c == '\n' || !line.empty();
}

bool readList(const std::string& list, std::vector<std::string>& out, std::string& why) {
    std::FILE* in = stdin;
    if (list != "-") {
        in = std::fopen(list.c_str(), "rb");
        if (!in) {
            why = "--files-from " + list + ": " + std::strerror(errno);
            return false;
        }
    }
    std::string line;
    while (readLine(in, line))
        if (!line.empty()) out.push_back(line);
    const bool failed = std::ferror(in);
    if (in != stdin) std::fclose(in);
    if (failed) {
        why = "--files-from " + list + ": cannot be read";
        return false;
    }
    return true;
}

const char* statusWord(Outcome o) {
    switch (o) {
        case Outcome::Converted: return "converted";
        case Outcome::Partial: return "partial";
        case Outcome::Skipped: return "skipped";
        case Outcome::Failed: return "failed";
        case Outcome::Cancelled: return "cancelled";
    }
    return "failed";
}

std::string jsonLine(const std::string& file, const ItemResult& r, FormatCode format, bool withFormat) {
    std::string out = "{\"file\":";
    appendJsonString(out, file);
    out += ",\"target\":";
    if (r.target.empty()) out += "null";
    else appendJsonString(out, r.target);
    out += ",\"format\":";
    if (withFormat) appendJsonString(out, format.str());
    else out += "null";
    out += ",\"status\":\"";
    out += statusWord(r.outcome);
    out += "\",\"message_id\":" + std::to_string(r.messageId) + ",\"message\":";
    if (r.message.empty()) out += "null";
    else appendJsonString(out, r.message);
    out += ",\"warnings\":[";
    for (size_t i = 0; i < r.warnings.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, r.warnings[i]);
    }
    out += "],\"source_deleted\":";
    out += r.sourceDeleted ? "true" : "false";
    out += ",\"bytes\":" + std::to_string(r.bytes) + "}";
    return out;
}

// Collects the workers' results and shows them in input order.
class BatchOwner : public ConverterOwner {
public:
    explicit BatchOwner(size_t count) : results_(count), done_(count, false), percent_(count, 0) {}

    void itemStarted(size_t index) override {
        std::lock_guard lock(mutex_);
        ++running_;
        current_ = index;
    }
    void itemProgress(size_t index, uint32_t percent) override {
        std::lock_guard lock(mutex_);
        percent_[index] = percent;
        current_ = index;
    }
    void itemDone(size_t index, const ItemResult& result) override {
        {
            std::lock_guard lock(mutex_);
            results_[index] = result;
            done_[index] = true;
            --running_;
            ++finished_;
        }
        changed_.notify_all();
    }
    // Marks an item finished without a worker (planned skips and failures).
    void settle(size_t index, ItemResult result) {
        std::lock_guard lock(mutex_);
        results_[index] = std::move(result);
        done_[index] = true;
        ++finished_;
    }

    // Waits up to wait for a change; returns the items now finished in order
    // from next on.
    template <typename F>
    void drain(size_t& next, std::chrono::milliseconds wait, F show) {
        std::unique_lock lock(mutex_);
        if (next < done_.size() && !done_[next]) changed_.wait_for(lock, wait);
        while (next < done_.size() && done_[next]) {
            const ItemResult r = results_[next];
            const size_t i = next++;
            lock.unlock();
            show(i, r);
            lock.lock();
        }
    }
    struct Snapshot {
        size_t finished, running, current;
        uint32_t percent;
    };
    Snapshot snapshot() {
        std::lock_guard lock(mutex_);
        return {finished_, running_, current_, current_ < percent_.size() ? percent_[current_] : 0};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ItemResult> results_;
    std::vector<bool> done_;
    std::vector<uint32_t> percent_;
    size_t running_ = 0, finished_ = 0, current_ = 0;
};

struct Tally {
    size_t converted = 0, skipped = 0, partial = 0, failed = 0, cancelled = 0;
    void add(Outcome o) {
        switch (o) {
            case Outcome::Converted: ++converted; break;
            case Outcome::Skipped: ++skipped; break;
            case Outcome::Partial: ++partial; break;
            case Outcome::Failed: ++failed; break;
            case Outcome::Cancelled: ++cancelled; break;
        }
    }
    int status() const { return failed ? kExitFailed : partial ? kExitPartial : kExitOk; }
};

// Runs the items on jobs workers and shows each result, in input order.
Tally runItems(const FormatRegistry& registry, std::vector<ConvertItem> items,
               const std::vector<std::optional<ItemResult>>& settled, uint32_t jobs, bool json, bool withFormat,
               FormatCode format) {
    const size_t count = items.size();
    std::vector<std::string> names(count);
    for (size_t i = 0; i < count; ++i) names[i] = items[i].source;
    BatchOwner owner(count);
    // Items already decided take no worker: the queue holds the rest.
    std::vector<ConvertItem> work;
    std::vector<size_t> workIndex;
    for (size_t i = 0; i < count; ++i) {
        if (settled[i]) {
            owner.settle(i, *settled[i]);
        } else {
            workIndex.push_back(i);
            work.push_back(std::move(items[i]));
        }
    }
    // The owner sees queue positions; map them back to input order.
    class Mapped : public ConverterOwner {
    public:
        Mapped(BatchOwner& owner, const std::vector<size_t>& index) : owner_(owner), index_(index) {}
        void itemStarted(size_t i) override { owner_.itemStarted(index_[i]); }
        void itemProgress(size_t i, uint32_t p) override { owner_.itemProgress(index_[i], p); }
        void itemDone(size_t i, const ItemResult& r) override { owner_.itemDone(index_[i], r); }

    private:
        BatchOwner& owner_;
        const std::vector<size_t>& index_;
    } mapped(owner, workIndex);
    Queue queue(std::move(work));
    std::vector<std::unique_ptr<Converter>> workers;
    const uint32_t n = std::max<uint32_t>(1, std::min<uint32_t>(jobs, uint32_t(std::max<size_t>(1, workIndex.size()))));
    for (uint32_t i = 0; i < n; ++i) {
        workers.push_back(std::make_unique<Converter>(registry, queue, mapped));
        workers.back()->start();
    }

    const bool terminal = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    bool lineShown = false;
    auto clearLine = [&] {
        if (lineShown) {
            std::fputs("\r\033[K", stderr);
            lineShown = false;
        }
    };
    Tally tally;
    size_t next = 0;
    auto show = [&](size_t i, const ItemResult& r) {
        clearLine();
        tally.add(r.outcome);
        if (json) {
            std::printf("%s\n", jsonLine(names[i], r, format, withFormat).c_str());
            flushStandardOutput();
        }
        for (const std::string& w : r.warnings) printError(names[i], "warning: " + w);
        if (r.outcome == Outcome::Failed || r.outcome == Outcome::Partial) printError(names[i], r.message);
        else if (r.outcome == Outcome::Skipped && !r.message.empty()) printError(names[i], r.message);
    };
    while (next < count) {
        if (interrupted()) queue.stop();
        owner.drain(next, std::chrono::milliseconds(100), show);
        if (queue.stopped() && next < count) {
            // Wait for the items in hand; the rest never started.
            bool busy = true;
            while (busy) {
                owner.drain(next, std::chrono::milliseconds(50), show);
                busy = owner.snapshot().running > 0;
            }
            owner.drain(next, std::chrono::milliseconds(0), show);
            break;
        }
        if (terminal && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500) && next < count) {
            const BatchOwner::Snapshot s = owner.snapshot();
            std::fprintf(stderr, "\r\033[K[%zu/%zu, %zu running] %s %u%%", s.finished, count, s.running,
                         shownOn(stderr, names[std::min(s.current, count - 1)]).c_str(), s.percent);
            std::fflush(stderr);
            lineShown = true;
        }
    }
    for (auto& w : workers) w->join();
    clearLine();
    // Items that never started because of an interrupt.
    for (; next < count; ++next) tally.add(Outcome::Cancelled);
    return tally;
}

void printSummary(const Tally& t, size_t count, bool json) {
    std::FILE* out = json ? stderr : stdout;
    std::fprintf(out, "%zu file%s: %zu converted, %zu skipped, %zu partial, %zu failed", count, count == 1 ? "" : "s",
                 t.converted, t.skipped, t.partial, t.failed);
    if (t.cancelled) std::fprintf(out, ", %zu not done (interrupted)", t.cancelled);
    std::fputc('\n', out);
}

// The answer to "the target exists" on a terminal, for one item or all.
class Asker {
public:
    IfExists operator()(const PlannedItem& p) {
        if (all_) return *all_;
        for (;;) {
            std::fprintf(stderr, "tabrix: %s exists%s: [r]eplace, [s]kip, re[n]ame, [R]eplace all, [S]kip all, "
                                 "re[N]ame all, [q]uit? ",
                         shownOn(stderr, p.target).c_str(),
                         p.conflict == Conflict::SameFile ? " (it is the source itself)" : "");
            std::fflush(stderr);
            std::string answer;
            if (!readLine(stdin, answer)) return IfExists::Ask;
            if (answer == "r") return IfExists::Replace;
            if (answer == "s") return IfExists::Skip;
            if (answer == "n") return IfExists::Rename;
            if (answer == "R") return *(all_ = IfExists::Replace);
            if (answer == "S") return *(all_ = IfExists::Skip);
            if (answer == "N") return *(all_ = IfExists::Rename);
            if (answer == "q") return IfExists::Ask;
        }
    }

private:
    std::optional<IfExists> all_;
};

uint32_t jobCount(uint32_t jobs) {
    if (jobs) return jobs;
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Sources from the arguments and the list, patterns expanded, then the
// shard's slice; false with why on a usage error.
bool collectSources(const BatchSources& request, std::vector<std::string>& sources, std::string& why) {
    std::vector<std::string> all;
    for (const std::string& f : request.files) expand(f, all);
    if (!request.filesFrom.empty() && !readList(request.filesFrom, all, why)) return false;
    for (const std::string& f : all)
        if (f == "-") {
            why = "standard input has no name to convert into a folder: give files, or --files-from -";
            return false;
        }
    if (request.shardCount) {
        // Slices of the sorted list, dealt in turn: the same on every
        // machine whatever the order of the arguments.
        std::vector<size_t> order(all.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all[a] < all[b]; });
        std::vector<bool> mine(all.size(), false);
        for (size_t rank = 0; rank < order.size(); ++rank)
            if (rank % request.shardCount == request.shardIndex - 1) mine[order[rank]] = true;
        for (size_t i = 0; i < all.size(); ++i)
            if (mine[i]) sources.push_back(all[i]);
    } else {
        sources = std::move(all);
    }
    return true;
}

}  // namespace

int useScriptSettings(const FormatRegistry& registry, const Script& script, const std::string& name,
                      BatchRequest& request) {
    const std::vector<ScriptProblem> problems = scriptProblems(script);
    for (const ScriptProblem& p : problems) printError(name, p.text);
    if (!problems.empty())
        return usageError("the script " + name + " names places of another system: nothing was converted");
    for (const ScriptOperation& op : script) {
        if (const auto* f = op.as<ConvertOperation::FileFormatParams>()) {
            const WriterEntry* writer = registry.writer(f->filetype);
            if (!writer || !writer->create)
                return usageError("the script " + name + " sets the output format \"" + f->filetype.str() +
                                  "\", which cannot be written");
            if (f->filetype != request.format)
                printError(name, "warning: the script's output format \"" + f->filetype.str() + "\" replaces \"" +
                                     request.format.str() + "\"");
            request.format = f->filetype;
            request.saveMask = f->savemask;
        } else if (const auto* d = op.as<ConvertOperation::TargetDirParams>()) {
            if (!d->useoriginaldir && d->dirname.empty()) continue;
            const std::string folder = d->useoriginaldir ? std::string() : d->dirname;
            if (folder != request.outDir)
                printError(name, "warning: the script's output folder (" +
                                     (folder.empty() ? std::string("each source's own") : folder) + ") replaces " +
                                     (request.outDir.empty() ? std::string("each source's own") : request.outDir));
            request.outDir = folder;
        }
    }
    return kExitOk;
}

int commandBatch(const FormatRegistry& registry, const BatchRequest& request) {
    struct stat st;
    // An empty folder: each file goes beside its source.
    if (!request.outDir.empty()) {
        if (::stat(request.outDir.c_str(), &st) != 0)
            return usageError("--out-dir " + request.outDir + ": " + std::strerror(errno));
        if (!S_ISDIR(st.st_mode)) return usageError("--out-dir " + request.outDir + ": " + std::strerror(ENOTDIR));
        if (!request.dryRun && ::access(request.outDir.c_str(), W_OK | X_OK) != 0)
            return usageError("--out-dir " + request.outDir + ": " + std::strerror(errno));
    }
    std::vector<std::string> sources;
    std::string why;
    if (!collectSources(request.sources, sources, why)) return usageError(why);

    const bool terminal = isatty(STDIN_FILENO) != 0 && isatty(STDERR_FILENO) != 0;
    IfExists policy = request.ifExists ? *request.ifExists : terminal ? IfExists::Ask : IfExists::Skip;
    if (request.dryRun && policy == IfExists::Ask) policy = IfExists::Skip;
    Asker asker;
    const auto plan = planTargets(registry, sources, request.outDir, request.format, policy,
                                  [&](const PlannedItem& p) { return asker(p); });
    if (!plan) {
        std::fprintf(stderr, "tabrix: nothing was converted\n");
        return kExitFailed;
    }
    size_t existing = 0;
    for (const PlannedItem& p : *plan) existing += p.conflict == Conflict::Exists || p.conflict == Conflict::SameFile;
    if (!request.ifExists && !terminal && existing && !request.dryRun)
        printError(request.outDir.empty() ? std::string("tabrix") : request.outDir, "warning: " + std::to_string(existing) +
                                       " target(s) exist and are skipped (--if-exists replace or rename to change that)");

    if (request.dryRun) {
        for (const PlannedItem& p : *plan) {
            std::string note;
            if (p.conflict == Conflict::TakenInRun)
                note = p.fails ? " (fails: " + p.earlierSource + " is converted to the same name)"
                               : " (renamed: " + p.earlierSource + " is converted to " + p.wanted + ")";
            else if (p.conflict != Conflict::None)
                note = std::string(p.conflict == Conflict::SameFile ? " (exists: it is the source itself; "
                                                                    : " (exists; ") +
                       (p.action == IfExists::Skip ? "skipped)" : p.action == IfExists::Rename ? "renamed)" : "replaced)");
            const bool writes = !p.fails && p.action != IfExists::Skip;
            std::printf("%s %s -> %s%s\n", writes ? "convert" : p.fails ? "fail" : "skip",
                        shownOn(stdout, p.source).c_str(), shownOn(stdout, p.target).c_str(), note.c_str());
        }
        return finishStandardOutput(kExitOk);
    }

    auto conversion = std::make_shared<Conversion>();
    conversion->format = request.format;
    conversion->deleteSource = request.deleteSource;
    conversion->allowPartialReplace = request.allowPartial;
    conversion->save = SaveOptions::fromSettings();
    conversion->save.saveMask = request.saveMask;
    if (request.operations) conversion->operations = request.operations;

    std::vector<ConvertItem> items(plan->size());
    std::vector<std::optional<ItemResult>> settled(plan->size());
    for (size_t i = 0; i < plan->size(); ++i) {
        const PlannedItem& p = (*plan)[i];
        ConvertItem& item = items[i];
        item.kind = ConvertItem::Kind::Format;
        item.source = p.source;
        item.conversion = conversion;
        item.target = p.target;
        item.replace = p.conflict != Conflict::None && p.action == IfExists::Replace;
        item.rename = policy == IfExists::Rename;
        if (p.fails) {
            ItemResult r;
            r.outcome = Outcome::Failed;
            r.target = p.target;
            r.messageId = msg::ConversionFailed;
            r.message = "not written: " + p.earlierSource + " is converted to the same name " + p.target +
                        " (--if-exists rename gives each its own)";
            settled[i] = r;
        } else if (p.action == IfExists::Skip) {
            ItemResult r;
            r.outcome = Outcome::Skipped;
            r.target = p.target;
            settled[i] = r;
        }
    }
    const Tally tally = runItems(registry, std::move(items), settled, jobCount(request.jobs), request.json, true,
                                 request.format);
    printSummary(tally, plan->size(), request.json);
    if (interrupted()) return interruptedStatus();
    return finishStandardOutput(tally.status());
}

int commandSetTime(const FormatRegistry& registry, TimeStampMode mode, const BatchSources& request, bool json,
                   uint32_t jobs) {
    std::vector<std::string> sources;
    std::string why;
    if (!collectSources(request, sources, why)) return usageError(why);
    std::vector<ConvertItem> items(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        items[i].kind = ConvertItem::Kind::TimeStamp;
        items[i].source = sources[i];
        items[i].stamp = mode;
    }
    const std::vector<std::optional<ItemResult>> settled(sources.size());
    const Tally tally = runItems(registry, std::move(items), settled, jobCount(jobs), json, false, FormatCode());
    if (tally.failed || json) printSummary(tally, sources.size(), json);
    if (interrupted()) return interruptedStatus();
    return finishStandardOutput(tally.status());
}

}  // namespace tabrix::app
