// The in-memory picture: 8-bit indexed or 24-bit BGR, rows padded to 32 bits,
// stored bottom-up, plus the document that carries what the file said about it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/formatcode.h"

namespace tabrix {

enum class IMAGEERROR : uint32_t { TooLarge = 0 };

// Pixel memory shared by copies of an Image; the count is the only state that
// crosses threads.
class PixelBuffer {
public:
    // Zeroed memory comes from calloc, which skips the clearing for pages
    // fresh from the system (most large pictures).
    explicit PixelBuffer(uint32_t byteSize, bool zeroed = false);
    ~PixelBuffer();
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

    void addRef() { count_.fetch_add(1, std::memory_order_relaxed); }
    // Returns true when this was the last reference (the caller deletes).
    bool release() { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    // Acquire pairs with release(): seeing 1 means every other holder's
    // accesses are over, so the memory may be written.
    uint32_t useCount() const { return count_.load(std::memory_order_acquire); }

    // Four zeroed words kept beside the pixel pointer for future use.
    uint32_t reserved[4] = {0, 0, 0, 0};

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
    bool mapped_ = false;
    std::atomic<uint32_t> count_{1};
};

// Entries are 0x00RRGGBB (blue, green, red, zero in memory order). Copies
// share one 256-entry block until one of them changes an entry, so the
// frames of an animation cost one palette between them.
class Palette {
public:
    static constexpr uint32_t kMaxEntries = 256;

    Palette() = default;
    Palette(const Palette& other, uint32_t firstN);
    Palette(const Palette& other);
    Palette& operator=(const Palette& other);
    Palette(Palette&& other) noexcept : block_(other.block_), count_(other.count_) {
        other.block_ = nullptr;
        other.count_ = 0;
    }
    Palette& operator=(Palette&& other) noexcept;
    ~Palette() { release(); }

    static Palette blackAndWhite(bool minIsWhite);
    static Palette grey(uint32_t bits);

    uint32_t count() const { return count_; }
    uint32_t capacity() const { return block_ ? kMaxEntries : 0; }
    bool empty() const { return count_ == 0; }
    uint32_t operator[](uint32_t i) const { return block_->entries[i]; }
    const uint32_t* entries() const { return block_ ? block_->entries : nullptr; }
    void setEntry(uint32_t i, uint32_t bgr0);
    bool sharesEntriesWith(const Palette& other) const { return block_ && block_ == other.block_; }

    bool append(uint32_t rgb);
    bool append(uint8_t r, uint8_t g, uint8_t b) { return append(makeColor(r, g, b)); }
    uint32_t nearest(uint32_t rgb, bool mayAppend);

    static constexpr uint32_t makeColor(uint8_t r, uint8_t g, uint8_t b) {
        return (uint32_t(r) << 16) | (uint32_t(g) << 8) | b;
    }
    static constexpr uint8_t red(uint32_t c) { return uint8_t(c >> 16); }
    static constexpr uint8_t green(uint32_t c) { return uint8_t(c >> 8); }
    static constexpr uint8_t blue(uint32_t c) { return uint8_t(c); }

private:
    struct Block {
        std::atomic<uint32_t> refs{1};
        uint32_t entries[kMaxEntries] = {};
    };
    // The block, allocated if need be and made private to this palette.
    uint32_t* writable();
    void release();

    Block* block_ = nullptr;
    uint32_t count_ = 0;
};

// Copies share one PixelBuffer; reading never copies, and the mutable accessors
// first make a shared buffer private, so a write never shows in another holder.
// The one exception: a reader filling a picture it has already handed over (a
// document shown while it loads) writes through a RowWriter taken before that.
class Image {
public:
    Image();
    // Explicit depth, no palette: 24 for true colour, 8 for scratch images.
    Image(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint8_t fill);
    // 8-bit indexed, whatever the palette holds (even nothing).
    static Image indexed(uint32_t width, uint32_t height, const Palette& palette, uint8_t fill = 0);
    // Pixels left as the memory comes, which is not blank when it is reused:
    // for a reader that writes every row itself, the ones it could not decode
    // included. Saves clearing a large picture before it is overwritten.
    static Image unfilled(uint32_t width, uint32_t height, uint32_t bitsPerPixel);
    Image(const Image& other);
    Image& operator=(const Image& other);
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image();

    // Row padding rule shared by everyone who lays out DIB rows.
    static uint64_t rowBytes(uint64_t width, uint32_t bitsPerPixel) {
        return ((uint64_t(bitsPerPixel) * width + 31) >> 3) & ~uint64_t(3);
    }

    // The pixel byte size of such an image; throws IMAGEERROR::TooLarge at
    // 2 GiB and more.
    static uint32_t checkedByteSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t bitsPerPixel() const { return bitsPerPixel_; }
    uint32_t bytesPerRow() const { return bytesPerRow_; }
    uint32_t byteSize() const { return byteSize_; }
    bool isEmpty() const { return byteSize_ == 0; }
    bool hasPixels() const { return pixels_->data() != nullptr; }

    const uint8_t* pixels() const { return pixels_->data(); }
    // Memory row r; row 0 is the bottom row of the picture.
    const uint8_t* row(uint32_t r) const { return pixels() + size_t(r) * bytesPerRow_; }
    // Picture row y counted from the top.
    const uint8_t* topRow(uint32_t y) const { return row(height_ - 1 - y); }

    // Private pixels to write: one atomic load when they are private already.
    // In a loop over rows, take the base once or a row pointer per row.
    uint8_t* mutablePixels();
    uint8_t* mutableRow(uint32_t r) { return mutablePixels() + size_t(r) * bytesPerRow_; }
    uint8_t* mutableTopRow(uint32_t y) { return mutableRow(height_ - 1 - y); }

    // The same picture with pixel memory of its own.
    Image clone() const;

    const Palette& palette() const { return palette_; }
    Palette& palette() { return palette_; }

    double xScale = 1.0;
    double yScale = 1.0;

    void replacePixels(const uint8_t* source);
    bool sharesPixelsWith(const Image& other) const { return pixels_ == other.pixels_; }
    uint32_t pixelUseCount() const { return pixels_->useCount(); }

private:
    struct Unfilled {};
    Image(uint32_t width, uint32_t height, uint32_t bitsPerPixel, Unfilled);
    void init(uint32_t width, uint32_t height, uint32_t bitsPerPixel, bool zeroed = false);
    void releasePixels();

    uint32_t width_ = 0, height_ = 0, bitsPerPixel_ = 0, bytesPerRow_ = 0, byteSize_ = 0;
    PixelBuffer* pixels_;
    Palette palette_;
};

// Rows of an image for a reader that hands the image (or a document holding
// it) to others before the rows are decoded. Take it while the image is still
// private: copies made afterwards see every row written here, and the writer's
// own copy keeps the memory alive.
class RowWriter {
public:
    RowWriter() = default;
    explicit RowWriter(Image& image)
        : base_(image.mutablePixels()), bytesPerRow_(image.bytesPerRow()), height_(image.height()), keep_(image) {}

    explicit operator bool() const { return base_ != nullptr; }
    uint8_t* row(uint32_t r) const { return base_ + size_t(r) * bytesPerRow_; }
    uint8_t* topRow(uint32_t y) const { return row(height_ - 1 - y); }

private:
    uint8_t* base_ = nullptr;
    uint32_t bytesPerRow_ = 0, height_ = 0;
    Image keep_;
};

enum class ResolutionUnit : uint32_t { None = 0, Inch = 1, Metre = 2 };

struct Resolution {
    double x = 1.0;
    double y = 1.0;
    ResolutionUnit unit = ResolutionUnit::None;
};

class FileFormatInfoItem;
struct AnimationInfo;
using InfoItemList = std::vector<std::shared_ptr<FileFormatInfoItem>>;

// The shared palettes built once and used by readers and operations.
const Palette& BlackFirstPalette();
const Palette& WhiteFirstPalette();
const Palette& GreyPalette();

class ImageDocument {
public:
    ImageDocument();
    ImageDocument(const ImageDocument& other);
    ImageDocument& operator=(const ImageDocument& other);

    static uint32_t lastSerialNumber();

    const Image& image() const { return image_; }
    void setImage(Image image);
    void setResolution(double x, double y, ResolutionUnit unit);
    const Resolution& resolution() const { return resolution_; }

    // 256 counters of palette indices (8-bit images only, else all zero with
    // empty=true). Cached until a new image is set or force is given.
    const std::array<uint32_t, 256>& histogram(bool force = false);
    bool histogramCached() const { return histogramValid_; }

    uint32_t serialNumber() const { return serialNumber_; }
    uint32_t pageNumber = 1;
    uint32_t pageCount = 1;
    FormatCode formatCode;
    std::u16string text1, text2;
    Image alphaMask;
    Image pointerMask;
    std::shared_ptr<InfoItemList> infoItems;
    std::shared_ptr<AnimationInfo> animation;
    uint8_t flags[3] = {1, 0, 1};
    uint32_t errorMessageId = 0;
    uint32_t thumbnailSize = 0;

private:
    Image image_;
    uint32_t serialNumber_;
    Resolution resolution_;
    std::array<uint32_t, 256> histogram_{};
    bool histogramValid_ = false;
};

}  // namespace tabrix
