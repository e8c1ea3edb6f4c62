// tabrix --info: what each file is, and with --full what loading it gives.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/runner.h"
#include "core/animation.h"
#include "core/fileinfo.h"
#include "core/pipeline.h"
#include "core/registry.h"
#include "core/strings.h"
#include "platform/files.h"
#include "slideshow/slideshow.h"

namespace tabrix::app {

namespace {


struct InfoRow {
    std::string file;
    const FormatInfo* format = nullptr;
    DetectResult result;
    uint32_t messageId = 0;
    int osError = 0;  // the errno behind a "File I/O error"
    std::vector<Slide> slides;  // of a show, with --full
    size_t droppedSlides = 0;   // beyond the most a show holds
};

// Recognises the file the way the load core does, so whatever --decode
// loads, --info names.
InfoRow detectFile(const FormatRegistry& registry, const std::string& file) {
    InfoRow row;
    row.file = file;
    resetInputError();
    try {
        std::unique_ptr<InStream> stream;
        if (const auto bytes = heldInput(file))
            stream = std::make_unique<MemoryInStream>(bytes->data(), bytes->size(), 0, file);
        else
            stream = std::make_unique<InFile>(file, InStream::kDefaultBufferSize);
        Detection found = findFormat(registry, *stream, false);
        if (found) {
            row.result = found.result;
            row.format = registry.formatInfo(row.result.formatCode);
            if (!row.format) row.messageId = msg::UnknownError;
        } else {
            row.messageId = msg::UnrecognizedFormat;
        }
    } catch (...) {
        row.messageId = registry.messageForLoadException();
        if (row.messageId == 0) row.messageId = msg::FileIOError;
        if (row.messageId == msg::FileIOError) row.osError = lastInputError();
    }
    return row;
}

// Appends ,"key": for the value that follows.
void key(std::string& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

// The shortest text that reads back as v; JSON has no infinities.
void appendNumber(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

const char* unitWord(ResolutionUnit unit) {
    switch (unit) {
        case ResolutionUnit::Inch: return "inch";
        case ResolutionUnit::Metre: return "metre";
        default: return "none";
    }
}

// What an object says of the message: the load's failure or warning first
// (it came later), else what recognising the file found.
struct RowMessage {
    uint32_t id = 0;
    int osError = 0;
    std::string text;  // when the message has values filled in

    std::string shown() const { return text.empty() ? std::string(loadString(id)) : text; }
};

RowMessage rowMessage(const InfoRow& row, const Loaded* loaded) {
    if (row.messageId) return {row.messageId, row.osError, {}};
    if (loaded && loaded->failed()) return {loaded->result, loaded->osError, {}};
    if (loaded && loaded->document->errorMessageId) return {loaded->document->errorMessageId, 0, {}};
    if (row.droppedSlides)
        return {msg::SlideshowSlidesDropped, 0, droppedSlidesMessage(row.droppedSlides)};
    return {};
}

std::string jsonLine(const InfoRow& row, const Loaded* loaded) {
    std::string out = "{\"file\":";
    appendJsonString(out, row.file);
    if (row.format) {
        key(out, "format");
        appendJsonString(out, row.result.formatCode.str());
        key(out, "name");
        appendJsonString(out, row.format->longName());
        out += ",\"width\":" + std::to_string(row.result.width);
        out += ",\"height\":" + std::to_string(row.result.height);
        out += ",\"bits\":" + std::to_string(row.result.bitsPerPixel);
    } else {
        out += ",\"format\":null,\"name\":null,\"width\":null,\"height\":null,\"bits\":null";
    }
    const RowMessage message = rowMessage(row, loaded);
    key(out, "message_id");
    out += std::to_string(message.id);
    key(out, "message");
    if (message.id)
        appendJsonString(out, message.shown());
    else
        out += "null";
    key(out, "reason");
    if (message.osError)
        appendJsonString(out, std::strerror(message.osError));
    else
        out += "null";
    if (!loaded) return out + "}";

    // A load that ran has its list of items even when it failed part way;
    // what the document says of the picture counts only when there is one.
    const bool ran = row.messageId == 0;
    const bool picture = ran && (!loaded->failed() || loaded->partial());
    const ImageDocument& d = *loaded->document;
    if (picture) {
        out += ",\"pages\":" + std::to_string(d.pageCount);
        key(out, "x_scale");
        appendNumber(out, d.image().xScale);
        key(out, "y_scale");
        appendNumber(out, d.image().yScale);
        key(out, "x_resolution");
        appendNumber(out, d.resolution().x);
        key(out, "y_resolution");
        appendNumber(out, d.resolution().y);
        key(out, "resolution_unit");
        appendJsonString(out, unitWord(d.resolution().unit));
        out += ",\"frames\":" + std::to_string(d.animation ? d.animation->frames.size() : 0);
        key(out, "loops");
        if (!d.animation)
            out += "null";
        else if (d.animation->loopCount == AnimationInfo::kLoopForever)
            out += "\"forever\"";
        else
            out += std::to_string(d.animation->loopCount);
    } else {
        out += ",\"pages\":null,\"x_scale\":null,\"y_scale\":null,\"x_resolution\":null,\"y_resolution\":null,"
               "\"resolution_unit\":null,\"frames\":null,\"loops\":null";
    }
    key(out, "items");
    if (ran && d.infoItems) {
        out += "[";
        bool first = true;
        for (const auto& item : *d.infoItems) {
            if (!item) continue;
            out += first ? "{\"label\":" : ",{\"label\":";
            appendJsonString(out, item->label());
            key(out, "value");
            appendJsonString(out, item->value());
            key(out, "frame");
            out += item->frame() ? std::to_string(item->frame()) : "null";
            out += "}";
            first = false;
        }
        out += "]";
    } else {
        out += "null";
    }
    if (loaded->result == kSlideshowCode) {
        out += ",\"slideshow\":true,\"slides\":[";
        for (const Slide& s : row.slides) {
            out += s.serialNumber ? ",{\"file\":" : "{\"file\":";
            appendJsonString(out, s.fileName);
            out += std::string(",\"use_timer\":") + (s.useTimer ? "true" : "false");
            out += ",\"display_time\":" + std::to_string(s.displayTime);
            out += std::string(",\"show_notes\":") + (s.showNotes ? "true" : "false");
            key(out, "notes");
            appendJsonString(out, s.notes);
            out += "}";
        }
        out += "]";
    }
    return out + "}";
}

void printFullText(const InfoRow& row, const Loaded& loaded) {
    const ImageDocument& d = *loaded.document;
    if (loaded.failed() && !loaded.partial()) {
        // Nothing was read that the lines below could describe.
        std::printf("  message: %s\n", messageText(loaded.result, loaded.osError).c_str());
        return;
    }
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
    const RowMessage message = rowMessage(row, &loaded);
    if (message.id)
        std::printf("  message: %s\n",
                    message.text.empty() ? messageText(message.id, message.osError).c_str() : message.text.c_str());
    for (const auto& item : *d.infoItems) {
        if (!item) continue;
        const std::string frame = item->frame() ? "Frame " + std::to_string(item->frame()) + ": " : "";
        std::printf("  %s%s: %s\n", frame.c_str(), shownOn(stdout, item->label()).c_str(),
                    shownOn(stdout, item->value()).c_str());
    }
    if (loaded.result == kSlideshowCode) {
        std::printf("  slides: %zu\n", row.slides.size());
        for (const Slide& s : row.slides) {
            std::printf("  slide %u: %s; timer %s; %u s; notes %s\n", unsigned(s.serialNumber),
                        shownOn(stdout, s.fileName).c_str(),
                        s.useTimer ? "on" : "off (manual)", s.displayTime, s.showNotes ? "shown" : "hidden");
            std::string_view notes = s.notes;
            while (!notes.empty()) {
                size_t end = notes.find("\r\n");
                std::printf("    note: %s\n", shownOn(stdout, notes.substr(0, end)).c_str());
                if (end == std::string_view::npos) break;
                notes.remove_prefix(end + 2);
            }
        }
    }
}

// Read from where detection finds the show, so a wrapped one lists its slides
// too; standard input and FIFOs from the bytes already held.
std::vector<Slide> showSlides(const FormatRegistry& registry, const std::string& file, size_t& dropped) {
    std::vector<Slide> slides;
    dropped = 0;
    try {
        if (const auto bytes = heldInput(file)) {
            MemoryInStream in(bytes->data(), bytes->size(), 0, file);
            return readSlideshow(registry, in, {}, &dropped);
        }
        readSlideshowFile(registry, file, slides, &dropped);
    } catch (...) {
        // An input that could not be held was reported by the load.
    }
    return slides;
}

}  // namespace

int commandInfo(const FormatRegistry& registry, const std::vector<std::string>& files, bool json, bool full,
                uint32_t page, uint32_t thumbnail) {
    int status = kExitOk;
    std::vector<InfoRow> rows;
    std::vector<Loaded> loads;
    for (const std::string& file : files) {
        if (interrupted()) return interruptedStatus();
        InfoRow row = detectFile(registry, file);
        if (interrupted()) return interruptedStatus();
        Loaded loaded;
        if (full && row.messageId == 0) {
            loaded = loadFile(registry, file, page, thumbnail);
            if (interrupted()) return interruptedStatus();
            status = worse(status, reportLoad(file, loaded));
            if (loaded.result == kSlideshowCode) {
                row.slides = showSlides(registry, file, row.droppedSlides);
                if (row.droppedSlides) printError(file, "warning: " + droppedSlidesMessage(row.droppedSlides));
            }
        } else if (row.messageId) {
            printMessage(file, row.messageId, row.osError);
            status = worse(status, kExitFailed);
        }
        if (json) {
            std::printf("%s\n", jsonLine(row, full ? &loaded : nullptr).c_str());
            flushStandardOutput();
        } else {
            rows.push_back(std::move(row));
            loads.push_back(std::move(loaded));
        }
    }
    if (json) return status;

    size_t fileWidth = 4, nameWidth = 4;
    for (const InfoRow& r : rows) {
        fileWidth = std::max(fileWidth, shownOn(stdout, r.file).size());
        if (r.format) nameWidth = std::max(nameWidth, r.format->longName().size());
    }
    std::printf("%-*s  %-6s  %-*s  %7s  %7s  %4s\n", int(fileWidth), "FILE", "FORMAT", int(nameWidth), "NAME",
                "WIDTH", "HEIGHT", "BITS");
    for (size_t i = 0; i < rows.size(); ++i) {
        const InfoRow& r = rows[i];
        if (r.format) {
            const std::string code = r.result.formatCode.str();
            std::printf("%-*s  \"%s\"  %-*s  %7u  %7u  %4u\n", int(fileWidth), shownOn(stdout, r.file).c_str(),
                        code.c_str(),
                        int(nameWidth), std::string(r.format->longName()).c_str(), r.result.width,
                        r.result.height, r.result.bitsPerPixel);
            if (full) printFullText(r, loads[i]);
        } else {
            // The message follows the columns, which it would not fit.
            std::printf("%-*s  %-6s  %-*s  %7s  %7s  %4s  %s\n", int(fileWidth), shownOn(stdout, r.file).c_str(), "-",
                        int(nameWidth), "-", "-", "-", "-", messageText(r.messageId, r.osError).c_str());
        }
    }
    return status;
}

}  // namespace tabrix::app
