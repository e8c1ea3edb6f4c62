// Reads the one page of a MacPaint file; the rows end where the data does.
#include "codecs/packbits/packbits.h"
#include "core/image.h"
#include "formats/bitrows.h"
#include "formats/macp/macp.h"

namespace tabrix {

using namespace macpaint;

std::unique_ptr<FileReader> DetectMACP::createReader(InStream& stream) const {
    return std::make_unique<ReadMACP>(stream);
}

void ReadMACP::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "PNTG";
    stream_.seek(kHeaderSize);
    Image image = Image::indexed(kWidth, kHeight, WhiteFirstPalette());
    RowWriter rows(image);
    document.setImage(std::move(image));
    document.setResolution(72, 72, ResolutionUnit::Inch);
    progress.imageReady();

    DecompressionMethod::InStreamDS source(stream_);
    // Strict: a packet belongs to one row.
    PackBitsDecode decoder(false);
    decoder.setSource(&source);
    decoder.begin(kWidth, kHeight);
    for (uint32_t y = 0; y < kHeight; ++y) {
        // A row cut short keeps the bytes it got; the rest stays white.
        uint8_t packed[kRowBytes] = {};
        const auto expand = [&] { spreadBits(packed, rows.topRow(y), kWidth); };
        try {
            decoder.decode(packed, kRowBytes);
        } catch (PACKBITSERROR) {
            expand();
            throw MACPERROR::DataIntegrity;
        } catch (...) {
            expand();
            throw;
        }
        expand();
        progress.rowDone({kHeight - 1 - y, 1}, y + 1, kHeight);
    }
    decoder.end();
}

}  // namespace tabrix
