// The binding to the JPEG library (6b interface, libjpeg62-turbo): an error
// manager that numbers library messages with the program's message ids, a
// source and destination manager over the codec byte windows, and the three
// codecs TIFF uses (new-style JPEG both ways, old-style JPEG for reading).
//
// The library is C compiled without unwind tables, so no C++ exception may
// cross it. Every call into it runs under setjmp; the error exit longjmps
// back to that point, and only then is JFIFERROR (or an exception a data
// source or destination threw inside a callback) thrown.
#pragma once
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <exception>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "codecs/codec.h"
#include "core/settings.h"
#include "core/strings.h"

namespace tabrix {

// A fatal library error; the value is its message id less kJfifMessageBase.
constexpr uint32_t kJfifMessageBase = msg::UnrecognizedFormat;
enum class JFIFERROR : uint32_t {
    Unknown = 15,
    InputEmpty = 77,
    ComponentCount = 63,
    NoSOI = 87,
    OutOfMemory = 88,
};

namespace keys {
inline constinit const NumericSetting kJfifQuality{"SaveOptions\\JFIF\\Quality"};
inline constinit const NumericSetting kJfifSmooth{"SaveOptions\\JFIF\\Smooth"};
inline constinit const NumericSetting kJfifEntropy{"SaveOptions\\JFIF\\Entropy"};
}  // namespace keys

namespace jpeg {

// The program's message id for a library message code (J_MESSAGE_CODE);
// codes the program has no text for give 12015 "An unknown error occurred".
uint32_t messageId(int libraryCode);

// The library's error manager extended with the jump target of the call in
// progress. Standard layout with the library's struct first, so the
// library's err pointer converts back.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int lastWarning = 0;  // library code of the last warning, 0 when none
    // An exception a data source or destination threw inside a callback,
    // rethrown once the library call has been left.
    std::exception_ptr pending;
};

// jpeg_std_error, then: error exit jumps back to the guarded call, warnings
// are recorded but neither shown nor counted as errors, traces are dropped.
void initErrorManager(ErrorManager& err);

// Throws what ended a guarded call: the pending exception if there is one,
// otherwise JFIFERROR for the library's message code.
[[noreturn]] void throwFailure(ErrorManager& err);

// Runs f, which calls the library and holds no objects with destructors
// (the error exit longjmps over its frame). False when the library failed.
template <typename F>
[[gnu::noinline]] bool guarded(ErrorManager& err, F&& f) {
    if (setjmp(err.jump) != 0) return false;
    f();
    return true;
}

// Feeds the library first `prefix` (when not empty), then the windows of
// `source` (when not null). When both are used up it supplies an end of
// image marker, with warning 12104 if warnAtEnd is set; when nothing at all
// was supplied it raises 12077 instead.
struct SourceManager {
    jpeg_source_mgr pub;
    DecompressionMethod::DataSource* source = nullptr;
    const uint8_t* prefix = nullptr;
    size_t prefixLength = 0;
    bool warnAtEnd = true;
    bool started = false;        // anything supplied in this datastream
    bool prefixPending = false;  // the prefix is still to be supplied
};
void installSource(j_decompress_ptr cinfo, SourceManager& manager);

// The window of `dest` is the library's output buffer.
struct DestManager {
    jpeg_destination_mgr pub;
    CompressionMethod::DataDest* dest = nullptr;
};
void installDest(j_compress_ptr cinfo, DestManager& manager);

// Writes into `block`, which starts at 1,024 bytes, grows by 1,024 whenever
// the library fills it and at the end holds exactly the bytes written.
struct MemoryDestManager {
    jpeg_destination_mgr pub;
    std::vector<uint8_t>* block = nullptr;
};
void installMemoryDest(j_compress_ptr cinfo, MemoryDestManager& manager);

// Decoding shared by both TIFF decoders: one scanline per decode call.
class Decoder : public DecompressionMethod {
public:
    ~Decoder() override;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void setSource(DataSource* source) override;
    // Fills count bytes from the next scanline. A scanline longer than count
    // is cut; bytes past the scanline, or rows past the image, are zero.
    void decode(uint8_t* out, uint32_t count) override;
    void finish() override;
    uint32_t lastMessage() const override;

    // Bounds the library's whole-image buffers (progressive data); 0 means
    // no bound. Past it the library fails instead of allocating.
    void setMemoryLimit(long bytes) { cinfo_.mem->max_memory_to_use = bytes; }
    // Off: subsampled chroma is repeated over its block instead of
    // interpolated, as TIFF readers do with old-style JPEG.
    void setSmoothUpsampling(bool on) { smoothUpsampling_ = on; }

protected:
    Decoder();
    // Leaves the library ready for the next stream and throws the failure.
    [[noreturn]] void fail();
    // Reads the datastream header (JPEGERROR 0 when it is not an image
    // header) and starts decompression.
    void readHeaderAndStart();
    // Sets the colour spaces between reading the header and starting.
    virtual void chooseColourSpace() = 0;

    jpeg_decompress_struct cinfo_{};
    ErrorManager err_{};
    SourceManager src_{};
    std::vector<uint8_t> row_;  // for scanlines longer than the caller's count
    bool started_ = false;      // decompression of a stream is under way
    bool smoothUpsampling_ = true;
};

}  // namespace jpeg

// TIFF compression 7 on reading: the tables come from the JPEGTables tag,
// each strip or tile is an abbreviated datastream.
class JPEGDecompress : public jpeg::Decoder {
public:
    // photometric: 2 RGB, 5 separated (CMYK), 6 YCbCr (delivered as RGB);
    // anything else is delivered as grey.
    JPEGDecompress(const uint8_t* tables, uint32_t tablesLength, uint32_t photometric);

    // Reads the tables: JPEGERROR 1 when they hold more than tables.
    void setSource(DataSource* source) override;
    // Reads the strip's header (JPEGERROR 0 when it is not an image header)
    // and starts decompression.
    void begin(uint32_t width, uint32_t height) override;

private:
    void chooseColourSpace() override;

    std::vector<uint8_t> tables_;
    uint32_t photometric_;
};

// The tables of an old-style (compression 6) TIFF JPEG image, gathered by
// the TIFF reader from its tags. Component i uses quantization table i and
// Huffman tables i. The quantization entries are in zigzag order, as a DQT
// segment and the TIFF tag store them; Huffman tables are given as in a DHT
// segment: the number of codes of each length 1 to 16, then the values in
// code order (only the first sum-of-counts entries are used).
struct OldJpegTables {
    struct Component {
        uint16_t quant[64];
        uint8_t dcCounts[16];
        uint8_t dcValues[256];
        uint8_t acCounts[16];
        uint8_t acValues[256];
    };
    uint32_t componentCount = 0;  // 1 (grey), 3 or 4
    Component component[4];
    // Sampling factors of the first component (the others are 1 x 1), as a
    // subsampled YCbCr image has them.
    uint8_t lumaH = 1, lumaV = 1;
    // Three components of YCbCr with a subsampled first one: delivered as
    // Y, Cb, Cr per pixel.
    bool ycbcr = false;
    uint16_t restartInterval = 0;
};

// TIFF compression 6 on reading: the strip holds only entropy-coded data.
// The frame is baseline sequential, 8-bit, every component sampled 1 x 1
// (the first one as lumaH x lumaV), with identifiers 'R','G','B' (three
// components) or 'C','M','Y','K' (four); samples are delivered as coded.
class OldJPEGDecompress : public jpeg::Decoder {
public:
    explicit OldJPEGDecompress(const OldJpegTables& tables);

    // Starts decompression of a strip of width x height pixels; JFIFERROR 63
    // for a component count other than 1 to 4.
    void begin(uint32_t width, uint32_t height) override;

    // The marker segments that stand in for the missing header (SOI, DQT,
    // DHT, SOF0, SOS), as fed to the library before the strip data.
    static std::vector<uint8_t> header(const OldJpegTables& tables, uint32_t width, uint32_t height);

private:
    void chooseColourSpace() override;

    OldJpegTables tables_;
    std::vector<uint8_t> header_;
};

// The encoder's choices, given as a value so that encoders running side by
// side each keep their own.
struct JpegCompressOptions {
    uint32_t quality = 75;  // libjpeg's scale; above 100 counts as 100
    uint32_t smooth = 0;    // smoothing factor, above 100 counts as 100
    bool entropy = true;    // optimized Huffman tables rather than the standard ones

    // SaveOptions\JFIF\Quality, Smooth and Entropy.
    static JpegCompressOptions fromSettings();
};

// TIFF compression 7 on writing. The tables go into a separate block for
// the JPEGTables tag; strips carry no tables except optimized Huffman ones.
class JPEGCompress : public CompressionMethod {
public:
    // photometric 2 takes RGB rows and codes them as RGB (no YCbCr, no
    // subsampling); anything else takes and codes grey rows.
    JPEGCompress(std::vector<uint8_t>& tables, uint32_t photometric, JpegCompressOptions options);
    ~JPEGCompress() override;
    JPEGCompress(const JPEGCompress&) = delete;
    JPEGCompress& operator=(const JPEGCompress&) = delete;

    // Applies the quality, smoothing and entropy options and writes the
    // tables-only datastream into the tables block.
    void setDest(DataDest* dest) override;
    void begin(uint32_t width, uint32_t height) override;
    // One scanline; a shorter length is padded with zeros.
    void encode(const uint8_t* data, uint32_t length) override;
    void finish(bool final) override;
    uint32_t lastMessage() const override;

private:
    [[noreturn]] void fail();

    jpeg_compress_struct cinfo_{};
    jpeg::ErrorManager err_{};
    jpeg::DestManager dst_{};
    jpeg::MemoryDestManager tablesDst_{};
    std::vector<uint8_t>& tables_;
    uint32_t photometric_;
    JpegCompressOptions options_;
    std::vector<uint8_t> row_;
};

}  // namespace tabrix
