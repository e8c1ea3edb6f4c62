#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "codecs/ccitt/ccitt.h"
#include "formats/fax3/fax3.h"

namespace tabrix {

namespace {

constexpr uint32_t kFaxWidth = 1728;
constexpr uint32_t kSampleRows = 20;
// Raw fax data opens with an EOL, after fill bits or at most a short header
// some fax programs write. Data without one this early is not fax; the
// decoder alone would search 25 x 1728 bits for it at every try.
constexpr uint32_t kLeadInBytes = 128;
// The sample's rows of at most 1728 pixels take at most 1296 bytes each (six
// bits a pixel is the dearest coding), which leaves room for EOLs and fill.
constexpr uint32_t kSampleBytes = 32 * 1024;
// Counting rows for a result record stops here, reporting the rows seen: a
// page is rarely more than a few hundred kilobytes.
constexpr uint32_t kCountedBytes = 1 << 20;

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

// True when an EOL (eleven or more zero bits, then a one) ends within the
// first kLeadInBytes; leaves the stream where it was.
bool eolNearStart(InStream& stream) {
    const int64_t start = stream.tell();
    uint32_t zeros = 0;
    bool found = false;
    for (uint32_t i = 0; i < kLeadInBytes && !found; ++i) {
        const uint8_t b = stream.readByte();
        if (b == 0) {
            zeros += 8;
            continue;
        }
        found = zeros + uint32_t(std::countl_zero(b)) >= 11;
        zeros = uint32_t(std::countr_zero(b));
    }
    stream.seek(start);
    return found;
}

// The stream as a decoder's window that ends, like a file, after a limit.
class CappedSource : public DecompressionMethod::DataSource {
public:
    CappedSource(InStream& stream, uint32_t limit) : stream_(stream), limit_(limit) {}
    void setLimit(uint32_t limit) { limit_ = limit; }

    uint32_t fill() override {
        const uint32_t unread = available();
        if (unread) std::memmove(buffer_, cursor(), unread);
        if (taken_ >= limit_) throw INFILEERROR::EndOfFile;
        stream_.fill();
        const uint32_t n = uint32_t(std::min<uint64_t>(
            {uint64_t(stream_.available()), uint64_t(sizeof buffer_ - unread), uint64_t(limit_ - taken_)}));
        std::memcpy(buffer_ + unread, stream_.cursor(), n);
        stream_.advance(n);
        taken_ += n;
        cursor() = buffer_;
        windowEnd = buffer_ + unread + n;
        total += n;
        return n;
    }

private:
    InStream& stream_;
    uint32_t limit_;
    uint32_t taken_ = 0;
    uint8_t buffer_[4096];
};

}  // namespace

[[gnu::hot]] bool DetectFAX3::detect(InStream& stream, DetectResult* result) const {
    if (!eolNearStart(stream)) return false;
    uint8_t row[kFaxWidth];
    CappedSource source(stream, kSampleBytes);
    CCITTDecode decoder(ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero);
    WidthTally tally;
    uint32_t rows = 0;
    bool more = true;  // neither an RTC, damage nor the end has been met
    // Damage or the end of the data ends the count like an RTC does.
    auto decodeRows = [&](uint32_t upTo) {
        try {
            while (rows < upTo) {
                decoder.decode(row, kFaxWidth);
                if (decoder.ended()) {
                    more = false;
                    return;
                }
                if (rows < kSampleRows) tally.add(decoder.rowLength());
                ++rows;
            }
        } catch (...) {
            more = false;
        }
    };
    try {
        decoder.setSource(&source);
        decoder.begin(kFaxWidth, 0);
    } catch (...) {
        return false;
    }
    decodeRows(kSampleRows);
    const uint32_t width = tally.majority();
    if (width < 100) return false;
    if (rows < kSampleRows && !(width == kFaxWidth && rows >= 10)) return false;
    if (result) {
        if (more) {
            source.setLimit(kCountedBytes);
            decodeRows(UINT32_MAX);
        }
        // Standard resolution (98 lines per inch) shows every row twice.
        const uint32_t height = width == kFaxWidth && rows < 1200 ? 2 * rows : rows;
        *result = {width, height, 1, FormatCode("FAX3")};
    }
    return true;
}

}  // namespace tabrix
