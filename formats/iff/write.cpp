// Writes a FORM ILBM: indexed pictures with as many planes as their colours
// need and a CMAP, true colour as 24 planes (red, green, blue, lowest bit
// first); rows stored or ByteRun1-coded plane by plane.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "codecs/packbits/packbits.h"
#include "core/endian.h"
#include "core/image.h"
#include "core/settings.h"
#include "formats/iff/iff.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveEncode{"SaveOptions\\IFF\\Encode"};

// Bit `bit` of each of eight bytes (first byte lowest in memory) as one byte,
// the first byte's bit the most significant: the multiply gathers byte i's
// bit into bit 63 - i without carries.
inline uint8_t planeByte(uint64_t eight, uint32_t bit) {
    return uint8_t((((eight >> bit) & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}

// Bit planes of one row of bytes (indices or one colour channel).
void splitPlanes(const uint8_t* samples, uint32_t width, uint32_t first, uint32_t count, uint32_t rowBytes,
                 uint8_t* planes) {
    const uint32_t whole = width / 8;
    for (uint32_t i = 0; i < whole; ++i) {
        uint64_t v;
        std::memcpy(&v, samples + 8 * i, 8);
        for (uint32_t p = 0; p < count; ++p) planes[size_t(first + p) * rowBytes + i] = planeByte(v, p);
    }
    if (whole * 8 < width) {
        uint8_t tail[8] = {};
        std::memcpy(tail, samples + 8 * whole, width - 8 * whole);
        uint64_t v;
        std::memcpy(&v, tail, 8);
        for (uint32_t p = 0; p < count; ++p) planes[size_t(first + p) * rowBytes + whole] = planeByte(v, p);
    }
}

void putChunkHeader(std::vector<uint8_t>& out, const char* type, uint32_t length) {
    out.insert(out.end(), type, type + 4);
    uint8_t b[4];
    store32BE(b, length);
    out.insert(out.end(), b, b + 4);
}

}  // namespace

IffSaveOptions IffSaveOptions::fromSettings() {
    IffSaveOptions o;
    o.encode = kSaveEncode.enabled();
    return o;
}

void WriteIFF::write(ImageDocument& document, Progress& progress) {
    static_assert(std::endian::native == std::endian::little);
    const Image& image = document.image();
    if (image.isEmpty()) throw std::invalid_argument("no picture to write");
    const uint32_t w = image.width(), h = image.height();
    if (w > 65535 || h > 65535) throw IFFWRITEERROR::TooLarge;
    const bool indexed = image.bitsPerPixel() == 8;

    // An 8-bit picture without a palette is grey.
    std::vector<uint32_t> colours;
    uint32_t planeCount = 24;
    if (indexed) {
        const Palette& palette = image.palette();
        if (palette.empty()) {
            for (uint32_t i = 0; i < 256; ++i) colours.push_back(Palette::makeColor(uint8_t(i), uint8_t(i), uint8_t(i)));
        } else {
            colours.assign(palette.entries(), palette.entries() + palette.count());
        }
        uint32_t top = 0;
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = image.row(y);
            top = std::max<uint32_t>(top, *std::max_element(row, row + w));
        }
        // Indices past the palette keep their value; their colour is black.
        colours.resize(std::max<size_t>(colours.size(), top + 1), 0);
        planeCount = std::max(1u, uint32_t(std::bit_width(colours.size() - 1)));
    }
    const uint32_t rowBytes = ((w + 15) / 16) * 2;

    const auto headerBytes = [&](uint32_t bodyLength) {
        const uint32_t cmapLength = uint32_t(colours.size()) * 3;
        const uint32_t cmapChunk = indexed ? 8 + cmapLength + (cmapLength & 1) : 0;
        const uint64_t formLength = 4 + 28 + uint64_t(cmapChunk) + 8 + bodyLength + (bodyLength & 1);
        if (formLength > 0xFFFFFFFF) throw IFFWRITEERROR::TooLarge;
        std::vector<uint8_t> out;
        putChunkHeader(out, "FORM", uint32_t(formLength));
        out.insert(out.end(), {'I', 'L', 'B', 'M'});
        putChunkHeader(out, "BMHD", 20);
        uint8_t bmhd[20] = {};
        store16BE(bmhd, uint16_t(w));
        store16BE(bmhd + 2, uint16_t(h));
        bmhd[8] = uint8_t(planeCount);
        bmhd[10] = options_.encode ? 1 : 0;
        bmhd[14] = bmhd[15] = 1;  // square pixels
        store16BE(bmhd + 16, uint16_t(w));
        store16BE(bmhd + 18, uint16_t(h));
        out.insert(out.end(), bmhd, bmhd + sizeof bmhd);
        if (indexed) {
            putChunkHeader(out, "CMAP", cmapLength);
            for (uint32_t c : colours) out.insert(out.end(), {Palette::red(c), Palette::green(c), Palette::blue(c)});
            if (cmapLength & 1) out.push_back(0);
        }
        putChunkHeader(out, "BODY", bodyLength);
        return out;
    };

    const uint64_t storedLength = uint64_t(rowBytes) * planeCount * h;
    if (storedLength > 0xFFFFFFF0) throw IFFWRITEERROR::TooLarge;
    // Coded rows go straight to the file and their length is patched in
    // afterwards; a sink that cannot seek gets them all at once instead.
    const bool patch = options_.encode && stream_.canSeek();
    std::vector<uint8_t> held;
    const int64_t start = stream_.tell();
    if (!options_.encode || patch) {
        const std::vector<uint8_t> head = headerBytes(options_.encode ? 0 : uint32_t(storedLength));
        stream_.write(head.data(), head.size());
    }
    const int64_t bodyStart = stream_.tell();

    std::vector<uint8_t> planes(size_t(rowBytes) * planeCount, 0);
    std::vector<uint8_t> channel(size_t(w) + 8);
    // One coded plane row at a time; a row of n bytes codes to at most n + n / 128 + 1.
    CompressionMethod::BoundedDD dest(rowBytes + rowBytes / 128 + 16, "ByteRun1 row longer than its bound");
    PackBitsEncode encoder;
    encoder.setDest(&dest);
    encoder.begin(w, h);
    uint64_t bodyLength = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* row = image.topRow(y);
        if (indexed) {
            splitPlanes(row, w, 0, planeCount, rowBytes, planes.data());
        } else {
            for (uint32_t c = 0; c < 3; ++c) {
                for (uint32_t x = 0; x < w; ++x) channel[x] = row[3 * x + 2 - c];
                splitPlanes(channel.data(), w, 8 * c, 8, rowBytes, planes.data());
            }
        }
        for (uint32_t p = 0; p < planeCount; ++p) {
            const uint8_t* plane = &planes[size_t(p) * rowBytes];
            const uint8_t* out = plane;
            uint32_t n = rowBytes;
            if (options_.encode) {
                dest.reset();
                encoder.encode(plane, rowBytes);
                out = dest.data();
                n = dest.length();
            }
            if (options_.encode && !patch)
                held.insert(held.end(), out, out + n);
            else
                stream_.write(out, n);
            bodyLength += n;
        }
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    encoder.end();
    if (bodyLength > 0xFFFFFFF0) throw IFFWRITEERROR::TooLarge;

    if (options_.encode) {
        const std::vector<uint8_t> head = headerBytes(uint32_t(bodyLength));
        if (patch) {
            stream_.seek(start);
            stream_.write(head.data(), head.size());
            stream_.seek(bodyStart + int64_t(bodyLength));
        } else {
            stream_.write(head.data(), head.size());
            stream_.write(held.data(), held.size());
        }
    }
    if (bodyLength & 1) stream_.writeByte(0);
    document.formatCode = "IFF ";
}

}  // namespace tabrix
