// Loading a stream into a document and saving a document into a stream.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/formatcode.h"
#include "core/filereader.h"
#include "core/format.h"
#include "core/image.h"
#include "core/progress.h"
#include "core/registry.h"
#include "core/streams.h"
#include "core/textdecoders.h"

namespace tabrix {

// Returned by loadDocument for a slideshow file: the caller opens it as one.
constexpr uint32_t kSlideshowCode = 20000;
constexpr FormatCode kSlideshowFormat{"SSHW"};

// How many bytes the embedded-image scan looks at.
constexpr uint32_t kEmbeddedScanBytes = 131072;
constexpr uint32_t kEmbeddedScanBytesThumbnail = 4096;
// How far a detector may read from each place the scan tries: the headers of
// an embedded picture are near its start.
constexpr int64_t kEmbeddedDetectorView = 65536;
constexpr uint32_t kEncodedScanLines = 1000;
constexpr uint32_t kEncodedScanLinesThumbnail = 100;

// Where a stream's picture was found: the detector that recognised it and the
// stream to read it from (the given one, possibly with a raised base, or a
// text decoder over it).
struct Detection {
    const FileDetector* detector = nullptr;
    DetectResult result;
    InStream* source = nullptr;
    std::unique_ptr<DecoderBase> decoder;  // owns source when the picture was text-wrapped

    explicit operator bool() const { return detector != nullptr; }
};

// Recognises the stream the way the load core does: directly or behind a
// MacBinary header, inside a text encoding, or embedded after other data.
// thumbnail shortens the searches. Throws only what reading the stream throws.
Detection findFormat(const FormatRegistry& registry, InStream& stream, bool thumbnail);

// Detects the format and reads the selected page into document. Returns the
// message id of the failure, 0 on success (the document may still carry a
// warning in errorMessageId), or kSlideshowCode. A failure's id is also
// stored in document.errorMessageId; what was decoded stays, except after an
// allocation failure, which leaves no picture.
uint32_t loadDocument(const FormatRegistry& registry, InStream& stream, ImageDocument& document,
                      ReadProgress& progress, const LoadOptions& options = LoadOptions::fromSettings());

// The reading half of loadDocument: the detector's reader decodes the stream
// into document; every error becomes its message id (stored in the document).
uint32_t readDocument(const FormatRegistry& registry, const FileDetector& detector, FormatCode code,
                      InStream& stream, ImageDocument& document, ReadProgress& progress,
                      const LoadOptions& options = LoadOptions::fromSettings());

// What one save decides besides the document and the format: a job keeps its
// own, so two jobs in one process never see each other's choices.
struct SaveOptions {
    bool saveMask = true;     // keep transparency where the writer can store it
    uint32_t background = 0;  // 0x00RRGGBB that transparency resolves to
    // The format's own options (its FormatOptions type); null: the format's
    // options from the settings store.
    std::shared_ptr<const FormatOptions> format;

    // FileSave\SaveMask and Window\BackgroundColor from the settings store.
    static SaveOptions fromSettings();
};

// Saves document in the format code through that format's writer. Returns the
// message id (0 on success; msg::InvalidFile when the format has no writer
// yet). The writer stores its format code in the document.
uint32_t saveDocument(const FormatRegistry& registry, ImageDocument& document, FormatCode code, OutStream& stream,
                      Progress& progress, const SaveOptions& options);

// The two warning texts (12254 and 12255, filled in) when the target name's
// extension belongs to another format than the one being saved.
struct FileNameWarning {
    std::string first, second;
};
std::optional<FileNameWarning> checkFileName(const FormatRegistry& registry, const std::string& name,
                                             FormatCode code);

// The first format in table order whose extension (or one of its masks) the
// name ends in; writable limits the search to formats with a writer. Null
// when the name has no extension or nobody uses it.
const FormatInfo* formatForFileName(const FormatRegistry& registry, const std::string& name, bool writable);

}  // namespace tabrix
