// Reads a Utah RLE picture: the opcodes write into per-channel rows, bottom
// row first, with everything outside the picture cut off.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/filebound.h"
#include "formats/rleu/rleu.h"

namespace tabrix {

namespace {

constexpr uint8_t kNoBackground = 0x02;
constexpr uint8_t kAlpha = 0x04;
constexpr uint8_t kComment = 0x08;
constexpr uint8_t kLong = 0x40;
constexpr uint32_t kAlphaChannel = 255;
// A skip or a run of 65536 in four to six bytes: the bound on what a small
// file may claim.
constexpr uint64_t kMaxRatio = 4096;

enum Opcode : uint8_t { SkipLines = 1, SetColor = 2, SkipPixels = 3, ByteData = 5, RunData = 6, End = 7 };

// Where channel samples go: a byte of the true-colour or indexed picture, or
// the alpha mask.
struct Target {
    RowWriter* rows = nullptr;
    uint32_t step = 1, offset = 0;
};

}  // namespace

std::unique_ptr<FileReader> DetectRLEU::createReader(InStream& stream) const {
    return std::make_unique<ReadRLEU>(stream);
}

void ReadRLEU::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "RLEU";
    uint8_t h[15];
    stream_.read(h, sizeof h);
    if (load16LE(h) != 0xCC52) throw RLEUERROR::Invalid;
    const uint32_t width = load16LE(h + 6), height = load16LE(h + 8);
    const uint8_t flags = h[10];
    const uint32_t channels = h[11], bits = h[12], mapChannels = h[13], mapBits = h[14];
    if (width == 0 || height == 0 || mapBits > 8) throw RLEUERROR::Invalid;
    if (channels == 0 || channels > 3) throw RLEUERROR::Channels;
    if (bits != 8) throw RLEUERROR::BitCount;

    uint8_t background[3] = {};
    if (flags & kNoBackground) {
        stream_.skip(1);
    } else {
        stream_.read(background, channels);
        // The background keeps the header at an even length.
        if (channels % 2 == 0) stream_.skip(1);
    }
    // Map values are 16 bits; their high byte is the colour.
    const uint32_t mapSize = mapChannels ? 1u << mapBits : 0;
    std::vector<uint8_t> maps(size_t(std::min<uint32_t>(mapChannels, 3)) * 256);
    for (uint32_t c = 0; c < mapChannels; ++c)
        for (uint32_t i = 0; i < mapSize; ++i) {
            const uint16_t v = stream_.read16LE();
            if (c < 3) maps[c * 256 + i] = uint8_t(v >> 8);
        }
    if (mapChannels && mapSize < 256)
        for (uint32_t c = 0; c < std::min<uint32_t>(mapChannels, 3); ++c)
            for (uint32_t i = mapSize; i < 256; ++i) maps[c * 256 + i] = maps[c * 256 + mapSize - 1];
    if (flags & kComment) {
        const uint32_t length = stream_.read16LE();
        stream_.skip(length + (length & 1));
    }

    const bool trueColour = channels > 1;
    refuseUnfillable(stream_, uint64_t(width) * height * (trueColour ? 3 : 1), kMaxRatio);
    Palette palette = GreyPalette();
    if (!trueColour && mapChannels) {
        palette = Palette();
        for (uint32_t i = 0; i < 256; ++i) {
            const uint8_t r = maps[i];
            palette.append(r, mapChannels >= 3 ? maps[256 + i] : r, mapChannels >= 3 ? maps[512 + i] : r);
        }
    }
    Image image = trueColour ? Image(width, height, 24, 0) : Image::indexed(width, height, palette);
    if (!(flags & kNoBackground)) {
        uint8_t* p = image.mutablePixels();
        for (uint32_t r = 0; r < height; ++r, p += image.bytesPerRow())
            for (uint32_t x = 0; x < width; ++x)
                for (uint32_t c = 0; c < channels; ++c) p[trueColour ? 3 * x + 2 - c : x] = background[c];
    }
    Image mask = flags & kAlpha ? Image::indexed(width, height, GreyPalette(), 0) : Image();
    RowWriter rows(image), alpha(mask);
    document.setImage(std::move(image));
    document.alphaMask = std::move(mask);
    progress.imageReady();

    Target target{&rows, trueColour ? 3u : 1u, trueColour ? 2u : 0u};
    uint32_t x = 0, y = 0, reported = 0;
    bool sound = true;
    std::vector<uint8_t> data(65536 + 1);
    const auto report = [&] {
        const uint32_t done = std::min(y, height);
        if (done > reported) {
            progress.rowDone({reported, done - reported}, done, height);
            reported = done;
        }
    };
    // Writes count samples from x on, cut to the picture; data null repeats value.
    const auto put = [&](const uint8_t* from, uint8_t value, uint32_t count) {
        if (!target.rows || y >= height || x >= width || count > width - x) sound = false;
        if (target.rows && y < height && x < width) {
            const uint32_t n = std::min(count, width - x);
            uint8_t* p = target.rows->row(y) + size_t(x) * target.step + target.offset;
            for (uint32_t i = 0; i < n; ++i, p += target.step) *p = from ? from[i] : value;
        }
        x = uint32_t(std::min<uint64_t>(uint64_t(x) + count, UINT32_MAX));
    };
    for (;;) {
        const uint8_t op = stream_.readByte();
        uint32_t operand = stream_.readByte();
        if (op & kLong) operand = stream_.read16LE();
        switch (op & ~kLong) {
            case SkipLines:
                y = uint32_t(std::min<uint64_t>(uint64_t(y) + operand, UINT32_MAX));
                x = 0;
                report();
                break;
            case SetColor:
                x = 0;
                if (operand == kAlphaChannel) {
                    target = {alpha ? &alpha : nullptr, 1, 0};
                } else if (operand < channels) {
                    target = {&rows, trueColour ? 3u : 1u, trueColour ? 2u - operand : 0u};
                } else {
                    // A channel the picture does not have: its data is passed over.
                    target = {};
                    sound = false;
                }
                break;
            case SkipPixels:
                x = uint32_t(std::min<uint64_t>(uint64_t(x) + operand, UINT32_MAX));
                break;
            case ByteData: {
                const uint32_t count = operand + 1;
                stream_.read(data.data(), count + (count & 1));
                put(data.data(), 0, count);
                break;
            }
            case RunData: {
                const uint32_t count = operand + 1;
                put(nullptr, uint8_t(stream_.read16LE()), count);
                break;
            }
            case End:
                y = height;
                report();
                if (trueColour && mapChannels) {
                    // Each channel through its own map (or the one map there is).
                    RowWriter& px = rows;
                    for (uint32_t r = 0; r < height; ++r) {
                        uint8_t* p = px.row(r);
                        for (uint32_t i = 0; i < width; ++i)
                            for (uint32_t c = 0; c < channels; ++c) {
                                const uint32_t m = std::min(c, std::min<uint32_t>(mapChannels, 3) - 1);
                                p[3 * i + 2 - c] = maps[m * 256 + p[3 * i + 2 - c]];
                            }
                    }
                }
                if (!sound) throw RLEUERROR::DataIntegrity;
                return;
            default:
                throw RLEUERROR::DataIntegrity;
        }
    }
}

}  // namespace tabrix
