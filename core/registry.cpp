/*
 * Builds the registry's lookup tables from format descriptions and recognises a stream's format by
 * asking detectors in turn. The constructor collects detectors in description order and merges
 * each embedded signature window into one entry. It also sorts all format rows by their order
 * field into a table with a parallel writer list. Lookups by code then scan these lists linearly.
 * Exception mapping tries the core error domain, then the shared codec domains, then each format's
 * own domain.
 */
#include "core/registry.h"

#include <algorithm>

#include "core/errors.h"
#include "core/filereader.h"
#include "core/strings.h"

namespace tabrix {

// The default makes no reader, so canRead is false for a format whose detector keeps it.
std::unique_ptr<FileReader> FileDetector::createReader(InStream&) const { return nullptr; }

std::string_view FormatInfo::longName() const { return loadString(longNameId); }
std::string_view FormatInfo::shortName() const { return loadString(shortNameId); }
std::string_view FormatInfo::extension() const { return loadString(extensionId); }
std::string_view FormatInfo::mask() const { return loadString(maskId); }

FormatRegistry::FormatRegistry(std::span<const FormatDescription* const> formats,
                               std::span<const ErrorMapper> codecErrors)
    : formats_(formats), codecErrors_(codecErrors) {
    std::vector<const FormatRow*> rows;
    for (const FormatDescription* f : formats) {
        if (f->detector) detectors_.push_back(f->detector);
        for (const FormatRow& row : f->rows) rows.push_back(&row);
        for (uint32_t window : f->embeddedSignatures) {
            auto it = std::find_if(embedded_.begin(), embedded_.end(),
                                   [&](const Embedded& e) { return e.window == window; });
            // The first format naming a window creates its entry. Later formats with the same
            // window join it, so its detectors stay in description order.
            if (it == embedded_.end()) it = embedded_.insert(embedded_.end(), Embedded{window, {}});
            if (f->detector) it->detectors.push_back(f->detector);
        }
    }
    // stable_sort keeps description order among rows with equal order values.
    std::stable_sort(rows.begin(), rows.end(), [](const FormatRow* a, const FormatRow* b) { return a->order < b->order; });
    for (const FormatRow* row : rows) {
        const FormatRow& r = *row;
        const WriterEntry* w = r.writer;
        // table_ and writers_ grow together, so index i names the same row in both; writer()
        // depends on this.
        table_.push_back({r.code, r.longNameId, r.shortNameId, r.extensionId, r.maskId, r.readable, w != nullptr,
                          w && w->hasOptions, w && w->keepsTransparency});
        writers_.push_back(w);
        if (w) writable_.push_back({r.code, w->hasOptions, w->keepsTransparency});
    }
}

const FormatInfo* FormatRegistry::formatInfo(FormatCode code) const {
    for (const FormatInfo& f : table_)
        if (f.code == code) return &f;
    return nullptr;
}

const FormatDescription* FormatRegistry::descriptionOf(FormatCode code) const {
    for (const FormatDescription* f : formats_)
        for (const FormatRow& row : f->rows)
            if (row.code == code) return f;
    return nullptr;
}

bool FormatRegistry::canRead(FormatCode code) const {
    const FormatDescription* f = descriptionOf(code);
    if (!f || !f->detector) return false;
    // A write-only row ("PNM ") shares its format's reader but no file is ever reported under it.
    if (const FormatInfo* info = formatInfo(code); !info || !info->readable) return false;
    // The reader built over an empty stream is discarded at once; only whether one is made
    // matters.
    MemoryInStream nothing(nullptr, 0);
    return f->detector->createReader(nothing) != nullptr;
}

const WriterEntry* FormatRegistry::writer(FormatCode code) const {
    for (size_t i = 0; i < table_.size(); ++i)
        if (table_[i].code == code) return writers_[i];
    return nullptr;
}

std::unique_ptr<FileWriter> FormatRegistry::createWriter(FormatCode code, OutStream& stream,
                                                         const FormatOptions* options) const {
    const WriterEntry* w = writer(code);
    if (!w || !w->create) return nullptr;
    return w->create(stream, options);
}

std::span<const FileDetector* const> FormatRegistry::embeddedDetectors(uint32_t window) const {
    for (const Embedded& e : embedded_)
        if (e.window == window) return e.detectors;
    return {};
}

uint32_t FormatRegistry::messageForLoadException() const {
    // The first mapper that recognises the exception wins, so the order core, codecs, formats
    // decides which id a shared error gets.
    if (auto id = coreLoadErrors()) return *id;
    for (ErrorMapper m : codecErrors_)
        if (auto id = m()) return *id;
    for (const FormatDescription* f : formats_)
        if (f->loadErrors)
            if (auto id = f->loadErrors()) return *id;
    return msg::UnknownError;
}

uint32_t FormatRegistry::messageForSaveException() const {
    if (auto id = coreSaveErrors()) return *id;
    for (const FormatDescription* f : formats_)
        if (f->saveErrors)
            if (auto id = f->saveErrors()) return *id;
    return msg::UnknownError;
}

namespace {

// Makes sure marks a refusing detector left behind do not leak into the next one.
void unwindMarks(InStream& stream, size_t depth) {
    while (stream.markDepth() > depth) stream.rewind();
}

}  // namespace

const FileDetector* runDetectors(std::span<const FileDetector* const> detectors, InStream& stream,
                                 DetectResult* result) {
    // Marks at or below this depth belong to the caller and stay in place.
    const size_t depth = stream.markDepth();
    for (const FileDetector* detector : detectors) {
        DetectResult found;
        try {
            // Every detector starts at logical position 0, whatever the previous one read.
            stream.seek(0);
            // found is passed only when the caller wants a result and is copied out only on yes,
            // so a refusing detector never changes *result.
            if (detector->detect(stream, result ? &found : nullptr)) {
                unwindMarks(stream, depth);
                if (result) *result = found;
                return detector;
            }
        } catch (...) {
            // Any exception inside a detector is a refusal.
        }
        unwindMarks(stream, depth);
    }
    return nullptr;
}

const FileDetector* detectFormat(const FormatRegistry& registry, InStream& stream, DetectResult* result) {
    if (const FileDetector* d = runDetectors(registry.detectors(), stream, result)) return d;
    // A MacBinary header starts with a zero byte and has another at 74.
    try {
        stream.seek(0);
        // A first byte other than zero rules out the header, so no second round is tried.
        if (stream.readByte() != 0) return nullptr;
        stream.seek(74);
        if (stream.readByte() != 0) return nullptr;
    } catch (...) {
        return nullptr;
    }
    const int64_t oldBase = stream.base();
    // For the second round, logical position 0 is byte 128 of the underlying data.
    stream.setBase(oldBase + 128);
    if (const FileDetector* d = runDetectors(registry.detectors(), stream, result)) return d;
    // When neither round matches, the base returns to its old value and the position to 0.
    stream.setBase(oldBase);
    stream.seek(0);
    return nullptr;
}

}  // namespace tabrix
