// The settings file: parsed once per process for reading; every write is a locked
// read-merge-replace of the file on disk, so concurrent processes keep each other's changes.
#include "platform/settings_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/user_folders.h"

namespace tabrix::settings {

namespace {

// A settings file is a few kilobytes; anything this large is not one, and
// is neither read nor replaced.
constexpr off_t kMaxFileSize = 4 << 20;

// No key contains a line break, so this matches none.
constexpr std::string_view kNoSection = "\n";

// Filler is a run of lines that hold no setting (blank lines, comments and
// lines that cannot be read), kept as one text: a file of them then costs its
// bytes, not an object a line. BadSection is a header without its ']'.
enum class LineKind { Filler, Section, BadSection, Entry };

struct Line {
    LineKind kind;
    bool valid = false;    // Entry: the value parses
    bool blank = false;    // Filler: nothing but blank lines
    uint32_t section = 0;  // Section, BadSection, Entry: index into Document::sections
    std::string text;      // written back as it is; a Filler's lines joined by '\n'
};

struct Document {
    // 0 is the part before the first header; a broken header's name is kNoSection.
    std::vector<std::string> sections{std::string()};
    std::vector<Line> lines;
    int badLines = 0;
    int firstBad = 0;  // line number, from 1
};

// Guards everything below; also makes a process's own writes take turns.
std::mutex gFileLock;
std::string gExplicitPath;
std::string gPath;
bool gPathResolved = false;
Document gDoc;
bool gLoaded = false;
std::string gLoadFailure;  // why the loaded file could not be read
std::atomic<bool> gReadWarned{false};
void (*gBeforeRename)(const char*) = nullptr;

std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

void warn(const std::string& path, const std::string& message) {
    std::string line = "tabrix: " + (path.empty() ? std::string("settings") : path) + ": warning: " + message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// Reading problems are reported once per process: the file stays the same
// for the whole run, and every setting read from it would repeat the news.
void warnReadOnce(const std::string& path, const std::string& message) {
    if (!gReadWarned.exchange(true)) warn(path, message);
}

// An entry's name and value text, both trimmed; the line holds a '='.
std::string_view entryName(const Line& line) {
    const std::string_view t = trimBlanks(line.text);
    return trimBlanks(t.substr(0, t.find('=')));
}

std::string_view entryValueText(const Line& line) {
    const std::string_view t = trimBlanks(line.text);
    return trimBlanks(t.substr(t.find('=') + 1));
}

const std::string& sectionOf(const Document& doc, const Line& line) { return doc.sections[line.section]; }

std::string settingPath(std::string_view subkey, std::string_view name) {
    return subkey.empty() ? std::string(name) : std::string(subkey) + "\\" + std::string(name);
}

// Builds the document line by line as the file streams in. Without keepText,
// filler lines are only counted: what is read for looking values up is never
// written back.
class Parser {
public:
    explicit Parser(bool keepText) : keepText_(keepText) {}

    void feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t end = bytes.find('\n');
            if (end == std::string_view::npos) {
                partial_.append(bytes);
                return;
            }
            if (partial_.empty()) {
                line(bytes.substr(0, end));
            } else {
                partial_.append(bytes.substr(0, end));
                line(partial_);
                partial_.clear();
            }
            bytes.remove_prefix(end + 1);
        }
    }

    Document finish() {
        if (!partial_.empty()) line(partial_);
        partial_.clear();
        return std::move(doc_);
    }

private:
    void line(std::string_view raw) {
        if (number_++ == 0 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        const std::string_view t = trimBlanks(raw);
        bool bad = raw.find('\0') != std::string_view::npos;
        if (!bad && !t.empty() && t.front() == '[') {
            if (t.back() == ']') {
                doc_.sections.emplace_back(trimBlanks(t.substr(1, t.size() - 2)));
                add(Line{LineKind::Section, false, false, uint32_t(doc_.sections.size() - 1), std::string(raw)});
            } else {
                // Values under a broken header were meant for a section we
                // cannot name: keep them in the file but match them to nothing.
                doc_.sections.emplace_back(kNoSection);
                add(Line{LineKind::BadSection, false, false, uint32_t(doc_.sections.size() - 1), std::string(raw)});
                countBad();
            }
            return;
        }
        const size_t eq = t.find('=');
        if (!bad && !t.empty() && t.front() != '#' && t.front() != ';' && eq != std::string_view::npos && eq > 0) {
            StoredValue ignored;
            const std::string path = settingPath(doc_.sections.back(), trimBlanks(t.substr(0, eq)));
            const bool valid = parseValueTextFor(path, trimBlanks(t.substr(eq + 1)), ignored);
            if (!valid) countBad();
            add(Line{LineKind::Entry, valid, false, uint32_t(doc_.sections.size() - 1), std::string(raw)});
            return;
        }
        const bool blank = t.empty() && !bad;
        if (!blank && !bad && t.front() != '#' && t.front() != ';') bad = true;
        if (bad) countBad();
        if (!doc_.lines.empty() && doc_.lines.back().kind == LineKind::Filler) {
            Line& filler = doc_.lines.back();
            filler.blank = filler.blank && blank;
            if (keepText_) {
                filler.text += '\n';
                filler.text.append(raw);
            }
            return;
        }
        add(Line{LineKind::Filler, false, blank, 0, keepText_ ? std::string(raw) : std::string()});
    }

    void add(Line&& line) { doc_.lines.push_back(std::move(line)); }
    void countBad() {
        if (doc_.badLines++ == 0) doc_.firstBad = number_;
    }

    bool keepText_;
    Document doc_;
    std::string partial_;
    int number_ = 0;
};

std::string serialize(const Document& doc) {
    std::string out;
    for (const Line& line : doc.lines) {
        out += line.text;
        out += '\n';
    }
    return out;
}

bool matches(const Document& doc, const Line& line, std::string_view subkey, std::string_view name) {
    return line.kind == LineKind::Entry && sameName(sectionOf(doc, line), subkey) && sameName(entryName(line), name);
}

bool isHeader(const Line& line) { return line.kind == LineKind::Section || line.kind == LineKind::BadSection; }
bool isBlank(const Line& line) { return line.kind == LineKind::Filler && line.blank; }

Line entryLine(uint32_t section, std::string_view name, const StoredValue& value) {
    return Line{LineKind::Entry, true, false, section, std::string(name) + "=" + formatValueText(value)};
}

// Drops the blank lines at the end, also those that close a filler run.
void dropTrailingBlankLines(Document& doc) {
    std::vector<Line>& lines = doc.lines;
    while (!lines.empty() && isBlank(lines.back())) lines.pop_back();
    if (lines.empty() || lines.back().kind != LineKind::Filler) return;
    std::string& text = lines.back().text;
    for (size_t cut; (cut = text.rfind('\n')) != std::string::npos && trimBlanks(text.substr(cut + 1)).empty();)
        text.erase(cut);
}

// Drops the headers of sections that hold nothing but blank lines, and
// blank lines at the end, so removing a value leaves no litter.
void tidy(Document& doc) {
    std::vector<Line>& lines = doc.lines;
    for (size_t i = 0; i < lines.size();) {
        if (lines[i].kind != LineKind::Section) {
            ++i;
            continue;
        }
        size_t j = i + 1;
        while (j < lines.size() && isBlank(lines[j])) ++j;
        if (j == lines.size() || isHeader(lines[j]))
            lines.erase(lines.begin() + std::ptrdiff_t(i), lines.begin() + std::ptrdiff_t(j));
        else
            i = j;
    }
    dropTrailingBlankLines(doc);
}

// Applies one change; false when the document already says so.
bool apply(Document& doc, std::string_view subkey, std::string_view name, const std::optional<StoredValue>& value) {
    std::vector<Line>& lines = doc.lines;
    std::vector<size_t> found;
    for (size_t i = 0; i < lines.size(); ++i)
        if (matches(doc, lines[i], subkey, name)) found.push_back(i);

    if (!value) {
        if (found.empty()) return false;
        for (auto it = found.rbegin(); it != found.rend(); ++it) lines.erase(lines.begin() + std::ptrdiff_t(*it));
        tidy(doc);
        return true;
    }
    if (!found.empty()) {
        // The last one is what a reader sees; earlier duplicates go.
        Line& last = lines[found.back()];
        if (found.size() == 1 && last.valid) {
            StoredValue stored;
            if (parseValueText(entryValueText(last), stored) && stored == *value) return false;
        }
        last = entryLine(last.section, std::string(entryName(last)), *value);
        found.pop_back();
        for (auto it = found.rbegin(); it != found.rend(); ++it) lines.erase(lines.begin() + std::ptrdiff_t(*it));
        return true;
    }
    // A new value goes after the last value of its section, or right after
    // the header: comments further down tend to introduce the next section.
    // Values without a section live before the first header.
    std::optional<size_t> header;
    if (!subkey.empty()) {
        for (size_t i = lines.size(); i-- > 0;)
            if (lines[i].kind == LineKind::Section && sameName(sectionOf(doc, lines[i]), subkey)) {
                header = i;
                break;
            }
    }
    if (header || subkey.empty()) {
        size_t begin = header ? *header + 1 : 0;
        size_t at = begin;
        for (size_t i = begin; i < lines.size() && !isHeader(lines[i]); ++i)
            if (lines[i].kind == LineKind::Entry) at = i + 1;
        const uint32_t section = header ? lines[*header].section : 0;
        lines.insert(lines.begin() + std::ptrdiff_t(at), entryLine(section, name, *value));
        return true;
    }
    dropTrailingBlankLines(doc);
    if (!lines.empty()) lines.push_back(Line{LineKind::Filler, false, true, 0, {}});
    doc.sections.emplace_back(subkey);
    const uint32_t section = uint32_t(doc.sections.size() - 1);
    lines.push_back(Line{LineKind::Section, false, false, section, "[" + std::string(subkey) + "]"});
    lines.push_back(entryLine(section, name, *value));
    return true;
}

std::string absolutePath(std::string p) {
    if (p.empty() || p.front() == '/') return p;
    std::vector<char> buf(4096);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return p;
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data()) + "/" + p;
}

// With gFileLock held.
const std::string& resolvedPath() {
    if (gPathResolved) return gPath;
    gPathResolved = true;
    if (!gExplicitPath.empty()) {
        gPath = absolutePath(gExplicitPath);
    } else if (const char* env = std::getenv("TABRIX_INI"); env && *env) {
        gPath = absolutePath(env);
    } else {
        // A relative XDG_CONFIG_HOME is invalid and ignored.
        std::string base;
        if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
            base = xdg;
        } else if (std::string home = homeFolder(); !home.empty()) {
            base = home + "/.config";
        }
        gPath = base.empty() ? std::string() : base + "/tabrix/Tabrix.INI";
    }
    return gPath;
}

enum class ReadResult { Ok, Missing, Failed };

std::string notRegularReason(mode_t mode) {
    if (S_ISDIR(mode)) return std::strerror(EISDIR);
    const char* what = S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket" : S_ISCHR(mode) ? "a character device"
                       : S_ISBLK(mode)                             ? "a block device"
                                                                   : "of another kind";
    return std::string("not a regular file but ") + what;
}

// Streams the file through the parser, so reading it costs a buffer.
ReadResult readFile(const std::string& path, Parser& parser, std::string& reason) {
    int fd;
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int error = errno;
        reason = std::strerror(error);
        return error == ENOENT || error == ENOTDIR ? ReadResult::Missing : ReadResult::Failed;
    }
    struct stat st;
    ReadResult result = ReadResult::Ok;
    if (fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
        result = ReadResult::Failed;
    } else if (!S_ISREG(st.st_mode)) {
        reason = notRegularReason(st.st_mode);
        result = ReadResult::Failed;
    } else if (st.st_size > kMaxFileSize) {
        reason = std::strerror(EFBIG);
        result = ReadResult::Failed;
    } else {
        char buf[8192];
        size_t total = 0;
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                reason = std::strerror(errno);
                result = ReadResult::Failed;
                break;
            }
            if (n == 0) break;
            parser.feed(std::string_view(buf, size_t(n)));
            total += size_t(n);
            if (total > size_t(kMaxFileSize)) {
                reason = std::strerror(EFBIG);
                result = ReadResult::Failed;
                break;
            }
        }
    }
    close(fd);
    return result;
}

std::string unreadableLinesMessage(const Document& doc) {
    std::string s = doc.badLines == 1 ? "line " + std::to_string(doc.firstBad) + " cannot be read"
                                      : std::to_string(doc.badLines) + " lines cannot be read, the first is line " +
                                            std::to_string(doc.firstBad);
    return s + "; the settings there keep their defaults";
}

// With gFileLock held. A file that cannot be read warns, unless failure
// takes the reason instead; false then.
bool ensureLoaded(std::string* failure = nullptr) {
    if (gLoaded) return gLoadFailure.empty();
    gLoaded = true;
    gDoc = Document();
    gLoadFailure.clear();
    const std::string& path = resolvedPath();
    if (path.empty()) return true;
    Parser parser(false);
    std::string reason;
    switch (readFile(path, parser, reason)) {
        case ReadResult::Missing: return true;
        case ReadResult::Failed:
            gLoadFailure = reason;
            if (failure)
                *failure = reason;
            else
                warnReadOnce(path, "cannot read the settings file (" + reason + "); defaults are used");
            return false;
        case ReadResult::Ok: break;
    }
    gDoc = parser.finish();
    if (gDoc.badLines) warnReadOnce(path, unreadableLinesMessage(gDoc));
    return true;
}

bool sectionExists(std::string_view subkey) {
    for (const Line& line : gDoc.lines)
        if ((line.kind == LineKind::Section || line.kind == LineKind::Entry) && sameName(sectionOf(gDoc, line), subkey))
            return true;
    return false;
}

// Creates the folder and any missing parents, private to the user.
bool makeFolders(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) {
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    size_t cut = dir.find_last_of('/');
    if (cut == std::string::npos || cut == 0) return false;
    if (!makeFolders(dir.substr(0, cut))) return false;
    return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Temporary files left by a writer that died; only called with the lock
// file held, when no live writer can own one.
void removeStaleTemporaries(const std::string& dir, const std::string& prefix) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix)
            unlink((dir + "/" + std::string(name)).c_str());
    }
    closedir(d);
}

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Writes content beside target and renames it over target, so a reader or
// a crash sees either the old file or the new one.
bool replaceFile(const std::string& dir, const std::string& target, const std::string& content,
                 std::optional<mode_t> keepMode) {
    std::string temp = target + ".tmp-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = writeAll(fd, content) && (!keepMode || fchmod(fd, *keepMode) == 0) && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && gBeforeRename) gBeforeRename(temp.c_str());
    if (ok && rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return false;
    }
    // The rename itself must survive a power loss too.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

class LockFile {
public:
    explicit LockFile(const std::string& path) {
        do {
            fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) return;
        int r;
        do {
            r = flock(fd_, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            int saved = errno;
            close(fd_);
            fd_ = -1;
            errno = saved;
        }
    }
    ~LockFile() {
        if (fd_ >= 0) close(fd_);  // closing releases the lock
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

bool validName(std::string_view name) {
    if (name.empty() || name != trimBlanks(name)) return false;
    if (name.front() == '#' || name.front() == ';' || name.front() == '[') return false;
    for (char c : name)
        if (c == '=' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

bool validSubkey(std::string_view subkey) {
    if (subkey != trimBlanks(subkey)) return false;
    for (char c : subkey)
        if (static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

// With gFileLock held. One change, merged into the file as it is now on disk.
bool writeChange(std::string_view subkey, std::string_view name, const std::optional<StoredValue>& value) {
    const std::string path = resolvedPath();
    auto failed = [&](const std::string& why) {
        std::string setting = subkey.empty() ? std::string(name) : std::string(subkey) + "\\" + std::string(name);
        warn(path, "cannot save the setting " + setting + " (" + why + "); the change lasts until Tabrix exits");
        return false;
    };
    if (path.empty()) return failed("no settings folder: HOME is not set");
    if (!validSubkey(subkey) || !validName(name)) return failed("the name cannot be kept in the settings file");

    // Through a symbolic link to the file it names, so the link survives.
    std::string target = path;
    struct stat lst;
    if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    size_t cut = target.find_last_of('/');
    std::string dir = cut == 0 ? std::string("/") : target.substr(0, cut);
    std::string base = target.substr(cut + 1);

    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    if (!value && !exists && errno == ENOENT) {
        // Nothing stored means nothing to remove; reading must not create files.
        gDoc = Document();
        gLoaded = true;
        gLoadFailure.clear();
        return true;
    }
    if (!makeFolders(dir)) return failed(std::strerror(errno));
    LockFile lock(target + ".lock");
    if (!lock.held()) return failed(std::strerror(errno));
    removeStaleTemporaries(dir, base + ".tmp-");

    Parser parser(true);
    std::string reason;
    Document doc;
    std::optional<mode_t> mode;
    switch (readFile(target, parser, reason)) {
        case ReadResult::Missing: break;
        case ReadResult::Failed: return failed("the settings file cannot be read: " + reason);
        case ReadResult::Ok:
            doc = parser.finish();
            if (doc.badLines) warnReadOnce(path, unreadableLinesMessage(doc));
            if (stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
            break;
    }
    if (apply(doc, subkey, name, value)) {
        if (!replaceFile(dir, target, serialize(doc), mode)) return failed(std::strerror(errno));
    }
    gDoc = std::move(doc);
    gLoaded = true;
    gLoadFailure.clear();
    return true;
}

bool fileCreateKey(std::string_view subkey, StoreKey& key) {
    key.subkey = std::string(subkey);
    return true;
}

bool fileDeleteValue(const StoreKey& key, std::string_view name) {
    std::lock_guard lock(gFileLock);
    return writeChange(key.subkey, name, std::nullopt);
}

bool fileOpenKey(std::string_view subkey, StoreKey& key) {
    std::lock_guard lock(gFileLock);
    ensureLoaded();
    if (!sectionExists(subkey)) return false;
    key.subkey = std::string(subkey);
    return true;
}

bool fileQueryValue(const StoreKey& key, std::string_view name, StoredValue& value) {
    std::lock_guard lock(gFileLock);
    ensureLoaded();
    for (auto it = gDoc.lines.rbegin(); it != gDoc.lines.rend(); ++it) {
        if (!matches(gDoc, *it, key.subkey, name)) continue;
        return it->valid && parseValueTextFor(settingPath(key.subkey, name), entryValueText(*it), value);
    }
    return false;
}

bool fileSetValue(const StoreKey& key, std::string_view name, const StoredValue& value) {
    std::lock_guard lock(gFileLock);
    return writeChange(key.subkey, name, value);
}

void forgetFile() { resetFileStateForTesting(); }

constexpr StoreFunctions kFileStore{fileCreateKey, fileDeleteValue, fileOpenKey, fileQueryValue, fileSetValue,
                                    forgetFile};

}  // namespace

const StoreFunctions& fileStore() { return kFileStore; }

void setFilePath(std::string path) {
    std::lock_guard lock(gFileLock);
    gExplicitPath = std::move(path);
    gPathResolved = false;
    gLoaded = false;
    gLoadFailure.clear();
    gDoc = Document();
}

bool loadFile(std::string* failure) {
    std::lock_guard lock(gFileLock);
    const bool loaded = ensureLoaded(failure);
    if (!loaded && failure) *failure = gLoadFailure;
    return loaded;
}

bool fileNamedByUser() {
    if (const char* env = std::getenv("TABRIX_INI"); env && *env) return true;
    std::lock_guard lock(gFileLock);
    return !gExplicitPath.empty();
}

std::vector<std::pair<std::string, StoredValue>> fileValues() {
    std::lock_guard lock(gFileLock);
    ensureLoaded();
    std::vector<std::pair<std::string, StoredValue>> out;
    for (const Line& line : gDoc.lines) {
        if (line.kind != LineKind::Entry || !line.valid || sectionOf(gDoc, line) == kNoSection) continue;
        std::string path = settingPath(sectionOf(gDoc, line), entryName(line));
        StoredValue value;
        if (parseValueTextFor(path, entryValueText(line), value)) out.emplace_back(std::move(path), std::move(value));
    }
    return out;
}

std::string filePath() {
    std::lock_guard lock(gFileLock);
    return resolvedPath();
}

void setBeforeRenameHookForTesting(void (*hook)(const char*)) {
    std::lock_guard lock(gFileLock);
    gBeforeRename = hook;
}

void resetFileStateForTesting() {
    std::lock_guard lock(gFileLock);
    gPathResolved = false;
    gLoaded = false;
    gLoadFailure.clear();
    gDoc = Document();
    gReadWarned.store(false);
}

}  // namespace tabrix::settings
