// GIF 87a/89a: detector, reader (single images, chosen pages, composed
// animations) and writer (one indexed image, or every frame of a composed
// animation), with the sub-block framing the LZW codec reads and writes
// through.
#pragma once
#include <cstdint>
#include <memory>

#include "codecs/codec.h"
#include "core/animation.h"
#include "core/filereader.h"
#include "core/registry.h"
#include "processing/colour_depth.h"

namespace tabrix {

enum class GIFERROR : uint32_t {
    DataBlocksEnded = 1,  // a zero length byte before the LZW end code
    NoColorMap = 2,
    BadCodeSize = 3,
    // Save side only.
    TooManyColours = 4,  // animation frames that would need colour reduction
    TooLarge = 5,        // a side above 65535 pixels
    FrameMismatch = 6,   // animation frames of different sizes or depths
};

class DetectGIF : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// The image data sub-blocks as one byte window over the stream's own buffer.
class ReadGIF_DataSource : public DecompressionMethod::DataSource {
public:
    explicit ReadGIF_DataSource(InStream& stream);
    uint32_t fill() override;
    // Leaves the stream just after the current sub-block.
    void end() override;

private:
    InStream& stream_;
    uint32_t left_ = 0;  // bytes of the current sub-block not yet in the window
};

// Packs encoder output into sub-blocks of at most 255 bytes.
class WriteGIF_DataDest : public CompressionMethod::DataDest {
public:
    explicit WriteGIF_DataDest(OutStream& stream);
    void flush() override;
    // Emits the last, shorter sub-block; the block terminator is the writer's.
    void end() override;

private:
    OutStream& stream_;
    uint8_t buffer_[255];
};

class ReadGIF : public FileReader {
public:
    // Heap bytes that composed frames may hold together.
    static constexpr uint64_t kAnimationBudget = uint64_t(1) << 30;
    // What one composed frame of a canvas this size holds on the heap: image
    // and mask with their buffers, its slot in the frame list and the
    // information items it adds. Palettes are shared by all frames.
    static uint64_t frameCost(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

    explicit ReadGIF(InStream& stream) : FileReader(stream) {}
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// The writer's choices, given to it as a value so that writers running side
// by side each keep their own.
struct GifSaveOptions {
    bool gif89a = false;  // 89a even when nothing needs it (a mask always does)
    bool interlace = false;
    // How a true-colour picture of more than 256 colours is made indexed.
    uint32_t colourCount = 256;
    ReduceOptions reduce;

    // SaveOptions\GIF\GIF89a, SaveOptions\GIF\Interlace and the
    // ColorConvert\256\ choices.
    static GifSaveOptions fromSettings();
};

class WriteGIF : public FileWriter {
public:
    WriteGIF(OutStream& stream, GifSaveOptions options) : FileWriter(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask | kStoresAnimation; }

private:
    void writeSingle(ImageDocument& document, Progress& progress);
    void writeAnimation(const ImageDocument& document, const AnimationInfo& animation, Progress& progress);

    GifSaveOptions options_;
};

}  // namespace tabrix
