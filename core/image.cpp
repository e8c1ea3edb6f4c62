#include "core/image.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace tabrix {

namespace {
// Pictures of a megabyte and more live in whole 2 MiB pages where the system
// offers them: a decoded photo otherwise costs one page fault per 4 KiB, which
// is a large share of a command-line decode. Smaller ones down to the size the
// C library would map anyway are mapped with their pages filled in at once.
constexpr size_t kHugePage = size_t(2) << 20;
#if defined(__SANITIZE_ADDRESS__)
#define TABRIX_PLAIN_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TABRIX_PLAIN_HEAP 1
#endif
#endif
#ifdef TABRIX_PLAIN_HEAP
// The address checker sees overruns only in heap blocks of the exact size.
constexpr size_t kMapThreshold = SIZE_MAX;
#else
constexpr size_t kMapThreshold = size_t(128) << 10;
#endif

// Whole small pages: the huge pages cover all but the picture's last partial
// one, so a picture holds little more memory than its own bytes. A last
// partial huge page that is nearly full is taken whole: one fault of a huge
// page costs a quarter of the 4 KiB faults that would fill it.
constexpr size_t kSmallPage = 4096;
constexpr size_t kRoundUpWaste = kHugePage / 4;
size_t mappedLength(uint32_t byteSize) {
    const size_t whole = (size_t(byteSize) + kHugePage - 1) & ~(kHugePage - 1);
    if (whole - byteSize <= kRoundUpWaste) return whole;
    return (size_t(byteSize) + kSmallPage - 1) & ~(kSmallPage - 1);
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The last released mapping, kept for a next picture of the same mapped
// length: loading one file after another then reuses warm memory instead of
// faulting in and clearing fresh pages. Bounded, so little stays held.
constexpr size_t kSpareLimit = size_t(64) << 20;
std::mutex gSpareLock;
uint8_t* gSpare = nullptr;
size_t gSpareLength = 0;

uint8_t* takeSpare(size_t length) {
    std::lock_guard<std::mutex> hold(gSpareLock);
    if (!gSpare || gSpareLength != length) return nullptr;
    uint8_t* data = gSpare;
    gSpare = nullptr;
    return data;
}

void releaseMapping(uint8_t* data, size_t length) {
    if (length <= kSpareLimit) {
        std::lock_guard<std::mutex> hold(gSpareLock);
        std::swap(data, gSpare);
        std::swap(length, gSpareLength);
    }
    if (data) munmap(data, length);
}
}  // namespace

PixelBuffer::PixelBuffer(uint32_t byteSize, bool zeroed) : size_(byteSize) {
    if (!byteSize) return;
    if (size_t(byteSize) >= kMapThreshold) {
        const size_t length = mappedLength(byteSize);
        if (uint8_t* reused = takeSpare(length)) {
            if (zeroed) std::memset(reused, 0, byteSize);
            data_ = reused;
            mapped_ = true;
            return;
        }
        if (length < kHugePage) {
            // No huge page to align to: its pages in one call rather than
            // one fault each, as every byte is written by the decoder anyway.
            void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
            if (raw != MAP_FAILED) {
                data_ = static_cast<uint8_t*>(raw);
                mapped_ = true;
                return;
            }
        } else if (void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                   raw != MAP_FAILED) {
            // Over-map by one page so the start can be aligned, then hand back the ends.
            const uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
            const size_t head = start - reinterpret_cast<uintptr_t>(raw);
            if (head) munmap(raw, head);
            if (kHugePage - head) munmap(reinterpret_cast<void*>(start + length), kHugePage - head);
            madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
            // The small pages of the tail in one call rather than one fault
            // each: every byte is written by the decoder anyway. Kernels
            // without it refuse the advice, and the pages fault as before.
            if (const size_t tail = length % kHugePage)
                madvise(reinterpret_cast<void*>(start + length - tail), tail, MADV_POPULATE_WRITE);
            data_ = reinterpret_cast<uint8_t*>(start);
            mapped_ = true;
            return;
        }
    }
    data_ = static_cast<uint8_t*>(zeroed ? std::calloc(byteSize, 1) : std::malloc(byteSize));
    if (!data_) throw std::bad_alloc();
}

PixelBuffer::~PixelBuffer() {
    if (mapped_)
        releaseMapping(data_, mappedLength(size_));
    else
        std::free(data_);
}

// ---------------------------------------------------------------- Palette

void Palette::release() {
    if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
}

uint32_t* Palette::writable() {
    if (!block_) {
        block_ = new Block;
    } else if (block_->refs.load(std::memory_order_acquire) > 1) {
        auto* own = new Block;
        std::memcpy(own->entries, block_->entries, sizeof own->entries);
        release();
        block_ = own;
    }
    return block_->entries;
}

Palette::Palette(const Palette& other) : block_(other.block_), count_(other.count_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

Palette::Palette(const Palette& other, uint32_t firstN) {
    const uint32_t n = (firstN == 0 || firstN > other.count_) ? other.count_ : firstN;
    if (n == other.count_) {
        block_ = other.block_;
        if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
    } else {
        // A shortened copy leaves the entries past n zero, as a fresh block has them.
        std::memcpy(writable(), other.block_->entries, n * sizeof(uint32_t));
    }
    count_ = n;
}

Palette& Palette::operator=(const Palette& other) {
    if (this != &other) {
        if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
        release();
        block_ = other.block_;
        count_ = other.count_;
    }
    return *this;
}

Palette& Palette::operator=(Palette&& other) noexcept {
    if (this != &other) {
        release();
        block_ = std::exchange(other.block_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

Palette Palette::blackAndWhite(bool minIsWhite) {
    Palette p;
    uint32_t black = 0, white = makeColor(255, 255, 255);
    p.append(minIsWhite ? white : black);
    p.append(minIsWhite ? black : white);
    return p;
}

Palette Palette::grey(uint32_t bits) {
    Palette p;
    if (bits == 0 || bits > 8) return p;
    uint32_t n = 1u << bits;
    for (uint32_t i = 0; i < n; ++i) {
        // Bit replication: the index fills the top bits, then repeats downwards.
        uint32_t g = i << (8 - bits);
        for (uint32_t shift = bits; shift < 8; shift += bits) g |= g >> shift;
        g &= 0xFF;
        p.append(makeColor(uint8_t(g), uint8_t(g), uint8_t(g)));
    }
    return p;
}

void Palette::setEntry(uint32_t i, uint32_t bgr0) {
    if (i >= kMaxEntries) return;
    writable()[i] = bgr0 & 0xFFFFFF;
}

bool Palette::append(uint32_t rgb) {
    if (count_ >= kMaxEntries) return false;
    writable()[count_++] = rgb & 0xFFFFFF;
    return true;
}

uint32_t Palette::nearest(uint32_t rgb, bool mayAppend) {
    if (count_ == 0) {
        if (mayAppend) {
            append(rgb);
            return 0;
        }
        return 0;
    }
    const int b = blue(rgb), g = green(rgb), r = red(rgb);
    uint32_t best = 0;
    uint64_t bestDist = 0;
    for (uint32_t i = 0; i < count_; ++i) {
        uint32_t e = block_->entries[i];
        // Weighted squares in 64 bits: with 32-bit arithmetic a green miss of
        // 2 already wraps and a distant colour can look nearest.
        int64_t db = int64_t(b - blue(e)) * 7471;
        int64_t dg = int64_t(g - green(e)) * 38470;
        int64_t dr = int64_t(r - red(e)) * 19595;
        uint64_t d = uint64_t(db * db) + uint64_t(dg * dg) + uint64_t(dr * dr);
        if (d == 0) return i;
        if (i == 0 || d < bestDist) {
            best = i;
            bestDist = d;
        }
    }
    if (mayAppend && count_ < kMaxEntries) {
        append(rgb);
        return count_ - 1;
    }
    return best;
}

const Palette& BlackFirstPalette() {
    static const Palette p = Palette::blackAndWhite(false);
    return p;
}
const Palette& WhiteFirstPalette() {
    static const Palette p = Palette::blackAndWhite(true);
    return p;
}
const Palette& GreyPalette() {
    static const Palette p = Palette::grey(8);
    return p;
}

// ---------------------------------------------------------------- Image

namespace {

// Every image without pixel memory shares this one; it is never freed, so
// images destroyed at exit may still release it.
PixelBuffer* emptyBuffer() {
    static PixelBuffer* const empty = new PixelBuffer(0);
    empty->addRef();
    return empty;
}

}  // namespace

Image::Image() : pixels_(emptyBuffer()) {}

uint32_t Image::checkedByteSize(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    uint64_t bpr = rowBytes(width, bitsPerPixel);
    uint64_t size = bpr * uint64_t(height);  // bpr < 2^38, height < 2^32: no wrap
    if (bpr > 0xFFFFFFFFull || size >= 0x80000000ull) throw IMAGEERROR::TooLarge;
    return uint32_t(size);
}

void Image::init(uint32_t width, uint32_t height, uint32_t bitsPerPixel, bool zeroed) {
    byteSize_ = checkedByteSize(width, height, bitsPerPixel);
    width_ = width;
    height_ = height;
    bitsPerPixel_ = bitsPerPixel;
    bytesPerRow_ = uint32_t(rowBytes(width, bitsPerPixel));
    pixels_ = byteSize_ ? new PixelBuffer(byteSize_, zeroed) : emptyBuffer();
}

Image::Image(uint32_t width, uint32_t height, uint32_t bitsPerPixel, uint8_t fill) {
    init(width, height, bitsPerPixel, fill == 0);
    if (byteSize_ && fill != 0) std::memset(pixels_->data(), fill, byteSize_);
}

Image::Image(uint32_t width, uint32_t height, uint32_t bitsPerPixel, Unfilled) {
    init(width, height, bitsPerPixel, false);
}

Image Image::unfilled(uint32_t width, uint32_t height, uint32_t bitsPerPixel) {
    return Image(width, height, bitsPerPixel, Unfilled{});
}

Image Image::indexed(uint32_t width, uint32_t height, const Palette& palette, uint8_t fill) {
    Image image(width, height, 8, fill);
    image.palette_ = palette;
    return image;
}

Image::Image(const Image& o)
    : xScale(o.xScale), yScale(o.yScale), width_(o.width_), height_(o.height_),
      bitsPerPixel_(o.bitsPerPixel_), bytesPerRow_(o.bytesPerRow_), byteSize_(o.byteSize_),
      pixels_(o.pixels_), palette_(o.palette_) {
    pixels_->addRef();
}

Image& Image::operator=(const Image& o) {
    if (this != &o) {
        o.pixels_->addRef();
        releasePixels();
        pixels_ = o.pixels_;
        width_ = o.width_;
        height_ = o.height_;
        bitsPerPixel_ = o.bitsPerPixel_;
        bytesPerRow_ = o.bytesPerRow_;
        byteSize_ = o.byteSize_;
        xScale = o.xScale;
        yScale = o.yScale;
        palette_ = o.palette_;
    }
    return *this;
}

// The moved-from image is left empty, with the shared empty buffer.
Image::Image(Image&& o) noexcept
    : xScale(o.xScale), yScale(o.yScale), width_(o.width_), height_(o.height_),
      bitsPerPixel_(o.bitsPerPixel_), bytesPerRow_(o.bytesPerRow_), byteSize_(o.byteSize_),
      pixels_(std::exchange(o.pixels_, emptyBuffer())), palette_(std::move(o.palette_)) {
    o.width_ = o.height_ = o.bitsPerPixel_ = o.bytesPerRow_ = o.byteSize_ = 0;
    o.xScale = o.yScale = 1.0;
}

Image& Image::operator=(Image&& o) noexcept {
    if (this != &o) {
        std::swap(pixels_, o.pixels_);
        std::swap(palette_, o.palette_);
        width_ = std::exchange(o.width_, 0);
        height_ = std::exchange(o.height_, 0);
        bitsPerPixel_ = std::exchange(o.bitsPerPixel_, 0);
        bytesPerRow_ = std::exchange(o.bytesPerRow_, 0);
        byteSize_ = std::exchange(o.byteSize_, 0);
        xScale = std::exchange(o.xScale, 1.0);
        yScale = std::exchange(o.yScale, 1.0);
        // What this image held goes with the moved-from one.
        o.releasePixels();
        o.pixels_ = emptyBuffer();
        o.palette_ = Palette();
    }
    return *this;
}

Image::~Image() { releasePixels(); }

void Image::releasePixels() {
    if (pixels_ && pixels_->release()) delete pixels_;
    pixels_ = nullptr;
}

uint8_t* Image::mutablePixels() {
    if (byteSize_ && pixels_->useCount() > 1) {
        auto* own = new PixelBuffer(byteSize_);
        std::memcpy(own->data(), pixels_->data(), byteSize_);
        releasePixels();
        pixels_ = own;
    }
    return pixels_->data();
}

Image Image::clone() const {
    Image copy(*this);
    copy.mutablePixels();
    return copy;
}

void Image::replacePixels(const uint8_t* source) {
    auto* fresh = byteSize_ ? new PixelBuffer(byteSize_) : emptyBuffer();
    if (byteSize_ && source) std::memcpy(fresh->data(), source, byteSize_);
    releasePixels();
    pixels_ = fresh;
}

// ---------------------------------------------------------------- ImageDocument

namespace {
std::mutex serialLock;
uint32_t serialCounter = 0;

uint32_t nextSerial() {
    std::lock_guard<std::mutex> guard(serialLock);
    return ++serialCounter;
}
}  // namespace

uint32_t ImageDocument::lastSerialNumber() {
    std::lock_guard<std::mutex> guard(serialLock);
    return serialCounter;
}

ImageDocument::ImageDocument()
    : infoItems(std::make_shared<InfoItemList>()), serialNumber_(nextSerial()) {}

ImageDocument::ImageDocument(const ImageDocument&) = default;
ImageDocument& ImageDocument::operator=(const ImageDocument&) = default;

void ImageDocument::setImage(Image image) {
    image_ = std::move(image);
    histogramValid_ = false;
}

void ImageDocument::setResolution(double x, double y, ResolutionUnit unit) {
    if (x == 0 || y == 0 || std::isnan(x) || std::isnan(y)) x = y = 1.0;
    resolution_ = Resolution{x, y, unit};
}

const std::array<uint32_t, 256>& ImageDocument::histogram(bool force) {
    if (histogramValid_ && !force) return histogram_;
    histogram_.fill(0);
    histogramValid_ = true;
    if (image_.bitsPerPixel() > 8 || !image_.hasPixels()) return histogram_;
    const bool masked = alphaMask.hasPixels() && alphaMask.width() == image_.width() &&
                        alphaMask.height() == image_.height();
    for (uint32_t r = 0; r < image_.height(); ++r) {
        const uint8_t* p = image_.row(r);
        const uint8_t* m = masked ? alphaMask.row(r) : nullptr;
        for (uint32_t x = 0; x < image_.width(); ++x) {
            if (m && !m[x]) continue;
            uint32_t& c = histogram_[p[x]];
            if (c != 0xFFFFFFFFu) ++c;
        }
    }
    return histogram_;
}

}  // namespace tabrix
