// Reads one section of a Bio-Rad PIC stack as an 8-bit grey picture.
#include <algorithm>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "formats/filebound.h"
#include "formats/picb/picb.h"

namespace tabrix {

namespace {

constexpr uint32_t kHeaderSize = 76;
constexpr uint16_t kFileId = 12345;

}  // namespace

std::unique_ptr<FileReader> DetectPICB::createReader(InStream& stream) const {
    return std::make_unique<ReadPICB>(stream);
}

void ReadPICB::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "PICB";
    uint8_t h[kHeaderSize];
    stream_.read(h, sizeof h);
    if (load16LE(h + 54) != kFileId) throw PICBERROR::Invalid;
    const uint32_t width = load16LE(h), height = load16LE(h + 2);
    const uint32_t sections = std::max<uint32_t>(load16LE(h + 4), 1);
    const uint16_t format = load16LE(h + 14);
    if (width == 0 || height == 0 || format > 1) throw PICBERROR::Invalid;
    const uint32_t sampleBytes = format == 1 ? 1 : 2;

    document.pageCount = sections;
    const uint32_t page = std::clamp<uint32_t>(document.pageNumber, 1, sections);
    const uint64_t rowBytes = uint64_t(width) * sampleBytes;
    stream_.seek(int64_t(kHeaderSize + uint64_t(page - 1) * height * rowBytes));
    // A cut-off section still shows, but not from a file holding a fraction of it.
    refuseUnfillable(stream_, height * rowBytes, 4);

    Image image = Image::indexed(width, height, GreyPalette());
    RowWriter rows(image);
    document.setImage(std::move(image));
    progress.imageReady();

    std::vector<uint8_t> line(sampleBytes == 2 ? rowBytes : 0);
    // Rows are stored top first.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = rows.topRow(y);
        if (sampleBytes == 1) {
            stream_.read(row, width);
        } else {
            stream_.read(line.data(), line.size());
            for (uint32_t x = 0; x < width; ++x) row[x] = line[2 * x + 1];
        }
        progress.rowDone({height - 1 - y, 1}, y + 1, height);
    }
}

}  // namespace tabrix
