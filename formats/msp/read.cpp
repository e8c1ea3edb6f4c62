// Reads a Microsoft Paint file of either version.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/bitrows.h"
#include "formats/filebound.h"
#include "formats/msp/msp.h"

namespace tabrix {

namespace {

constexpr uint32_t kHeaderSize = 32;

// A version 2 row: runs until its coded length is used up. False when a run
// goes past the row (what fits is kept) or the length runs out inside a run.
bool unpackRow(const uint8_t* in, uint32_t length, uint8_t* out, uint32_t rowBytes) {
    uint32_t i = 0, o = 0;
    bool sound = true;
    while (i < length && o < rowBytes) {
        const uint8_t n = in[i++];
        if (n == 0) {
            if (length - i < 2) return false;
            const uint32_t count = in[i];
            const uint8_t value = in[i + 1];
            i += 2;
            const uint32_t fit = std::min(count, rowBytes - o);
            std::memset(out + o, value, fit);
            o += fit;
            sound = sound && fit == count;
        } else {
            const uint32_t fit = std::min<uint32_t>({n, rowBytes - o, length - i});
            std::memcpy(out + o, in + i, fit);
            o += fit;
            i += n;
            sound = sound && fit == n;
        }
    }
    return sound && i <= length;
}

}  // namespace

std::unique_ptr<FileReader> DetectMSP::createReader(InStream& stream) const {
    return std::make_unique<ReadMSP>(stream);
}

void ReadMSP::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "MSP ";
    uint8_t h[kHeaderSize];
    stream_.read(h, sizeof h);
    const bool v1 = std::memcmp(h, "DanM", 4) == 0;
    if (!v1 && std::memcmp(h, "LinS", 4) != 0) throw MSPERROR::NotMsp;
    uint16_t check = 0;
    for (uint32_t i = 0; i < 13; ++i) check ^= load16LE(h + 2 * i);
    const uint32_t width = load16LE(h + 4), height = load16LE(h + 6);
    if (check != 0 || width == 0 || height == 0) throw MSPERROR::NotMsp;
    const uint32_t rowBytes = (width + 7) / 8;

    std::vector<uint16_t> lengths;
    if (!v1) {
        std::vector<uint8_t> map(size_t(height) * 2);
        stream_.read(map.data(), map.size());
        lengths.resize(height);
        for (uint32_t y = 0; y < height; ++y) lengths[y] = load16LE(&map[2 * y]);
    }
    // Version 2 codes a row in as little as nothing (an empty row is white).
    refuseUnfillable(stream_, uint64_t(height) * rowBytes, v1 ? 4 : 64);

    Image image = Image::indexed(width, height, BlackFirstPalette());
    RowWriter rows(image);
    document.setImage(std::move(image));
    const uint32_t xAspect = load16LE(h + 8), yAspect = load16LE(h + 10);
    if (xAspect && yAspect) document.setResolution(xAspect, yAspect, ResolutionUnit::None);
    progress.imageReady();

    std::vector<uint8_t> packed(v1 ? rowBytes : 0xFFFF), bits(rowBytes);
    bool sound = true;
    for (uint32_t y = 0; y < height; ++y) {
        std::fill(bits.begin(), bits.end(), 0xFF);
        uint8_t* row = rows.topRow(y);
        const auto expand = [&] { spreadBits(bits.data(), row, width); };
        try {
            if (v1) {
                stream_.read(bits.data(), rowBytes);
            } else if (lengths[y]) {
                stream_.read(packed.data(), lengths[y]);
                sound = unpackRow(packed.data(), lengths[y], bits.data(), rowBytes) && sound;
            }
        } catch (...) {
            expand();
            throw;
        }
        expand();
        progress.rowDone({height - 1 - y, 1}, y + 1, height);
    }
    if (!sound) throw MSPERROR::DataIntegrity;
}

}  // namespace tabrix
