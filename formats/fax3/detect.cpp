#include <array>
#include <utility>

#include "codecs/ccitt/ccitt.h"
#include "formats/fax3/fax3.h"

namespace tabrix {

namespace {

constexpr uint32_t kFaxWidth = 1728;
constexpr uint32_t kSampleRows = 20;

// Rows of the sample by their decoded length; at most one entry per row.
struct WidthTally {
    std::array<std::pair<uint32_t, uint32_t>, kSampleRows> counts{};
    uint32_t distinct = 0, rows = 0;

    void add(uint32_t width) {
        ++rows;
        for (uint32_t i = 0; i < distinct; ++i) {
            if (counts[i].first == width) {
                ++counts[i].second;
                return;
            }
        }
        counts[distinct++] = {width, 1};
    }
    // The length more than half of the rows have, 0 when there is none.
    uint32_t majority() const {
        for (uint32_t i = 0; i < distinct; ++i)
            if (2 * counts[i].second > rows) return counts[i].first;
        return 0;
    }
};

}  // namespace

bool DetectFAX3::detect(InStream& stream, DetectResult* result) const {
    // Every row costs at most 25 x 1728 bits of EOL search plus a bounded
    // number of codes, so the sample reads a few hundred kilobytes at most;
    // only a result record makes the whole stream decode.
    uint8_t row[kFaxWidth];
    DecompressionMethod::InStreamDS source(stream);
    CCITTDecode decoder(ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero);
    WidthTally tally;
    uint32_t rows = 0;
    try {
        decoder.setSource(&source);
        decoder.begin(kFaxWidth, 0);
        const uint32_t wanted = result ? UINT32_MAX : kSampleRows;
        while (rows < wanted) {
            decoder.decode(row, kFaxWidth);
            if (decoder.ended()) break;
            if (rows < kSampleRows) tally.add(decoder.rowLength());
            ++rows;
        }
    } catch (...) {
        // Damage or the end of the stream ends the count like an RTC does.
    }
    const uint32_t width = tally.majority();
    if (width < 100) return false;
    if (rows < kSampleRows && !(width == kFaxWidth && rows >= 10)) return false;
    if (result) {
        // Standard resolution (98 lines per inch) shows every row twice.
        const uint32_t height = width == kFaxWidth && rows < 1200 ? 2 * rows : rows;
        *result = {width, height, 1, FormatCode("FAX3")};
    }
    return true;
}

}  // namespace tabrix
