// Loading a stream into a document and saving a document into a stream.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/formatcode.h"
#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"

namespace tabrix {

// Returned by loadDocument for a slideshow file: the caller opens it as one.
constexpr uint32_t kSlideshowCode = 20000;
// Shown for a recognised format whose reader Tabrix does not have.
constexpr uint32_t kUnsupportedFormatMessage = 12009;

// How many bytes the embedded-image scan looks at.
constexpr uint32_t kEmbeddedScanBytes = 131072;
constexpr uint32_t kEmbeddedScanBytesThumbnail = 4096;
constexpr uint32_t kEncodedScanLines = 1000;
constexpr uint32_t kEncodedScanLinesThumbnail = 100;

// Detects the format (behind a MacBinary header, inside a text encoding, or
// embedded after other data) and reads the selected page into document.
// Returns the message id of the failure, 0 on success (the document may still
// carry a warning in errorMessageId), or kSlideshowCode. A failure's id is
// also stored in document.errorMessageId; what was decoded stays.
uint32_t loadDocument(InStream& stream, ImageDocument& document, ReadProgress& progress);

class FileDetector;

// The reading half of loadDocument: the detector's reader decodes the stream
// into document; every error becomes its message id (stored in the document).
uint32_t readDocument(const FileDetector& detector, FormatCode code, InStream& stream, ImageDocument& document,
                      ReadProgress& progress);

// Saves document in the format code through that format's writer. Returns the
// message id (0 on success). The document's format code is updated by the
// writer.
uint32_t saveDocument(ImageDocument& document, FormatCode code, OutStream& stream, Progress& progress);

// The two warning texts (12254 and 12255, filled in) when the target name's
// extension belongs to another format than the one being saved.
struct FileNameWarning {
    std::string first, second;
};
std::optional<FileNameWarning> checkFileName(const std::string& name, FormatCode code);

}  // namespace tabrix
