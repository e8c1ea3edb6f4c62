// tabrix --info: what each file is, and with --full what loading it gives.
#include <algorithm>
#include <cstdio>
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

struct InfoRow {
    std::string file;
    const FormatInfo* format = nullptr;
    DetectResult result;
    uint32_t messageId = 0;
    std::vector<Slide> slides;  // of a show, with --full
    size_t droppedSlides = 0;   // beyond the most a show holds
};

// Recognises the file the way the load core does, so whatever --decode
// loads, --info names.
InfoRow detectFile(const FormatRegistry& registry, const std::string& file) {
    InfoRow row;
    row.file = file;
    try {
        std::unique_ptr<InStream> stream;
        if (file == "-") {
            const auto bytes = standardInput();
            stream = std::make_unique<MemoryInStream>(bytes->data(), bytes->size(), 0, file);
        } else {
            stream = std::make_unique<InFile>(file, InStream::kDefaultBufferSize);
        }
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
    std::string message(loadString(messageId));
    if (!messageId && row.droppedSlides) {
        messageId = msg::SlideshowSlidesDropped;
        message = droppedSlidesMessage(row.droppedSlides);
    }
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
            for (const Slide& s : row.slides) {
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
            appendJsonString(out, message);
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
    if (messageId)
        std::printf("  message: %s\n", std::string(loadString(messageId)).c_str());
    else if (row.droppedSlides)
        std::printf("  message: %s\n", droppedSlidesMessage(row.droppedSlides).c_str());
    for (const auto& item : *d.infoItems)
        if (item) std::printf("  %s: %s\n", item->label().c_str(), item->value().c_str());
    if (loaded.result == kSlideshowCode) {
        std::printf("  slides: %zu\n", row.slides.size());
        for (const Slide& s : row.slides) {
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

// Read from where detection finds the show, so a wrapped one lists its slides
// too.
std::vector<Slide> showSlides(const FormatRegistry& registry, const std::string& file, size_t& dropped) {
    std::vector<Slide> slides;
    dropped = 0;
    if (file != "-") {
        readSlideshowFile(registry, file, slides, &dropped);
        return slides;
    }
    try {
        const auto bytes = standardInput();
        MemoryInStream in(bytes->data(), bytes->size(), 0, file);
        slides = readSlideshow(registry, in, {}, &dropped);
    } catch (...) {
        // Standard input that could not be held was reported by the load.
    }
    return slides;
}

}  // namespace

int commandInfo(const FormatRegistry& registry, const std::vector<std::string>& files, bool json, bool full,
                uint32_t page) {
    int status = kExitOk;
    std::vector<InfoRow> rows;
    std::vector<Loaded> loads;
    for (const std::string& file : files) {
        if (interrupted()) return interruptedStatus();
        InfoRow row = detectFile(registry, file);
        Loaded loaded;
        if (full && row.messageId == 0) {
            loaded = loadFile(registry, file, page);
            if (interrupted()) return interruptedStatus();
            status = worse(status, reportLoad(file, loaded));
            if (loaded.result == kSlideshowCode) {
                row.slides = showSlides(registry, file, row.droppedSlides);
                if (row.droppedSlides) printError(file, "warning: " + droppedSlidesMessage(row.droppedSlides));
            }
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

}  // namespace tabrix::app
