// CCITT bilevel coding: Group 3 one- and two-dimensional (T.4) and Group 4
// (T.6), selected by one option word so TIFF compressions 2, 3 and 4 and the
// raw fax formats share one implementation. Rows are one byte per pixel.
#pragma once
#include <cstdint>
#include <vector>

#include "codecs/codec.h"

namespace tabrix {

enum class CCITTERROR : uint32_t {
    BadCode = 0,     // a bit pattern that is no code in its context
    BadRun = 1,      // a run or mode that leaves the row
    BadRow = 2,      // a row that never completes (too many codes)
    NoEOL = 3,       // no end-of-line code within 25 x width bits
    RowTooLong = 4,  // more pixels asked for than the width
};

namespace ccitt {
constexpr uint32_t kEOL = 0x0001;           // an EOL code precedes every row
constexpr uint32_t kNoRTC = 0x0002;         // no RTC at the end; with kGroup4, EOFB instead
constexpr uint32_t kByteAlign = 0x0004;     // every row starts on a byte boundary
constexpr uint32_t kWordAlign = 0x0008;     // every row starts on a 16-bit boundary
constexpr uint32_t kTwoD = 0x0010;          // Group 3 two-dimensional, tag bit after each EOL
constexpr uint32_t kFillEOL = 0x0020;       // fill bits so that each EOL ends on a byte boundary
constexpr uint32_t kWhiteZero = 0x0040;     // pixel value 0 is white
constexpr uint32_t kGroup4 = 0x0080;        // every row two-dimensional, no EOLs
constexpr uint32_t kK4 = 0x0100;            // K = 4 instead of 2 for kTwoD
constexpr uint32_t kUncompressed = 0x0200;  // encoder: rows in uncompressed mode
constexpr uint32_t kTolerant = 0x8000;      // decoder: coding errors end only their row
}  // namespace ccitt

class CCITTBase {
public:
    explicit CCITTBase(uint32_t options)
        : options_(options), white_(options & ccitt::kWhiteZero ? 0 : 1), black_(uint8_t(1 - white_)) {}
    uint32_t options() const { return options_; }
    uint8_t whiteValue() const { return white_; }
    uint8_t blackValue() const { return black_; }

protected:
    bool has(uint32_t bit) const { return (options_ & bit) != 0; }
    uint32_t kFactor() const { return has(ccitt::kK4) ? 4 : 2; }

    uint32_t options_;
    uint8_t white_;
    uint8_t black_;
};

class CCITTEncode : public CompressionMethod, public CCITTBase {
public:
    explicit CCITTEncode(uint32_t options) : CCITTBase(options) {}

    void begin(uint32_t width, uint32_t height) override;
    // Pixels equal to the white value are white, all others black; a row
    // shorter than the width is completed with white.
    void encode(const uint8_t* data, uint32_t length) override;
    void finish(bool final) override;
    void end() override;

private:
    void put(uint32_t code, uint32_t length);
    void putRun(uint32_t run, bool black);
    void putEOL();
    void alignRow();
    void encode1D();
    void encode2D();
    void encodeUncompressed(bool twoD);
    void flushBytes();
    // Bits written since begin, pending ones included.
    uint64_t bitPosition() const;

    uint32_t width_ = 0;
    std::vector<uint32_t> cur_, ref_;  // changing elements, padded with width
    uint32_t nCur_ = 0, nRef_ = 0;
    uint64_t acc_ = 0;     // pending bits, most significant first
    uint32_t accBits_ = 0;
    uint32_t row_ = 0;
    uint32_t beginPos_ = 0;
};

class CCITTDecode : public DecompressionMethod, public CCITTBase {
public:
    explicit CCITTDecode(uint32_t options) : CCITTBase(options) {}

    void begin(uint32_t width, uint32_t height) override;
    // Decodes one row of the width and stores its first count pixels. After an
    // RTC or EOFB (an EOL where a row should start) rows come out white
    // without reading further. The bit buffer may run up to 8 bytes ahead of
    // the codes used, within the current window.
    void decode(uint8_t* out, uint32_t count) override;
    void end() override;

    // True once the end-of-data mark was met.
    bool ended() const { return ended_; }
    // Pixels actually decoded in the last row: short when an EOL ended it early.
    uint32_t rowLength() const { return rowLength_; }

private:
    struct Bits {
        uint64_t buf = 0;  // most significant bit is the next one
        uint64_t n = 0;    // valid bits, zero padding past the data included
    };
    struct Row;
    enum class RowEnd { Full, EOL };

    void refill(Bits& b, uint64_t need);
    void searchEOL(Bits& b);
    void align(Bits& b);
    RowEnd decode1D(Bits& b, Row& r);
    RowEnd decode2D(Bits& b, Row& r);
    template <bool Black>
    int64_t readRun(Bits& b, Row& r);
    bool uncompressed(Bits& b, Row& r);
    void store(uint8_t* out, uint32_t count, const Row& r);
    void decodeOne(Row& r);

    uint32_t width_ = 0;
    std::vector<uint32_t> a_, b_;  // current and reference changing elements
    uint32_t* cur_ = nullptr;
    uint32_t* ref_ = nullptr;
    uint32_t nRef_ = 0;
    Bits bits_;
    uint64_t padBits_ = 0;  // zero bits appended after the source ended
    uint32_t beginPos_ = 0;
    uint32_t row_ = 0;
    uint32_t rowLength_ = 0;
    bool eolSeen_ = false;
    bool ended_ = false;
};

}  // namespace tabrix
