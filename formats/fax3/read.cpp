// Reads raw Group 3 fax data: a first pass finds the rows and the width most
// of them have, a second decodes them into the picture.
#include <cstring>
#include <vector>

#include "codecs/ccitt/ccitt.h"
#include "core/image.h"
#include "formats/fax3/fax3.h"

namespace tabrix {

namespace {

constexpr uint32_t kOptions = ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero;

// What the first pass learnt about the data.
struct Survey {
    uint32_t rows = 0;        // rows with pixels, a damaged or cut last one included
    uint32_t width = 0;       // the width most complete rows have
    uint32_t lastLength = 0;  // pixels of the row the data ended in, 0 when it ended between rows
    bool damaged = false;     // a coding error ended the data
};

// The width more than half of the rows have; without one (rows of many
// widths) the most common, so a page is still shown.
uint32_t commonWidth(const std::vector<uint32_t>& counts, uint32_t rows) {
    uint32_t best = 0;
    for (uint32_t w = 1; w < counts.size(); ++w) {
        if (2 * uint64_t(counts[w]) > rows) return w;
        if (counts[w] > counts[best]) best = w;
    }
    return best;
}

// Decodes one row; false at the end of the data. A coding error or the end
// of the file inside a row leaves that row decoded as far as it goes and
// sets the flags.
bool nextRow(CCITTDecode& decoder, uint8_t* row, uint32_t count, bool& damaged, bool& cut) {
    try {
        decoder.decode(row, count);
    } catch (CCITTERROR e) {
        // No EOL any more: what follows the last row is not fax data.
        if (e == CCITTERROR::NoEOL) return false;
        damaged = true;
        return decoder.rowLength() > 0;
    } catch (INFILEERROR e) {
        if (e != INFILEERROR::EndOfFile) throw;
        cut = true;
        return decoder.rowLength() > 0;
    }
    return !decoder.ended();
}

Survey survey(InStream& stream) {
    stream.seek(0);
    DecompressionMethod::InStreamDS source(stream);
    CCITTDecode decoder(kOptions);
    decoder.setSource(&source);
    decoder.begin(fax::kPageWidth, 0);
    std::vector<uint32_t> counts(fax::kPageWidth + 1);
    Survey s;
    uint32_t tallied = 0;
    bool cut = false;
    uint8_t first;  // the pass needs the lengths only: one pixel is stored
    while (nextRow(decoder, &first, 1, s.damaged, cut)) {
        ++s.rows;
        if (s.damaged || cut) {
            s.lastLength = decoder.rowLength();
            break;
        }
        ++counts[decoder.rowLength()];
        ++tallied;
    }
    s.width = commonWidth(counts, tallied);
    return s;
}

}  // namespace

std::unique_ptr<FileReader> DetectFAX3::createReader(InStream& stream) const {
    return std::make_unique<ReadFAX3>(stream);
}

void ReadFAX3::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "FAX3";
    const Survey s = survey(stream_);
    if (s.width == 0) throw FAX3ERROR::DataIntegrity;
    const bool doubled = s.width == fax::kPageWidth && s.rows < 1200;
    const uint32_t height = doubled ? 2 * s.rows : s.rows;

    // 0 is white, as the decoder writes it; the untouched rest stays white.
    Image image = Image::indexed(s.width, height, WhiteFirstPalette());
    RowWriter rows(image);
    document.setImage(std::move(image));
    if (s.width == fax::kPageWidth) document.setResolution(203, 196, ResolutionUnit::Inch);
    progress.imageReady();

    stream_.seek(0);
    DecompressionMethod::InStreamDS source(stream_);
    CCITTDecode decoder(kOptions);
    decoder.setSource(&source);
    decoder.begin(fax::kPageWidth, 0);
    bool damaged = false, cut = false;
    const uint32_t step = doubled ? 2 : 1;
    for (uint32_t y = 0; y < height; y += step) {
        // Only the picture's width is stored: longer rows are cut there.
        uint8_t* row = rows.topRow(y);
        const bool more = nextRow(decoder, row, s.width, damaged, cut);
        if (doubled) std::memcpy(rows.topRow(y + 1), row, s.width);
        progress.rowDone({height - y - step, step}, y + step, height);
        if (!more || damaged || cut) break;
    }
    if (s.damaged) throw FAX3ERROR::DataIntegrity;
    // Data that ends inside a row short of the width was cut off.
    if (s.lastLength && !s.damaged && s.lastLength < s.width) throw INFILEERROR::EndOfFile;
}

}  // namespace tabrix
