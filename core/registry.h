// The formats Tabrix knows, which of them it can write, and recognition of a
// stream's format by content. A registry is built from format descriptions;
// the program's own list is in formats/registry.h.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/formatcode.h"
#include "core/streams.h"

namespace tabrix {

class FileReader;

struct DetectResult {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerPixel = 0;
    FormatCode formatCode;
};

// Stateless: one shared instance per format.
class FileDetector {
public:
    virtual ~FileDetector() = default;
    // Reads from logical position 0; fills result (when given) only on yes.
    // Every format's definition is marked [[gnu::hot]]: recognising a file
    // asks many detectors, and hot code is laid out together at the start of
    // the program, so a short command maps one or two pages of them, not one
    // per format.
    virtual bool detect(InStream& stream, DetectResult* result) const = 0;
    // The reader of this format over stream (not owned by the reader); none
    // while the format's reader does not exist yet.
    virtual std::unique_ptr<FileReader> createReader(InStream& stream) const;
};

struct FormatInfo {
    FormatCode code;
    uint32_t longNameId, shortNameId, extensionId, maskId;
    bool readable;
    bool writable;
    bool hasOptions;         // has a save-options dialog
    bool keepsTransparency;  // can store the transparency mask

    std::string_view longName() const;
    std::string_view shortName() const;
    std::string_view extension() const;
    std::string_view mask() const;
};

struct WritableFormat {
    FormatCode code;
    bool hasOptions;
    bool keepsTransparency;
};

constexpr uint32_t kUnknownFormatNameId = 10217;

class FormatRegistry {
public:
    // formats in detector order; codecErrors are the error domains of the
    // codecs the formats share. Both must outlive the registry.
    FormatRegistry(std::span<const FormatDescription* const> formats,
                   std::span<const ErrorMapper> codecErrors = {});

    std::span<const FormatDescription* const> formats() const { return formats_; }
    // The detectors in the order they are asked.
    std::span<const FileDetector* const> detectors() const { return detectors_; }
    // The format table in its own row order, and the writable subset.
    std::span<const FormatInfo> formatTable() const { return table_; }
    std::span<const WritableFormat> writableFormats() const { return writable_; }

    const FormatInfo* formatInfo(FormatCode code) const;
    // The description that owns the format table row of code.
    const FormatDescription* descriptionOf(FormatCode code) const;
    // Whether a file of this format is read into a picture (not only recognised).
    bool canRead(FormatCode code) const;
    // The writer entry of a writable format; null when it cannot be written.
    const WriterEntry* writer(FormatCode code) const;
    // The writer for code with options (null: the format's options from the
    // settings store); null while the format's writer does not exist yet.
    std::unique_ptr<FileWriter> createWriter(FormatCode code, OutStream& stream,
                                             const FormatOptions* options = nullptr) const;
    // The detectors of the formats that use this embedded signature.
    std::span<const FileDetector* const> embeddedDetectors(uint32_t window) const;

    // Map the exception in flight to a message id (0: a cancelled load or
    // save); call only inside a catch block.
    uint32_t messageForLoadException() const;
    uint32_t messageForSaveException() const;

private:
    struct Embedded {
        uint32_t window;
        std::vector<const FileDetector*> detectors;
    };
    std::span<const FormatDescription* const> formats_;
    std::span<const ErrorMapper> codecErrors_;
    std::vector<const FileDetector*> detectors_;
    std::vector<FormatInfo> table_;
    std::vector<WritableFormat> writable_;
    std::vector<const WriterEntry*> writers_;  // parallel to table_
    std::vector<Embedded> embedded_;
};

// The first detector that recognises the stream, retrying behind a 128-byte
// MacBinary header; the stream keeps the raised base when that retry wins.
const FileDetector* detectFormat(const FormatRegistry& registry, InStream& stream, DetectResult* result);

// Asks the detectors in order at the stream's current base (no retry).
const FileDetector* runDetectors(std::span<const FileDetector* const> detectors, InStream& stream,
                                 DetectResult* result);

}  // namespace tabrix
