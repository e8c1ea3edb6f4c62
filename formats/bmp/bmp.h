#pragma once
#include <cstdint>
#include <memory>

#include "core/filereader.h"
#include "core/image.h"
#include "core/registry.h"

namespace tabrix {

enum class BMPERROR : uint32_t {
    InvalidFile = 0,             // unknown type, header, depth or compression for the depth
    DataIntegrity = 1,           // zero sizes, odd icon heights, masks that do not fit, broken chains
    DataOverrun = 2,             // in the message table only: runs past a row are dropped, not refused
    UnsupportedCompression = 3,  // compression 5 or above 6
};

class DetectBMP : public FileDetector {
public:
    bool detect(InStream& stream, DetectResult* result) const override;
    std::unique_ptr<FileReader> createReader(InStream& stream) const override;
};

// Windows and OS/2 bitmaps, bitmap arrays, OS/2 icons and pointers, Windows
// icons and cursors (entries holding PNG data go through the PNG reader).
// The page is document.pageNumber, or with document.thumbnailSize the entry
// nearest that size.
class ReadBMP : public FileReader {
public:
    using FileReader::FileReader;
    void read(ImageDocument& document, ReadProgress& progress) override;
};

// ---------------------------------------------------------------- writers

// SaveOptions\Windows Bitmap.
struct BmpSaveOptions {
    bool encode = false;  // RLE4 for 4-bit, RLE8 for 8-bit pictures
    static BmpSaveOptions fromSettings();
};

// SaveOptions\OS2 Bitmap.
struct Os2BmpSaveOptions {
    bool version1 = false;  // 12-byte headers, 16-bit sides, never compressed
    bool encode = false;    // 2.x only: Huffman 1-bit, RLE4, RLE8, RLE24
    static Os2BmpSaveOptions fromSettings();
};

// The options the four icon writers share; each kind has its own keys.
struct IconSaveOptions {
    uint32_t size = 64;        // side of the square; taken as 1 ... 256
    uint32_t colorType = 0;    // 0 automatic; 1: 1 bit; 2, 3: 4 bits; 4, 5: 8 bits; 6: 24; 7: 32 with alpha
    bool resizeSmall = false;  // enlarge pictures smaller than size too
    bool transparent = true;   // write the mask (all opaque without one)
    bool version1 = false;     // OS/2 only: 1.x header pairs
    bool encode = false;       // OS/2 only: compress the colour bitmap as OS/2 bitmaps are
};
struct WindowsIconSaveOptions : IconSaveOptions {
    static WindowsIconSaveOptions fromSettings();
};
struct CursorSaveOptions : IconSaveOptions {
    static CursorSaveOptions fromSettings();
};
struct Os2IconSaveOptions : IconSaveOptions {
    static Os2IconSaveOptions fromSettings();
};
struct PointerSaveOptions : IconSaveOptions {
    static PointerSaveOptions fromSettings();
};

namespace bmpwrite {

enum class Layout : uint8_t { Windows, Os2v1, Os2v2 };

// Where the parts of a bitmap file go, every field checked against its
// width: a side beyond a 16-bit field throws IMAGEERROR::TooLarge, an offset
// or size beyond 32 bits OUTFILEERROR 5. The pixel data is compressedBytes
// long when compressed, else whole padded rows.
struct FilePlan {
    uint32_t infoBytes = 0;      // 12, 40 or 64
    uint32_t paletteBytes = 0;   // entries of 3 (1.x) or 4 bytes
    uint32_t pixelOffset = 0;    // from the start of the file
    uint32_t rowBytes = 0;
    uint32_t pixelBytes = 0;
    uint32_t fileBytes = 0;
};
FilePlan planFile(Layout layout, uint64_t width, uint64_t height, uint32_t bits, uint64_t compressedBytes = 0,
                  bool compressed = false);

// The depth a bitmap is written at: 32 with a mask, else for an indexed
// picture 1 bit for at most two entries in use, 4 for up to 16, 8 above.
uint32_t bitmapDepth(const Image& image, bool masked);

}  // namespace bmpwrite

// The base of the six writers; the two bitmap writers share a whole file.
class WriteBMP : public FileWriter {
public:
    using FileWriter::FileWriter;

protected:
    // The document's picture as one bitmap of the layout; encode picks the
    // compression the depth allows (RLE4, RLE8, and in 2.x Huffman and RLE24).
    void writeBitmap(ImageDocument& document, Progress& progress, bmpwrite::Layout layout, bool encode);
};

class WriteBMPW : public WriteBMP {
public:
    WriteBMPW(OutStream& stream, BmpSaveOptions options) : WriteBMP(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask; }

private:
    BmpSaveOptions options_;
};

class WriteBMP2 : public WriteBMP {
public:
    WriteBMP2(OutStream& stream, Os2BmpSaveOptions options) : WriteBMP(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    Os2BmpSaveOptions options_;
};

class WriteICOW : public WriteBMP {
public:
    WriteICOW(OutStream& stream, WindowsIconSaveOptions options) : WriteBMP(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask | kStoresPointerMask; }

private:
    WindowsIconSaveOptions options_;
};

// A cursor's hot spot is the centre of the square.
class WriteCUR : public WriteBMP {
public:
    WriteCUR(OutStream& stream, CursorSaveOptions options) : WriteBMP(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask | kStoresPointerMask; }

private:
    CursorSaveOptions options_;
};

// The monochrome AND/XOR bitmap (XOR from the pointer mask) and the colour
// bitmap, each behind its own header pair.
class WriteICO2 : public WriteBMP {
public:
    WriteICO2(OutStream& stream, Os2IconSaveOptions options) : WriteBMP(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;
    uint32_t capabilities() const override { return kStoresMask | kStoresPointerMask; }

private:
    Os2IconSaveOptions options_;
};

class WritePTR : public WriteBMP {
public:
    WritePTR(OutStream& stream, PointerSaveOptions options) : WriteBMP(stream), options_(options) {}
    void write(ImageDocument& document, Progress& progress) override;

private:
    PointerSaveOptions options_;
};

}  // namespace tabrix
