/*
 * Loads pictures into documents and saves documents through format writers, and matches file names
 * to formats. findFormat tries direct detection, then a text-encoded wrapper, then a signature
 * scan, and loadDocument hands its result to readDocument. readDocument builds the reader and
 * turns every exception into a message id stored in the document. saveDocument flattens or trims
 * the masks to what the writer can store, warns about lost frames and writes. Extension matching
 * uses each format's extension and its semicolon-separated "*." masks.
 */
#include "core/pipeline.h"

#include <cctype>
#include <memory>

#include "core/animation.h"
#include "core/filereader.h"
#include "core/mask.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/settings_keys.h"
#include "core/strings.h"
#include "core/textdecoders.h"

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

const NumericSetting kSaveMask{"FileSave\\SaveMask"};
const NumericSetting kBackgroundColor{"Window\\BackgroundColor"};

// Looks for a known signature after other data; at each hit only the
// detectors of the formats that start with it are asked. On success the
// stream's base is left at the image's start.
const FileDetector* findEmbedded(const FormatRegistry& registry, InStream& stream, uint32_t limit,
                                 DetectResult* result) {
    const int64_t oldBase = stream.base();
    uint32_t window = 0;
    try {
        stream.seek(0);
        for (uint32_t i = 0; i < limit; ++i) {
            // window holds the last four bytes read, oldest first: the bytes 0x12 0x34 0x56 0x78
            // give 0x12345678.
            window = (window << 8) | stream.readByte();
            // The first three bytes only fill the window.
            if (i < 3) continue;
            const auto detectors = registry.embeddedDetectors(window);
            if (detectors.empty()) continue;
            const int64_t resume = stream.tell();
            // resume is just past the fourth byte, so the base lands on the signature's first
            // byte: a hit in bytes 10 to 13 gives tell 14 and base oldBase + 10.
            stream.setBase(oldBase + resume - 4);
            // At every hit the detectors see a window of their own, so the
            // scan costs the same however long the file is.
            stream.setReadLimit(kEmbeddedDetectorView);
            const FileDetector* d = runDetectors(detectors, stream, result);
            stream.setReadLimit(-1);
            if (d) return d;
            // On a miss, the original base and the position after the hit let the scan go on one
            // byte further.
            stream.setBase(oldBase);
            stream.seek(resume);
        }
    } catch (...) {
        // The end of the file ends the scan.
    }
    // These run after an exception too, which may come while the detectors' limit and base are
    // still set.
    stream.setReadLimit(-1);
    stream.setBase(oldBase);
    return nullptr;
}

}  // namespace

Detection findFormat(const FormatRegistry& registry, InStream& stream, bool thumbnail) {
    Detection found;
    found.source = &stream;
    found.detector = detectFormat(registry, stream, &found.result);
    if (found.detector) return found;
    // The decoder is looked for only after direct detection fails; the thumbnail flag shortens its
    // line search.
    found.decoder = findEncodedStream(stream, thumbnail ? kEncodedScanLinesThumbnail : kEncodedScanLines);
    if (found.decoder) {
        found.detector = detectFormat(registry, *found.decoder, &found.result);
        if (found.detector) {
            found.source = found.decoder.get();
            return found;
        }
        // An unrecognised decoded stream is dropped, so source stays the raw stream for the
        // embedded scan.
        found.decoder.reset();
    }
    found.detector = findEmbedded(registry, stream, thumbnail ? kEmbeddedScanBytesThumbnail : kEmbeddedScanBytes,
                                  &found.result);
    return found;
}

LoadOptions LoadOptions::fromSettings() {
    LoadOptions o;
    o.animate = keys::kLoadingAnimate.enabled();
    return o;
}

uint32_t readDocument(const FormatRegistry& registry, const FileDetector& detector, FormatCode code,
                      InStream& stream, ImageDocument& document, ReadProgress& progress,
                      const LoadOptions& options) {
    uint32_t id = 0;
    try {
        std::unique_ptr<FileReader> reader = detector.createReader(stream);
        if (!reader) {
            // Recognised, but this build has no reader for it.
            document.formatCode = code;
            id = msg::InvalidFile;
        } else {
            // Detection leaves the position wherever it stopped; an embedded picture's base is
            // already at its start.
            stream.seek(0);
            reader->setOptions(options);
            reader->read(document, progress);
        }
    } catch (...) {
        // Only an allocation failure clears the picture; other failures keep what the reader had
        // decoded.
        id = registry.messageForLoadException();
        if (id == msg::InsufficientMemory) dropPicture(document);
    }
    // With id 0, any warning the reader stored in errorMessageId is kept.
    if (id) document.errorMessageId = id;
    return id;
}

uint32_t loadDocument(const FormatRegistry& registry, InStream& stream, ImageDocument& document,
                      ReadProgress& progress, const LoadOptions& options) {
    uint32_t id = 0;
    try {
        Detection found = findFormat(registry, stream, document.thumbnailSize != 0);
        if (!found) {
            id = msg::UnrecognizedFormat;
        } else if (found.result.formatCode == kSlideshowFormat) {
            document.formatCode = found.result.formatCode;
            // A slideshow is not read here, and errorMessageId is left as it was.
            return kSlideshowCode;
        } else {
            // found.source may be owned by found.decoder, which stays alive until this call
            // returns.
            return readDocument(registry, *found.detector, found.result.formatCode, *found.source, document,
                                progress, options);
        }
    } catch (...) {
        id = registry.messageForLoadException();
    }
    if (id) document.errorMessageId = id;
    return id;
}

// ---------------------------------------------------------------- saving

SaveOptions SaveOptions::fromSettings() {
    SaveOptions o;
    o.saveMask = kSaveMask.get() != 0;
    o.background = kBackgroundColor.getColour();
    return o;
}

uint32_t saveDocument(const FormatRegistry& registry, ImageDocument& document, FormatCode code, OutStream& stream,
                      Progress& progress, const SaveOptions& options) {
    try {
        // A null format pointer lets the registry choose the format's options.
        std::unique_ptr<FileWriter> writer = registry.createWriter(code, stream, options.format.get());
        if (!writer) return msg::InvalidFile;
        // Masks are only touched when an alpha mask exists, and prepareMask changes the caller's
        // document itself. With saving on and a writer that stores some mask, only a pointer mask
        // it cannot store is dropped; otherwise the picture is flattened onto the background.
        if (document.alphaMask.hasPixels()) {
            const uint32_t caps = writer->capabilities() & FileWriter::kMaskBits;
            if (options.saveMask && caps) {
                if (!(caps & FileWriter::kStoresPointerMask) && document.pointerMask.hasPixels())
                    prepareMask(document, true, options.background);
            } else {
                prepareMask(document, false, options.background);
            }
        }
        // The picture alone is saved: say so rather than drop the other frames quietly.
        if (document.animation && document.animation->frames.size() > 1 &&
            !(writer->capabilities() & FileWriter::kStoresAnimation))
            progress.warning(msg::AnimationNotStored);
        writer->write(document, progress);
        return 0;
    } catch (...) {
        // Exceptions from creating the writer, preparing masks or writing all become one message
        // id.
        return registry.messageForSaveException();
    }
}

// ---------------------------------------------------------------- file names

namespace {

std::string upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 within toupper's domain.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// True when ext (upper case) is the format's extension or one of its masks.
bool formatUsesExtension(const FormatInfo& f, const std::string& ext) {
    if (upper(std::string(f.extension())) == ext) return true;
    std::string_view masks = f.mask();
    size_t pos = 0;
    // <= lets the segment after the last ';' be checked. "*.ab;*.abc" yields "AB" then "ABC", and
    // an empty mask ends after one empty segment.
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
        // The first two "%s" take a and b in order; a third one, or a lone '%', is copied as it
        // is: "x %s y %s" with A and B gives "x A y B".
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

namespace {

// The upper-case extension of the last path element, empty without one.
std::string extensionOf(const std::string& name, std::string* shown = nullptr) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    // Only '/' separates path elements. "dir.v/file" and "name." have no extension, and "a.png"
    // gives "PNG" with shown set to "png".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == name.size())
        return {};
    if (shown) *shown = name.substr(dot + 1);
    return upper(name.substr(dot + 1));
}

}  // namespace

const FormatInfo* formatForFileName(const FormatRegistry& registry, const std::string& name, bool writable) {
    const std::string ext = extensionOf(name);
    if (ext.empty()) return nullptr;
    for (const FormatInfo& f : registry.formatTable()) {
        if (!formatUsesExtension(f, ext)) continue;
        if (writable) {
            // With writable, a format counts only when the registry has a writer entry with a
            // create function.
            const WriterEntry* w = registry.writer(f.code);
            if (!w || !w->create) continue;
        }
        return &f;
    }
    return nullptr;
}

std::optional<FileNameWarning> checkFileName(const FormatRegistry& registry, const std::string& name,
                                             FormatCode code) {
    std::string shown;
    const std::string ext = extensionOf(name, &shown);
    if (ext.empty()) return std::nullopt;
    const FormatInfo* chosen = registry.formatInfo(code);
    // There is no warning when the code is unknown or its format already claims the extension.
    if (!chosen || formatUsesExtension(*chosen, ext)) return std::nullopt;
    for (const FormatInfo& f : registry.formatTable()) {
        // The first other format in table order that claims the extension is named in the second
        // text. The shown extension keeps the name's own case, and an extension no format claims
        // gives no warning.
        if (f.code == code || !formatUsesExtension(f, ext)) continue;
        return FileNameWarning{fill(loadString(msg::FileNameMismatch), shown, std::string(chosen->longName())),
                               fill(loadString(msg::FileNameMismatchVerify), shown, std::string(f.longName()))};
    }
    return std::nullopt;
}

}  // namespace tabrix
