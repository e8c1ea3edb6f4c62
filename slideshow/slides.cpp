// The slide record's defaults, "Copy slide settings", and the show file's
// text format.
#include <algorithm>
#include <array>
#include <cstring>

#include "core/errors.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "slideshow/slideshow.h"

namespace tabrix {

// The settings give the advance mode, time and notes switch; the name and note text stay empty.
Slide defaultSlide() {
    Slide s;
    s.useTimer = keys::kSlideDefaultUseTimer.enabled();
    s.displayTime = keys::kSlideDefaultDspTime.get();
    s.showNotes = keys::kSlideDefaultDspNotes.enabled();
    return s;
}

// CopyAll overrides the four separate switches.
SlideCopySelection SlideCopySelection::fromSettings() {
    if (keys::kSlideCopyAll.enabled()) return {true, true, true, true};
    return {keys::kSlideCopyUseTimer.enabled(), keys::kSlideCopyDspTime.enabled(),
            keys::kSlideCopyDspNotes.enabled(), keys::kSlideCopyNoteText.enabled()};
}

void copySlideSettings(const Slide& source, std::span<Slide> targets, const SlideCopySelection& selection) {
    // Copy first: source may be one of the targets.
    const Slide from = source;
    // Only the selected fields are written, so fileName, serialNumber and followsShowDelay of each
    // target are kept.
    for (Slide& t : targets) {
        if (selection.useTimer) t.useTimer = from.useTimer;
        if (selection.displayTime) t.displayTime = from.displayTime;
        if (selection.showNotes) t.showNotes = from.showNotes;
        if (selection.noteText) t.notes = from.notes;
    }
}

void copySlideSettings(const Slide& source, std::span<Slide> targets) {
    copySlideSettings(source, targets, SlideCopySelection::fromSettings());
}

namespace {

// In index order: a line belongs to the first of these it contains.
constexpr std::array<std::string_view, 10> kKeywords = {
    "Tabrix SlideShow", "BeginShow", "EndShow",  "BeginImage", "EndImage",
    "FileName",         "UseTimer",  "DisplayTime", "ShowInfo",   "Information"};
// The enumerators are indices into kKeywords, so both must keep the same order; apply and
// writeSlideshow rely on it.
enum Keyword { kHeader, kBeginShow, kEndShow, kBeginImage, kEndImage, kFileName, kUseTimer, kDisplayTime,
               kShowInfo, kInformation };

// writeLine indents by three spaces per nesting level and pads each keyword to 14 columns; "Tabrix
// SlideShow" is longer and gets no padding.
constexpr int kIndentPerLevel = 3;
constexpr int kKeywordField = 14;

// Folds ASCII letters only, independent of the locale, so a byte keeps its position in the folded
// copy.
char fold(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// lowerPrefix must already be lower case; only text is folded.
bool startsWithFolded(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i)
        if (fold(text[i]) != lowerPrefix[i]) return false;
    return true;
}

// LF is missing because lines arrive without it; CR is included because a bare CR can stay inside
// a line.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Yes and No by their first three and two characters; anything else keeps
// the current value.
void readSwitch(std::string_view value, bool& target) {
    if (startsWithFolded(value, "yes"))
        target = true;
    else if (startsWithFolded(value, "no"))
        target = false;
}

// Leading decimal digits; false when there are none. Saturates rather than
// wrapping, so a huge number stays huge.
bool readSeconds(std::string_view value, uint32_t& seconds) {
    // A leading '+' is allowed and anything after the digits is ignored: "12s" gives 12, and
    // "99999999999" gives 4294967295, since each step is clamped and v * 10 + 9 still fits in 64
    // bits.
    size_t i = 0;
    if (i < value.size() && value[i] == '+') ++i;
    if (i == value.size() || value[i] < '0' || value[i] > '9') return false;
    uint64_t v = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
        v = std::min<uint64_t>(v * 10 + uint64_t(value[i] - '0'), UINT32_MAX);
    seconds = uint32_t(v);
    return true;
}

// name must not be empty, because front() is read; the caller passes only non-empty values.
// "shows" and "a.jpg" give "shows/a.jpg"; a name starting with '/' is kept as written.
std::string resolve(std::string_view name, std::string_view directory) {
    if (directory.empty() || name.front() == '/') return std::string(name);
    std::string full(directory);
    if (full.back() != '/') full += '/';
    full += name;
    return full;
}

// Turns lines into slides. BeginShow and EndShow gate everything else, BeginImage starts a slide
// from the defaults, and EndImage stores it when it has a name.
class ShowParser {
public:
    explicit ShowParser(std::string_view directory) : directory_(directory) {}

    // text is changed in place. The keyword may stand anywhere in the line; the value is the text
    // after it, with its original case, leading blanks removed and trailing ones kept: "
    // FileName      pic.jpg" gives "pic.jpg".
    void line(std::string& text) {
        // A NUL ends the text of a line, as it would in any text reader.
        size_t nul = text.find('\0');
        if (nul != std::string::npos) text.erase(nul);
        // This drops the CR of a CRLF, which readSlideshow keeps at the end of the line.
        if (!text.empty() && text.back() == '\r') text.pop_back();

        lower_.assign(text);
        for (char& c : lower_) c = fold(c);
        int keyword = -1;
        size_t at = 0;
        for (size_t k = 0; k < kKeywords.size(); ++k) {
            at = lower_.find(lowerKeywords()[k]);
            if (at != std::string::npos) {
                keyword = int(k);
                break;
            }
        }
        if (keyword < 0) return;
        std::string_view value(text);
        // at was found in lower_ but is used on text; fold maps byte to byte, so both have the
        // same length.
        value.remove_prefix(at + kKeywords[size_t(keyword)].size());
        while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
        apply(keyword, value);
    }

    std::vector<Slide> take() { return std::move(slides_); }
    size_t dropped() const { return dropped_; }

private:
    // The lower-case keywords are built once, on first use.
    static const std::array<std::string, 10>& lowerKeywords() {
        static const std::array<std::string, 10> lower = [] {
            std::array<std::string, 10> out;
            for (size_t k = 0; k < kKeywords.size(); ++k) {
                out[k] = std::string(kKeywords[k]);
                for (char& c : out[k]) c = fold(c);
            }
            return out;
        }();
        return lower;
    }

    // A second BeginImage restarts the open slide and drops its fields. EndShow closes an open
    // slide without storing it.
    void apply(int keyword, std::string_view value) {
        switch (keyword) {
            case kBeginShow: inShow_ = true; return;
            case kEndShow:
                inShow_ = false;
                inSlide_ = false;
                return;
            default: break;
        }
        if (!inShow_) return;
        if (keyword == kBeginImage) {
            slide_ = defaultSlide();
            inSlide_ = true;
            noteLines_ = 0;
            return;
        }
        if (!inSlide_) return;
        switch (keyword) {
            case kEndImage:
                inSlide_ = false;
                // A slide without a name is thrown away.
                if (slide_.fileName.empty()) break;
                // 65536 slides fill the serial numbers 0 ... 65535 of the uint16_t field.
                if (slides_.size() == kMaxSlides) {
                    ++dropped_;
                    break;
                }
                slide_.serialNumber = uint16_t(slides_.size());
                slides_.push_back(std::move(slide_));
                break;
            // An empty FileName clears the name, so the slide is dropped at EndImage.
            case kFileName: slide_.fileName = value.empty() ? std::string() : resolve(value, directory_); break;
            case kUseTimer: readSwitch(value, slide_.useTimer); break;
            case kDisplayTime:
                // "Manual" turns the timer off and keeps the time. An unreadable number leaves the
                // time as it was.
                if (startsWithFolded(value, "manual"))
                    slide_.useTimer = false;
                else
                    readSeconds(value, slide_.displayTime);
                break;
            case kShowInfo: readSwitch(value, slide_.showNotes); break;
            case kInformation:
                // writeSlideshow quotes every note line with an apostrophe, and this strips it. A
                // note that starts with one survives: "'x" is written as "''x" and read back as
                // "'x".
                if (!value.empty() && value.front() == '\'') value.remove_prefix(1);
                // Counting lines keeps empty ones, so notes come back as written.
                if (noteLines_++ > 0) slide_.notes += "\r\n";
                slide_.notes.append(value);
                break;
            default: break;
        }
    }

    std::string directory_;
    std::string lower_;
    std::vector<Slide> slides_;
    Slide slide_;
    // Counts the Information lines of the open slide; BeginImage resets it.
    size_t noteLines_ = 0;
    size_t dropped_ = 0;
    bool inShow_ = false;
    bool inSlide_ = false;
};

// At level 2, "FileName" and "a.jpg" give six spaces, "FileName", six more spaces, "a.jpg" and
// CRLF.
void writeLine(OutStream& out, int level, std::string_view keyword, std::string_view value, bool quoted) {
    for (int i = 0; i < level * kIndentPerLevel; ++i) out.writeByte(' ');
    out.writeText(keyword);
    for (size_t i = keyword.size(); i < size_t(kKeywordField); ++i) out.writeByte(' ');
    if (quoted) out.writeByte('\'');
    out.writeText(value);
    out.writeText(std::string_view("\r\n"));
}

}  // namespace

std::vector<Slide> readSlideshow(InStream& stream, std::string_view showDirectory, size_t* dropped) {
    ShowParser parser(showDirectory);
    // Lines end in LF or CRLF, where a bare CR stays in the text (notes may
    // hold one); a file whose first line ends in a bare CR, as Mac text does,
    // ends every line that way.
    enum class Ends { Unknown, Lf, Cr } ends = Ends::Unknown;
    std::string line;
    bool anything = false;  // bytes seen since the last line end
    bool afterCr = false;   // a CR whose meaning waits for the next byte
    auto add = [&](const char* bytes, size_t count) {
        // Once a line holds kMaxSlideshowLine bytes, count is cut to 0, so the rest is skipped
        // while its line end still ends the line.
        line.append(bytes, std::min(count, kMaxSlideshowLine - line.size()));
    };
    auto endLine = [&] {
        parser.line(line);
        line.clear();
        anything = false;
    };
    // Settles a CR that is not followed by LF.
    auto bareCr = [&] {
        afterCr = false;
        // The first line end seen decides the mode for the whole file.
        if (ends == Ends::Unknown) ends = Ends::Cr;
        if (ends == Ends::Cr)
            endLine();
        else
            add("\r", 1);
    };
    // Each pass scans one filled buffer and consumes all of it. afterCr and the partial line carry
    // over, so a CR at the end of one buffer and an LF at the start of the next still make a CRLF.
    for (;;) {
        try {
            stream.fill();
        } catch (...) {
            // End of file or a read error: keep what was read.
            break;
        }
        const char* p = reinterpret_cast<const char*>(stream.cursor());
        const size_t n = stream.available();
        size_t i = 0;
        while (i < n) {
            if (afterCr) {
                if (p[i] != '\n') {
                    // i is not advanced, so the byte after the CR is scanned as usual.
                    bareCr();
                    continue;
                }
                afterCr = false;
                ++i;
                // In CR mode a CR followed by LF also ends only one line, because the LF is taken
                // with it.
                if (ends == Ends::Unknown) ends = Ends::Lf;
                // The parser drops the CR of a CRLF itself.
                if (ends == Ends::Lf) add("\r", 1);
                endLine();
                continue;
            }
            // Copies the run of ordinary bytes up to the next CR or LF.
            size_t j = i;
            while (j < n && p[j] != '\n' && p[j] != '\r') ++j;
            add(p + i, j - i);
            anything = true;
            // The buffer ended inside a line; the text waits in line for the next buffer.
            if (j == n) {
                i = n;
                break;
            }
            i = j + 1;
            if (p[j] == '\r') {
                afterCr = true;
                continue;
            }
            // In CR mode a lone LF still ends a line.
            if (ends == Ends::Unknown) ends = Ends::Lf;
            endLine();
        }
        stream.advance(n);
    }
    // A CR at the very end is settled as bare. In LF mode it is appended and then stripped by the
    // parser.
    if (afterCr) bareCr();
    // A last line without a line end is passed on only when bytes were seen after the last end.
    if (anything) parser.line(line);
    if (dropped) *dropped = parser.dropped();
    return parser.take();
}

std::vector<Slide> readSlideshow(const FormatRegistry& registry, InStream& stream, std::string_view showDirectory,
                                 size_t* dropped) {
    // Detection may move the stream and its base, so both are saved to restore for the plain read.
    const int64_t base = stream.base(), start = stream.tell();
    Detection found;
    try {
        found = findFormat(registry, stream, false);
    } catch (...) {
        // What cannot be read here cannot be read below either; the plain
        // read keeps what it gets.
    }
    if (found && found.result.formatCode == kSlideshowFormat) {
        // found.source holds the unwrapped show, which is read from its start.
        found.source->seek(0);
        return readSlideshow(*found.source, showDirectory, dropped);
    }
    stream.setBase(base);
    stream.seek(start);
    return readSlideshow(stream, showDirectory, dropped);
}

uint32_t readSlideshowFile(const FormatRegistry& registry, const std::string& fileName, std::vector<Slide>& slides,
                           size_t* dropped) {
    // Clearing the outputs first leaves an empty list and zero dropped when the file fails.
    slides.clear();
    if (dropped) *dropped = 0;
    try {
        InFile stream(fileName, InStream::kDefaultBufferSize);
        size_t slash = fileName.find_last_of('/');
        // The directory keeps its trailing slash; a bare name gives an empty directory, so names
        // in the show are kept as written.
        std::string directory = slash == std::string::npos ? std::string() : fileName.substr(0, slash + 1);
        slides = readSlideshow(registry, stream, directory, dropped);
        return 0;
    } catch (...) {
        // Maps the exception being handled to a message id; 0 falls back to FileIOError.
        uint32_t id = messageForLoadException();
        return id ? id : msg::FileIOError;
    }
}

std::string droppedSlidesMessage(size_t dropped) {
    std::string text(loadString(msg::SlideshowSlidesDropped));
    // Fills the first two "%s" in order, the dropped count and then 65536; a missing placeholder
    // is skipped.
    for (size_t value : {dropped, kMaxSlides}) {
        const size_t at = text.find("%s");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
    }
    return text;
}

// Header and BeginShow stand at level 0, BeginImage and EndImage at 1, and a slide's fields at 2.
// The post-increments and pre-decrements of level keep these steps.
void writeSlideshow(OutStream& out, std::span<const Slide> slides) {
    int level = 0;
    writeLine(out, level, kKeywords[kHeader], {}, false);
    writeLine(out, level++, kKeywords[kBeginShow], {}, false);
    for (const Slide& s : slides) {
        writeLine(out, level++, kKeywords[kBeginImage], {}, false);
        writeLine(out, level, kKeywords[kFileName], s.fileName, false);
        // The time is always written; UseTimer No is what marks a manual slide.
        writeLine(out, level, kKeywords[kUseTimer], s.useTimer ? "Yes" : "No", false);
        writeLine(out, level, kKeywords[kDisplayTime], std::to_string(s.displayTime), false);
        // The line is left out when the switch is off and there are no notes.
        if (s.showNotes || !s.notes.empty())
            writeLine(out, level, kKeywords[kShowInfo], s.showNotes ? "Yes" : "No", false);
        // One line per note line. A bare LF ends a line too, since it could
        // not be written inside one; a bare CR can, and stays.
        std::string_view rest = s.notes;
        while (!rest.empty()) {
            size_t end = rest.find('\n');
            // Drops the CR of a CRLF. "a\r\nb" gives the lines "a" and "b"; "a\nb" gives the same,
            // so it reads back as "a\r\nb".
            size_t textEnd = end != std::string_view::npos && end > 0 && rest[end - 1] == '\r' ? end - 1 : end;
            writeLine(out, level, kKeywords[kInformation], rest.substr(0, textEnd), true);
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            // Text that ended with a line break ends with an empty line.
            if (rest.empty()) writeLine(out, level, kKeywords[kInformation], {}, true);
        }
        writeLine(out, --level, kKeywords[kEndImage], {}, false);
    }
    writeLine(out, --level, kKeywords[kEndShow], {}, false);
}

uint32_t writeSlideshowFile(const std::string& fileName, std::span<const Slide> slides) {
    try {
        AtomicFile file(fileName);
        {
            // The inner block ends the output stream before commit, so the target is replaced only
            // after the text is closed.
            OutFile out(file.release(), OutStream::kDefaultBufferSize);
            writeSlideshow(out, slides);
            out.close();
        }
        // A failed commit reports FileIOError.
        if (!file.commit()) return msg::FileIOError;
        return 0;
    } catch (...) {
        uint32_t id = messageForSaveException();
        return id ? id : msg::FileIOError;
    }
}

}  // namespace tabrix
