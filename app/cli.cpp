// The tabrix command: GNU-style long options plus the "/" start-up options.
#include "app/cli.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "app/pam.h"
#include "core/animation.h"
#include "core/errors.h"
#include "core/fileinfo.h"
#include "core/loader.h"
#include "core/pipeline.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/textdecoders.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/settings_file.h"
#include "slideshow/slideshow.h"

namespace tabrix {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitPartial = 2;
constexpr int kExitUsage = 64;
constexpr int kExitInterrupted = 130;

// The start-up option keywords, in index order.
constexpr std::string_view kSlashKeywords = "INI LOG RED GRE BLU BRI CON COL GAM GRA NEG WPO SHO ZOO PRI SCR SIN NEW";

struct SlashOption {
    int index;
    std::string value;
};

// An argument is a "/" option only when its three letters are a keyword and
// nothing before the value looks like a path.
bool parseSlashOption(std::string_view arg, SlashOption& out) {
    if (arg.size() < 4 || arg[0] != '/') return false;
    size_t valueAt = arg.find_first_of("=:");
    std::string_view head = arg.substr(1, valueAt == std::string_view::npos ? std::string_view::npos : valueAt - 1);
    if (head.find_first_of("/.") != std::string_view::npos) return false;
    char key[3];
    for (int i = 0; i < 3; ++i) {
        char c = head.size() > size_t(i) ? head[i] : 0;
        key[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    for (size_t pos = 0; pos + 3 <= kSlashKeywords.size(); pos += 4) {
        if (kSlashKeywords.compare(pos, 3, std::string_view(key, 3)) == 0) {
            out.index = int(pos / 4);
            out.value = valueAt == std::string_view::npos ? std::string() : std::string(arg.substr(valueAt + 1));
            return true;
        }
    }
    return false;
}

void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        // Keep valid UTF-8; a stray byte of a non-UTF-8 name becomes U+FFFD.
        size_t len = (c >= 0xF0 && c <= 0xF4) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC2 && c <= 0xDF) ? 2 : 0;
        bool ok = len && c < 0xF5 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(s.substr(i, len));
            i += len - 1;
        } else {
            out += "\\ufffd";
        }
    }
    out += '"';
}

void printMessage(const std::string& file, uint32_t id) {
    std::fprintf(stderr, "tabrix: %s: %s\n", file.c_str(), std::string(loadString(id)).c_str());
}


// ---------------------------------------------------------------- interruption

volatile std::sig_atomic_t gInterrupted = 0;

void onInterrupt(int) { gInterrupted = 1; }

void installInterruptHandler() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Shows "tabrix: FILE: NN%" on a terminal once a job has run half a second.
class ProgressLine {
public:
    explicit ProgressLine(std::string label)
        : label_(std::move(label)), enabled_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()) {}
    ~ProgressLine() { clear(); }

    void show(int percent) {
        if (!enabled_) return;
        if (std::chrono::steady_clock::now() - start_ < std::chrono::milliseconds(500)) return;
        std::fprintf(stderr, "\rtabrix: %s: %3d%%", label_.c_str(), percent);
        std::fflush(stderr);
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

// Runs a worker while this thread serves its messages: progress, questions
// (answered "no": there is nobody to ask) and Ctrl-C.
template <typename Worker>
void serve(Worker& worker, MessageQueue& queue, ProgressLine& line, uint32_t doneMessage) {
    worker.start();
    std::optional<std::chrono::steady_clock::time_point> interruptedAt;
    for (;;) {
        if (gInterrupted) {
            worker.requestStop();
            if (!interruptedAt) interruptedAt = std::chrono::steady_clock::now();
            // A worker stuck in a read that never returns (a pipe nobody
            // writes to) cannot see the stop; nothing is half-written yet
            // while loading, so leave without it.
            if (std::chrono::steady_clock::now() - *interruptedAt > std::chrono::seconds(2)) {
                line.clear();
                std::_Exit(kExitInterrupted);
            }
        }
        auto entry = queue.wait(std::chrono::milliseconds(100));
        if (!entry) {
            if (worker.finished()) break;
            continue;
        }
        switch (entry->message.id) {
            case wm::LoadPercent: line.show(int(entry->message.wParam)); break;
            case wm::ReaderQuestion: queue.reply(*entry, 0); break;
            default: break;
        }
        if (entry->message.id == doneMessage) break;
    }
    worker.join();
    line.clear();
}

// ---------------------------------------------------------------- loading

struct Loaded {
    std::shared_ptr<ImageDocument> document = std::make_shared<ImageDocument>();
    uint32_t result = 0;  // message id, kSlideshowCode or 0
    bool cancelled = false;

    bool failed() const { return result != 0 && result != kSlideshowCode; }
    bool partial() const { return failed() && document->image().hasPixels(); }
};

Loaded loadFile(const std::string& file, uint32_t page) {
    Loaded out;
    MessageQueue queue;
    FileLoader::Options options;
    options.pageNumber = page;
    FileLoader::Loader loader(file, out.document, &queue, options);
    ProgressLine line(file);
    serve(loader, queue, line, wm::LoadFinished);
    out.result = loader.result();
    out.cancelled = loader.stopRequested() && out.result == 0 && out.document->errorMessageId == 0 && gInterrupted;
    return out;
}

// Reports a finished load; returns the exit status it stands for.
int reportLoad(const std::string& file, const Loaded& loaded) {
    if (loaded.failed()) {
        printMessage(file, loaded.result);
        return loaded.partial() ? kExitPartial : kExitFailed;
    }
    if (loaded.result == 0 && loaded.document->errorMessageId)
        std::fprintf(stderr, "tabrix: %s: warning: %s\n", file.c_str(),
                     std::string(loadString(loaded.document->errorMessageId)).c_str());
    return kExitOk;
}

int worse(int a, int b) {
    auto rank = [](int s) { return s == kExitFailed ? 3 : s == kExitPartial ? 2 : s == kExitOk ? 0 : 4; };
    return rank(a) >= rank(b) ? a : b;
}

// ---------------------------------------------------------------- --info

struct InfoRow {
    std::string file;
    const FormatInfo* format = nullptr;
    DetectResult result;
    uint32_t messageId = 0;
};

InfoRow detectFile(const std::string& file) {
    InfoRow row;
    row.file = file;
    try {
        InFile stream(file, InStream::kDefaultBufferSize);
        if (detectFormat(stream, &row.result)) {
            row.format = formatInfo(row.result.formatCode);
            if (!row.format) row.messageId = msg::UnknownError;
        } else {
            // Inside a text encoding the load core finds it too.
            row.messageId = msg::UnrecognizedFormat;
            if (auto decoder = findEncodedStream(stream, kEncodedScanLines)) {
                if (detectFormat(*decoder, &row.result)) {
                    row.format = formatInfo(row.result.formatCode);
                    row.messageId = row.format ? 0 : msg::UnknownError;
                }
            }
        }
    } catch (...) {
        row.messageId = messageForLoadException();
        if (row.messageId == 0) row.messageId = msg::FileIOError;
    }
    return row;
}

void appendNumber(std::string& out, const char* key, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ",\"%s\":%.17g", key, v);
    out += buf;
}

std::string jsonLine(const InfoRow& row, const Loaded* loaded) {
    std::string out = "{\"file\":";
    appendJsonString(out, row.file);
    if (row.format) {
        out += ",\"format\":";
        appendJsonString(out, row.result.formatCode.str());
        out += ",\"name\":";
        appendJsonString(out, row.format->longName());
        out += ",\"width\":" + std::to_string(row.result.width);
        out += ",\"height\":" + std::to_string(row.result.height);
        out += ",\"bits\":" + std::to_string(row.result.bitsPerPixel);
    } else {
        out += ",\"format\":null,\"name\":null,\"width\":null,\"height\":null,\"bits\":null";
    }
    uint32_t messageId = row.messageId;
    if (loaded && !messageId) messageId = loaded->document->errorMessageId;
    if (loaded) {
        const ImageDocument& d = *loaded->document;
        out += ",\"pages\":" + std::to_string(d.pageCount);
        appendNumber(out, "x_scale", d.image().xScale);
        appendNumber(out, "y_scale", d.image().yScale);
        appendNumber(out, "x_resolution", d.resolution().x);
        appendNumber(out, "y_resolution", d.resolution().y);
        out += ",\"resolution_unit\":" + std::to_string(uint32_t(d.resolution().unit));
        out += ",\"frames\":" + std::to_string(d.animation ? d.animation->frames.size() : 0);
        if (d.animation) out += ",\"loop_count\":" + std::to_string(d.animation->loopCount);
        out += ",\"items\":[";
        bool first = true;
        for (const auto& item : *d.infoItems) {
            if (!item) continue;
            out += first ? "{\"label\":" : ",{\"label\":";
            appendJsonString(out, item->label());
            out += ",\"value\":";
            appendJsonString(out, item->value());
            out += "}";
            first = false;
        }
        out += "]";
        if (loaded->result == kSlideshowCode) {
            out += ",\"slideshow\":true,\"slides\":[";
            std::vector<Slide> slides;
            readSlideshowFile(row.file, slides);
            for (const Slide& s : slides) {
                out += s.serialNumber ? ",{\"file\":" : "{\"file\":";
                appendJsonString(out, s.fileName);
                out += std::string(",\"use_timer\":") + (s.useTimer ? "true" : "false");
                out += ",\"display_time\":" + std::to_string(s.displayTime);
                out += std::string(",\"show_notes\":") + (s.showNotes ? "true" : "false");
                out += ",\"notes\":";
                appendJsonString(out, s.notes);
                out += "}";
            }
            out += "]";
        }
    }
    if (messageId || loaded) {
        out += ",\"message_id\":" + std::to_string(messageId) + ",\"message\":";
        if (messageId)
            appendJsonString(out, loadString(messageId));
        else
            out += "null";
    }
    out += "}";
    return out;
}

void printFullText(const InfoRow& row, const Loaded& loaded) {
    const ImageDocument& d = *loaded.document;
    const char* units[] = {"(aspect)", "dpi", "dots per metre"};
    std::printf("  pages %u, scale %g x %g, resolution %g x %g %s\n", d.pageCount, d.image().xScale,
                d.image().yScale, d.resolution().x, d.resolution().y,
                units[std::min<uint32_t>(uint32_t(d.resolution().unit), 2)]);
    if (d.animation) {
        std::string loops = d.animation->loopCount == AnimationInfo::kLoopForever
                                ? "for ever"
                                : std::to_string(d.animation->loopCount);
        std::printf("  animation: %zu frames, loop count %s, delays", d.animation->frames.size(), loops.c_str());
        for (const auto& f : d.animation->frames) std::printf(" %u", f.delayMs);
        std::printf(" ms\n");
    }
    uint32_t messageId = row.messageId ? row.messageId : d.errorMessageId;
    if (messageId) std::printf("  message: %s\n", std::string(loadString(messageId)).c_str());
    for (const auto& item : *d.infoItems)
        if (item) std::printf("  %s: %s\n", item->label().c_str(), item->value().c_str());
    if (loaded.result == kSlideshowCode) {
        std::vector<Slide> slides;
        readSlideshowFile(row.file, slides);
        std::printf("  slides: %zu\n", slides.size());
        for (const Slide& s : slides) {
            std::printf("  slide %u: %s; timer %s; %u s; notes %s\n", unsigned(s.serialNumber), s.fileName.c_str(),
                        s.useTimer ? "on" : "off (manual)", s.displayTime, s.showNotes ? "shown" : "hidden");
            std::string_view notes = s.notes;
            while (!notes.empty()) {
                size_t end = notes.find("\r\n");
                std::printf("    note: %s\n", std::string(notes.substr(0, end)).c_str());
                if (end == std::string_view::npos) break;
                notes.remove_prefix(end + 2);
            }
        }
    }
}

int commandInfo(const std::vector<std::string>& files, bool json, bool full, uint32_t page) {
    int status = kExitOk;
    std::vector<InfoRow> rows;
    std::vector<Loaded> loads;
    for (const std::string& file : files) {
        if (gInterrupted) return kExitInterrupted;
        InfoRow row = detectFile(file);
        Loaded loaded;
        if (full && row.messageId == 0) {
            loaded = loadFile(file, page);
            if (gInterrupted) return kExitInterrupted;
            status = worse(status, reportLoad(file, loaded));
        } else if (row.messageId) {
            printMessage(file, row.messageId);
            status = worse(status, kExitFailed);
        }
        if (json) {
            std::printf("%s\n", jsonLine(row, full ? &loaded : nullptr).c_str());
            std::fflush(stdout);
        } else {
            rows.push_back(std::move(row));
            loads.push_back(std::move(loaded));
        }
    }
    if (json) return status;

    size_t fileWidth = 4, nameWidth = 4;
    for (const InfoRow& r : rows) {
        fileWidth = std::max(fileWidth, r.file.size());
        if (r.format) nameWidth = std::max(nameWidth, r.format->longName().size());
    }
    std::printf("%-*s  %-6s  %-*s  %7s  %7s  %4s\n", int(fileWidth), "FILE", "FORMAT", int(nameWidth), "NAME",
                "WIDTH", "HEIGHT", "BITS");
    for (size_t i = 0; i < rows.size(); ++i) {
        const InfoRow& r = rows[i];
        if (r.format) {
            const std::string code = r.result.formatCode.str();
            std::printf("%-*s  \"%s\"  %-*s  %7u  %7u  %4u\n", int(fileWidth), r.file.c_str(), code.c_str(),
                        int(nameWidth), std::string(r.format->longName()).c_str(), r.result.width,
                        r.result.height, r.result.bitsPerPixel);
            if (full) printFullText(r, loads[i]);
        } else {
            std::printf("%-*s  %-6s  %-*s  %7s  %7s  %4s\n", int(fileWidth), r.file.c_str(), "-", int(nameWidth),
                        std::string(loadString(r.messageId)).c_str(), "-", "-", "-");
        }
    }
    return status;
}

// ---------------------------------------------------------------- --decode

// Writes through a temporary file that replaces the target only when
// complete ("-" is standard output). Returns an error text, empty on success.
template <typename Fill>
std::string writeOutput(const std::string& target, Fill fill) {
    try {
        if (target == "-") {
            OutFile out(dup(STDOUT_FILENO));
            fill(out);
            out.close();
            return {};
        }
        AtomicFile file(target);
        {
            OutFile out(file.release());
            fill(out);
            out.close();
        }
        if (gInterrupted) return "interrupted";
        if (!file.commit()) return std::string(loadString(msg::FileIOError));
        return {};
    } catch (...) {
        uint32_t id = messageForSaveException();
        return std::string(loadString(id ? id : msg::FileIOError));
    }
}

int commandDecode(const std::string& file, const std::string& output, uint32_t page, uint32_t frame) {
    Loaded loaded = loadFile(file, page);
    if (gInterrupted) return kExitInterrupted;
    int status = reportLoad(file, loaded);
    if (loaded.result == kSlideshowCode) {
        std::fprintf(stderr, "tabrix: %s: a slideshow file has no picture to decode\n", file.c_str());
        return kExitFailed;
    }
    if (status == kExitFailed) return status;
    const ImageDocument& d = *loaded.document;
    Image image = d.image();
    Image alpha = d.alphaMask;
    if (frame) {
        if (d.animation && frame <= d.animation->frames.size()) {
            image = d.animation->frames[frame - 1].image;
            alpha = d.animation->frames[frame - 1].alphaMask;
        } else if (frame != 1) {
            std::fprintf(stderr, "tabrix: %s: there is no frame %u\n", file.c_str(), frame);
            return kExitFailed;
        }
    }
    if (!image.hasPixels()) {
        std::fprintf(stderr, "tabrix: %s: no picture was decoded\n", file.c_str());
        return kExitFailed;
    }
    std::string error = writeOutput(output, [&](OutStream& out) { writePam(out, image, alpha); });
    if (gInterrupted) return kExitInterrupted;
    if (!error.empty()) {
        std::fprintf(stderr, "tabrix: %s: %s\n", output.c_str(), error.c_str());
        return kExitFailed;
    }
    return status;
}

// ---------------------------------------------------------------- --convert

std::optional<FormatCode> parseFormat(std::string_view name) {
    std::string up;
    for (char c : name) up += char(std::toupper(static_cast<unsigned char>(c)));
    static const std::pair<const char*, const char*> aliases[] = {
        {"JPG", "JFIF"}, {"JPEG", "JFIF"}, {"BMP", "BMPW"}, {"ICO", "ICOW"}, {"TIF", "TIFF"}};
    for (const auto& [alias, code] : aliases)
        if (up == alias) return FormatCode::fromString(code);
    if (up.empty() || up.size() > 4) return std::nullopt;
    while (up.size() < 4) up += ' ';
    FormatCode code = FormatCode::fromString(up);
    for (const WritableFormat& w : writableFormats())
        if (w.code == code) return code;
    return std::nullopt;
}

int commandConvert(FormatCode code, const std::string& file, const std::string& output, uint32_t page) {
    Loaded loaded = loadFile(file, page);
    if (gInterrupted) return kExitInterrupted;
    int status = reportLoad(file, loaded);
    if (loaded.result == kSlideshowCode) {
        std::fprintf(stderr, "tabrix: %s: a slideshow file has no picture to convert\n", file.c_str());
        return kExitFailed;
    }
    if (status == kExitFailed) return status;
    if (output != "-")
        if (auto warning = checkFileName(output, code))
            std::fprintf(stderr, "tabrix: %s: warning: %s%s\n", output.c_str(), warning->first.c_str(),
                         warning->second.c_str());

    uint32_t saveResult = 0;
    bool cancelled = false;
    std::string error = writeOutput(output, [&](OutStream& out) {
        // The saver owns its descriptor: hand it a duplicate and let the
        // outer stream stay empty.
        out.flush();
        int handle = dup(static_cast<OutFile&>(out).handle());
        MessageQueue queue;
        FileSaver::Saver saver(loaded.document, code, handle, &queue);
        ProgressLine line(output);
        serve(saver, queue, line, wm::SaveResult);
        saveResult = saver.result();
        cancelled = saver.cancelled();
        if (saveResult) throw OUTFILEERROR::WriteFailed;  // keeps the old target
    });
    if (gInterrupted || cancelled) return kExitInterrupted;
    if (saveResult == kUnsupportedFormatMessage) {
        std::fprintf(stderr, "tabrix: %s: writing \"%s\" files is not available yet\n", output.c_str(),
                     code.str().c_str());
        return kExitFailed;
    }
    if (saveResult) {
        printMessage(output, saveResult);
        return kExitFailed;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "tabrix: %s: %s\n", output.c_str(), error.c_str());
        return kExitFailed;
    }
    return status;
}

// ---------------------------------------------------------------- help

void printHelp() {
    std::printf(
        "Usage: tabrix COMMAND [OPTIONS] FILE...\n"
        "\n"
        "Commands:\n"
        "  --info FILE...             recognise each file by content and print its format,\n"
        "                             width, height and bits per pixel (reads headers only)\n"
        "  --info --full FILE...      load each file and add pages, scale, resolution,\n"
        "                             message, animation and the file-information items\n"
        "  --info --json [--full] FILE...  the same as JSON Lines, one object per file\n"
        "  --decode FILE -o OUT.pam [--page N] [--frame K]\n"
        "                             write the decoded picture as PAM (\"-o -\": stdout)\n"
        "  --convert FORMAT FILE -o OUT\n"
        "                             load FILE and save it in FORMAT\n"
        "  --help                     show this help\n"
        "  --version                  show the version\n"
        "\n"
        "Options:\n"
        "  --set 'KEY=VALUE'          override a setting for this run only, e.g.\n"
        "                             --set 'SaveOptions\\PNG\\Interlace=1'\n"
        "  --page N                   the page (or icon) to load, 1 by default\n"
        "  --                         end of options: every further argument is a file\n"
        "  /INI=PATH                  the settings file to use\n"
        "  /KEY[=VALUE]               the other start-up options (first three letters of\n"
        "                             LOG, RED, GRE, BLU, BRI, CON, COL, GAM, GRA, NEG, WPO,\n"
        "                             SHO, ZOO, PRI, SCR, SIN, NEW, in any case) are accepted\n"
        "\n"
        "Exit status: 0 success, 1 a file could not be loaded or saved, 2 a file decoded\n"
        "only partly (the picture so far was still written), 64 usage error,\n"
        "130 interrupted.\n"
        "\n"
        "FORMAT is a four-character code in any case (trailing blanks optional) or one of\n"
        "jpg, jpeg, bmp, ico, tif. Formats:\n");
    for (const FormatInfo& f : formatTable()) {
        bool writable = false;
        for (const WritableFormat& w : writableFormats()) writable = writable || w.code == f.code;
        std::printf("  \"%s\"  %-32s %s%s\n", f.code.str().c_str(), std::string(f.longName()).c_str(),
                    f.readable ? "read" : "", writable ? (f.readable ? ", write" : "write") : "");
    }
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "tabrix: %s\nTry 'tabrix --help' for more information.\n", what.c_str());
    return kExitUsage;
}

bool parseCount(std::string_view text, uint32_t& out) {
    if (text.empty() || text.size() > 9) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v == 0) return false;
    out = v;
    return true;
}

}  // namespace

int runCli(int argc, char** argv) {
    enum class Command { None, Info, Decode, Convert, Help, Version } command = Command::None;
    bool json = false, full = false, optionsEnded = false;
    uint32_t page = 1, frame = 0;
    std::string output;
    std::optional<FormatCode> convertFormat;
    std::vector<std::string> files;
    std::vector<SlashOption> slashOptions;
    std::vector<std::string> overrides;

    auto setCommand = [&](Command c) {
        if (command != Command::None && command != c) return false;
        command = c;
        return true;
    };

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && ((arg.size() > 2 && arg.substr(0, 2) == "--") || arg == "-o")) {
            std::string_view name = arg, inlineValue;
            bool hasInline = false;
            if (size_t eq = arg.find('='); eq != std::string_view::npos && arg != "-o") {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
                hasInline = true;
            }
            auto value = [&](std::string_view& out) {
                if (hasInline) {
                    out = inlineValue;
                    return true;
                }
                if (i + 1 >= argc) return false;
                out = argv[++i];
                return true;
            };
            std::string_view v;
            if (name == "--info") {
                if (!setCommand(Command::Info)) return usageError("only one command may be given");
            } else if (name == "--decode") {
                if (!setCommand(Command::Decode)) return usageError("only one command may be given");
            } else if (name == "--convert") {
                if (!setCommand(Command::Convert)) return usageError("only one command may be given");
                if (!value(v)) return usageError("--convert needs a format");
                convertFormat = parseFormat(v);
                if (!convertFormat) return usageError("'" + std::string(v) + "' is not a writable format");
            } else if (name == "--help") {
                if (!setCommand(Command::Help)) return usageError("only one command may be given");
            } else if (name == "--version") {
                if (!setCommand(Command::Version)) return usageError("only one command may be given");
            } else if (name == "--json") {
                json = true;
            } else if (name == "--full") {
                full = true;
            } else if (name == "-o" || name == "--output") {
                if (!value(v) || v.empty()) return usageError("-o needs a file name");
                output = v;
            } else if (name == "--page") {
                if (!value(v) || !parseCount(v, page)) return usageError("--page needs a number from 1");
            } else if (name == "--frame") {
                if (!value(v) || !parseCount(v, frame)) return usageError("--frame needs a number from 1");
            } else if (name == "--set") {
                if (!value(v)) return usageError("--set needs KEY=VALUE");
                overrides.emplace_back(v);
            } else {
                return usageError("unknown option '" + std::string(arg) + "'");
            }
            continue;
        }
        SlashOption opt;
        if (!optionsEnded && parseSlashOption(arg, opt)) {
            slashOptions.push_back(std::move(opt));
            continue;
        }
        files.emplace_back(arg);
    }

    // The settings file named by /INI applies before anything reads a setting.
    for (const SlashOption& opt : slashOptions)
        if (opt.index == 0 && !opt.value.empty()) settings::setFilePath(opt.value);
    for (const std::string& o : overrides)
        if (!settings::addOverride(o)) return usageError("--set needs KEY=VALUE, not '" + o + "'");

    installInterruptHandler();
    int status = kExitUsage;
    switch (command) {
        case Command::Help: printHelp(); return kExitOk;
        case Command::Version: std::printf("tabrix %s\n", TABRIX_VERSION); return kExitOk;
        case Command::Info:
            if (files.empty()) return usageError("--info needs at least one file");
            status = commandInfo(files, json, full, page);
            break;
        case Command::Decode:
            if (files.size() != 1) return usageError("--decode needs exactly one file");
            if (output.empty()) return usageError("--decode needs -o OUT.pam");
            status = commandDecode(files[0], output, page, frame);
            break;
        case Command::Convert:
            if (files.size() != 1) return usageError("--convert needs exactly one file");
            if (output.empty()) return usageError("--convert needs -o OUT");
            status = commandConvert(*convertFormat, files[0], output, page);
            break;
        case Command::None:
            if (files.empty()) {
                printHelp();
                return kExitUsage;
            }
            return usageError("no command given (use --info, --decode or --convert)");
    }
    return gInterrupted ? kExitInterrupted : status;
}

}  // namespace tabrix
