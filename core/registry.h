// The formats Tabrix knows, which of them it can write, and recognition of a
// stream's format by content.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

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
    virtual bool detect(InStream& stream, DetectResult* result) const = 0;
    // The reader of this format over stream (not owned by the reader); none
    // while the format's reader does not exist yet.
    virtual std::unique_ptr<FileReader> createReader(InStream& stream) const;
};

struct FormatInfo {
    FormatCode code;
    uint32_t longNameId, shortNameId, extensionId, maskId;
    bool readable;  // some detector recognises it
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

constexpr size_t kDetectorCount = 33;
constexpr uint32_t kUnknownFormatNameId = 10217;

std::span<const FormatInfo> formatTable();
std::span<const WritableFormat> writableFormats();
const FormatInfo* formatInfo(FormatCode code);

const std::array<const FileDetector*, kDetectorCount>& detectorList();

// The first detector that recognises the stream, retrying behind a 128-byte
// MacBinary header; the stream keeps the raised base when that retry wins.
const FileDetector* detectFormat(InStream& stream, DetectResult* result);

// Runs the detector list once at the stream's current base (no retry).
const FileDetector* runDetectors(InStream& stream, DetectResult* result);

}  // namespace tabrix
