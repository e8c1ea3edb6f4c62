#include "core/pipeline.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/filereader.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/strings.h"
#include "core/textdecoders.h"
#include "processing/mask.h"

namespace tabrix {

namespace {

// After an allocation failure the picture is whatever happened to fit; nothing
// of it is kept.
void dropPicture(ImageDocument& document) {
    document.setImage(Image());
    document.alphaMask = Image();
    document.pointerMask = Image();
    document.animation.reset();
}

const NumericSetting kSaveMask{"FileSave\\SaveMask", 1};
const NumericSetting kBackgroundColor{"Window\\BackgroundColor", 0};

const FormatCode kSlideshowFormat{"SSHW"};

bool embeddedSignature(uint32_t window) {
    switch (window) {
        case 0x47494638:  // "GIF8"
        case 0x89504E47:  // 0x89 "PNG"
        case 0x49492A00:  // "II" 42
        case 0x4D4D002A:  // "MM" 42
        case 0x38425053:  // "8BPS"
        case 0xFFFFFFE0:
            return true;
        default:
            return false;
    }
}

// Looks for a known signature after other data; on success the stream's base
// is left at the image's start.
const FileDetector* findEmbedded(InStream& stream, uint32_t limit, DetectResult* result) {
    const int64_t oldBase = stream.base();
    uint32_t window = 0;
    try {
        stream.seek(0);
        for (uint32_t i = 0; i < limit; ++i) {
            window = (window << 8) | stream.readByte();
            if (i < 3 || !embeddedSignature(window)) continue;
            const int64_t resume = stream.tell();
            const int64_t start = resume - 4;
            stream.setBase(oldBase + start);
            if (const FileDetector* d = runDetectors(stream, result)) return d;
            stream.setBase(oldBase);
            stream.seek(resume);
        }
    } catch (...) {
        // The end of the file ends the scan.
    }
    stream.setBase(oldBase);
    return nullptr;
}

}  // namespace

uint32_t readDocument(const FileDetector& detector, FormatCode code, InStream& stream, ImageDocument& document,
                      ReadProgress& progress) {
    uint32_t id = 0;
    try {
        std::unique_ptr<FileReader> reader = detector.createReader(stream);
        if (!reader) {
            // Recognised, but this build has no reader for it.
            document.formatCode = code;
            id = kUnsupportedFormatMessage;
        } else {
            stream.seek(0);
            reader->read(document, progress);
        }
    } catch (...) {
        id = messageForLoadException();
        if (id == msg::InsufficientMemory) dropPicture(document);
    }
    if (id) document.errorMessageId = id;
    return id;
}

uint32_t loadDocument(InStream& stream, ImageDocument& document, ReadProgress& progress) {
    uint32_t id = 0;
    std::unique_ptr<DecoderBase> decoder;
    try {
        const bool thumbnail = document.thumbnailSize != 0;
        DetectResult found;
        InStream* source = &stream;
        const FileDetector* detector = detectFormat(stream, &found);
        if (!detector) {
            decoder = findEncodedStream(stream, thumbnail ? kEncodedScanLinesThumbnail : kEncodedScanLines);
            if (decoder) {
                detector = detectFormat(*decoder, &found);
                if (detector) source = decoder.get();
            }
        }
        if (!detector)
            detector = findEmbedded(stream, thumbnail ? kEmbeddedScanBytesThumbnail : kEmbeddedScanBytes, &found);
        if (!detector) {
            id = msg::UnrecognizedFormat;
        } else if (found.formatCode == kSlideshowFormat) {
            document.formatCode = found.formatCode;
            return kSlideshowCode;
        } else {
            return readDocument(*detector, found.formatCode, *source, document, progress);
        }
    } catch (...) {
        id = messageForLoadException();
    }
    if (id) document.errorMessageId = id;
    return id;
}

// ---------------------------------------------------------------- writers

namespace {

struct WriterSlot {
    FormatCode code;
    WriterFactory factory;
};

std::mutex writersLock;
std::vector<WriterSlot>& writerSlots() {
    static std::vector<WriterSlot> slots;
    return slots;
}

}  // namespace

WriterFactory registerWriter(FormatCode code, WriterFactory factory) {
    std::lock_guard<std::mutex> guard(writersLock);
    auto& slots = writerSlots();
    for (auto& s : slots)
        if (s.code == code) return std::exchange(s.factory, factory);
    slots.push_back({code, factory});
    return nullptr;
}

std::unique_ptr<FileWriter> createWriter(FormatCode code, OutStream& stream) {
    WriterFactory factory = nullptr;
    {
        std::lock_guard<std::mutex> guard(writersLock);
        for (const auto& s : writerSlots())
            if (s.code == code) factory = s.factory;
    }
    return factory ? factory(stream) : nullptr;
}

uint32_t saveDocument(ImageDocument& document, FormatCode code, OutStream& stream, Progress& progress) {
    try {
        std::unique_ptr<FileWriter> writer = createWriter(code, stream);
        if (!writer) return kUnsupportedFormatMessage;
        if (document.alphaMask.hasPixels()) {
            const uint32_t caps = writer->capabilities();
            if (kSaveMask.get() && caps) {
                if (!(caps & FileWriter::kStoresPointerMask) && document.pointerMask.hasPixels())
                    prepareMask(document, true, kBackgroundColor.get());
            } else {
                prepareMask(document, false, kBackgroundColor.get());
            }
        }
        writer->write(document, progress);
        return 0;
    } catch (...) {
        return messageForSaveException();
    }
}

// ---------------------------------------------------------------- file names

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// True when ext (upper case) is the format's extension or one of its masks.
bool formatUsesExtension(const FormatInfo& f, const std::string& ext) {
    if (upper(std::string(f.extension())) == ext) return true;
    std::string_view masks = f.mask();
    size_t pos = 0;
    while (pos <= masks.size()) {
        size_t end = masks.find(';', pos);
        if (end == std::string_view::npos) end = masks.size();
        std::string_view m = masks.substr(pos, end - pos);
        if (m.size() > 2 && m.substr(0, 2) == "*." && upper(std::string(m.substr(2))) == ext) return true;
        pos = end + 1;
    }
    return false;
}

std::string fill(std::string_view pattern, const std::string& a, const std::string& b) {
    std::string out;
    const std::string* args[] = {&a, &b};
    size_t next = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && next < 2) {
            out += *args[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

std::optional<FileNameWarning> checkFileName(const std::string& name, FormatCode code) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size())
        return std::nullopt;
    const std::string shown = name.substr(dot + 1);
    const std::string ext = upper(shown);
    const FormatInfo* chosen = formatInfo(code);
    if (!chosen || formatUsesExtension(*chosen, ext)) return std::nullopt;
    for (const FormatInfo& f : formatTable()) {
        if (f.code == code || !formatUsesExtension(f, ext)) continue;
        return FileNameWarning{fill(loadString(12254), shown, std::string(chosen->longName())),
                               fill(loadString(12255), shown, std::string(f.longName()))};
    }
    return std::nullopt;
}

}  // namespace tabrix
