/*
 * Encodes and decodes bilevel rows with CCITT run-length codes: one-dimensional runs,
 * two-dimensional coding against the previous row, and uncompressed mode, chosen per row by the
 * ccitt flags. Both sides reduce a row to a list of change positions followed by copies of the
 * width. The encoder turns that list into codes through a left-aligned bit accumulator. The
 * decoder rebuilds the list from a 64-bit bit buffer using lookup tables built at compile time,
 * then expands it into pixel bytes. After each row the current and reference lists swap, so rows
 * must come in order between begin and finish or end; a decoding error still completes its row,
 * with white where nothing was decoded.
 */
#include "codecs/ccitt/ccitt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tabrix {

namespace {

// ------------------------------------------------------------- code tables

struct CodeText {
    // A code written as a string of '0' and '1' characters, most significant first, with the run
    // length it stands for.
    const char* bits;
    uint16_t run;
};

// Entry i codes a run of exactly i pixels. tablesInOrder checks this, and the encoder relies on it
// to index by run length.
constexpr CodeText kWhiteTerm[64] = {
    {"00110101", 0},  {"000111", 1},    {"0111", 2},      {"1000", 3},      {"1011", 4},      {"1100", 5},
    {"1110", 6},      {"1111", 7},      {"10011", 8},     {"10100", 9},     {"00111", 10},    {"01000", 11},
    {"001000", 12},   {"000011", 13},   {"110100", 14},   {"110101", 15},   {"101010", 16},   {"101011", 17},
    {"0100111", 18},  {"0001100", 19},  {"0001000", 20},  {"0010111", 21},  {"0000011", 22},  {"0000100", 23},
    {"0101000", 24},  {"0101011", 25},  {"0010011", 26},  {"0100100", 27},  {"0011000", 28},  {"00000010", 29},
    {"00000011", 30}, {"00011010", 31}, {"00011011", 32}, {"00010010", 33}, {"00010011", 34}, {"00010100", 35},
    {"00010101", 36}, {"00010110", 37}, {"00010111", 38}, {"00101000", 39}, {"00101001", 40}, {"00101010", 41},
    {"00101011", 42}, {"00101100", 43}, {"00101101", 44}, {"00000100", 45}, {"00000101", 46}, {"00001010", 47},
    {"00001011", 48}, {"01010010", 49}, {"01010011", 50}, {"01010100", 51}, {"01010101", 52}, {"00100100", 53},
    {"00100101", 54}, {"01011000", 55}, {"01011001", 56}, {"01011010", 57}, {"01011011", 58}, {"01001010", 59},
    {"01001011", 60}, {"00110010", 61}, {"00110011", 62}, {"00110100", 63},
};

// Entry i codes a run of 64 * (i + 1) pixels, which the encoder uses as run / 64 - 1.
constexpr CodeText kWhiteMakeup[27] = {
    {"11011", 64},      {"10010", 128},     {"010111", 192},    {"0110111", 256},   {"00110110", 320},
    {"00110111", 384},  {"01100100", 448},  {"01100101", 512},  {"01101000", 576},  {"01100111", 640},
    {"011001100", 704}, {"011001101", 768}, {"011010010", 832}, {"011010011", 896}, {"011010100", 960},
    {"011010101", 1024}, {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600},
    {"011000", 1664},   {"010011011", 1728},
};

// Same layout as the white terminating codes: entry i codes i black pixels.
constexpr CodeText kBlackTerm[64] = {
    {"0000110111", 0},    {"010", 1},           {"11", 2},            {"10", 3},
    {"011", 4},           {"0011", 5},          {"0010", 6},          {"00011", 7},
    {"000101", 8},        {"000100", 9},        {"0000100", 10},      {"0000101", 11},
    {"0000111", 12},      {"00000100", 13},     {"00000111", 14},     {"000011000", 15},
    {"0000010111", 16},   {"0000011000", 17},   {"0000001000", 18},   {"00001100111", 19},
    {"00001101000", 20},  {"00001101100", 21},  {"00000110111", 22},  {"00000101000", 23},
    {"00000010111", 24},  {"00000011000", 25},  {"000011001010", 26}, {"000011001011", 27},
    {"000011001100", 28}, {"000011001101", 29}, {"000001101000", 30}, {"000001101001", 31},
    {"000001101010", 32}, {"000001101011", 33}, {"000011010010", 34}, {"000011010011", 35},
    {"000011010100", 36}, {"000011010101", 37}, {"000011010110", 38}, {"000011010111", 39},
    {"000001101100", 40}, {"000001101101", 41}, {"000011011010", 42}, {"000011011011", 43},
    {"000001010100", 44}, {"000001010101", 45}, {"000001010110", 46}, {"000001010111", 47},
    {"000001100100", 48}, {"000001100101", 49}, {"000001010010", 50}, {"000001010011", 51},
    {"000000100100", 52}, {"000000110111", 53}, {"000000111000", 54}, {"000000100111", 55},
    {"000000101000", 56}, {"000001011000", 57}, {"000001011001", 58}, {"000000101011", 59},
    {"000000101100", 60}, {"000001011010", 61}, {"000001100110", 62}, {"000001100111", 63},
};

// Same layout as the white make-up codes: entry i codes 64 * (i + 1) black pixels.
constexpr CodeText kBlackMakeup[27] = {
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},  {"000001011011", 256},
    {"000000110011", 320},  {"000000110100", 384},  {"000000110101", 448},  {"0000001101100", 512},
    {"0000001101101", 576}, {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Shared by both colours.
constexpr CodeText kExtMakeup[13] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// The code's bits sit right-aligned in code, and length says how many of them count.
struct Code {
    uint16_t code;
    uint8_t length;
};

// Shifts each character in from the right. For example, "011" gives code 3 with length 3.
constexpr Code parse(const char* s) {
    Code c{0, 0};
    for (; *s; ++s, ++c.length) c.code = uint16_t(c.code << 1 | (*s == '1'));
    return c;
}

// EOL is the 12-bit value 1: eleven zeros and then a one.
constexpr uint32_t kEOLCode = 1, kEOLLength = 12;
// Extension codes announcing uncompressed mode: one-dimensional and
// two-dimensional contexts.
constexpr uint32_t kUncomp1D = 0b000000001111, kUncomp1DLength = 12;
constexpr uint32_t kUncomp2D = 0b0000001111, kUncomp2DLength = 10;

// A table entry: value in bits 0-15, code length in 16-23, kind in 24-31.
enum Kind : uint32_t { kInvalid = 0, kTerm, kMakeup, kEOLKind, kZeros, kUncompKind };

// For example, entry(kTerm, 4, 2) is 1 << 24 | 4 << 16 | 2. An entry of 0 means kInvalid, so an
// empty slot reads as an invalid code.
constexpr uint32_t entry(Kind kind, uint32_t length, uint32_t value) { return kind << 24 | length << 16 | value; }

// Indexed by the next Bits bits of the stream. A code of length L fills the 2^(Bits - L) slots
// that begin with it; for example, a 4-bit code in a 12-bit table fills 256 slots, so one lookup
// decodes any code.
template <uint32_t Bits>
struct Table {
    std::array<uint32_t, (1u << Bits)> e{};
    // A prefix collision would make two codes share entries: the constant
    // evaluation fails on the throw.
    constexpr void add(Code c, Kind kind, uint32_t value) {
        // Requires c.length <= Bits. That is why the black table has 13 bits, the length of the
        // longest black code, and the white table 12.
        const uint32_t shift = Bits - c.length;
        for (uint32_t i = 0; i < (1u << shift); ++i) {
            uint32_t& slot = e[(uint32_t(c.code) << shift) + i];
            if (slot != 0) throw "overlapping codes";
            slot = entry(kind, c.length, value);
        }
    }
};

// One colour's table: terminating codes, make-up codes, the shared extended make-up codes, EOL,
// the uncompressed-mode entrance and twelve zeros. Slots that no code fills stay kInvalid.
template <uint32_t Bits>
constexpr Table<Bits> runTable(const CodeText (&term)[64], const CodeText (&makeup)[27]) {
    Table<Bits> t;
    for (const auto& c : term) t.add(parse(c.bits), kTerm, c.run);
    for (const auto& c : makeup) t.add(parse(c.bits), kMakeup, c.run);
    for (const auto& c : kExtMakeup) t.add(parse(c.bits), kMakeup, c.run);
    t.add({uint16_t(kEOLCode), uint8_t(kEOLLength)}, kEOLKind, 0);
    t.add({uint16_t(kUncomp1D), uint8_t(kUncomp1DLength)}, kUncompKind, 0);
    // Twelve zeros: fill bits in front of an EOL.
    t.add({0, 12}, kZeros, 0);
    return t;
}

constexpr uint32_t kWhiteBits = 12, kBlackBits = 13;
constexpr auto kWhiteTable = runTable<kWhiteBits>(kWhiteTerm, kWhiteMakeup);
constexpr auto kBlackTable = runTable<kBlackBits>(kBlackTerm, kBlackMakeup);

// Two-dimensional mode codes over 7 bits; the prefixes 0000001 (extensions)
// and 0000000 (EOL) are looked at more closely.
enum Mode : uint32_t { kModeExt = 0, kModePass, kModeHoriz, kModeV, kModeEOL };
constexpr uint32_t kModeBits = 7;
// A kModeV value is the vertical offset plus 3, which keeps it non-negative; decode2D subtracts
// the 3 again.
constexpr Table<kModeBits> makeModeTable() {
    Table<kModeBits> t;
    t.add(parse("0001"), Kind(kModePass), 0);
    t.add(parse("001"), Kind(kModeHoriz), 0);
    t.add(parse("1"), Kind(kModeV), 3);
    t.add(parse("011"), Kind(kModeV), 4);
    t.add(parse("000011"), Kind(kModeV), 5);
    t.add(parse("0000011"), Kind(kModeV), 6);
    t.add(parse("010"), Kind(kModeV), 2);
    t.add(parse("000010"), Kind(kModeV), 1);
    t.add(parse("0000010"), Kind(kModeV), 0);
    t.add(parse("0000001"), Kind(kModeExt), 0);
    t.add(parse("0000000"), Kind(kModeEOL), 0);
    return t;
}
constexpr auto kModeTable = makeModeTable();
// Vertical mode codes by offset a1 - b1 + 3.
constexpr Code kVertical[7] = {parse("0000010"), parse("000010"), parse("010"), parse("1"),
                               parse("011"), parse("000011"), parse("0000011")};

// Parses a code list in table order, so the encoder can look up a code by run length alone.
template <size_t N>
constexpr std::array<Code, N> codesByIndex(const CodeText (&list)[N]) {
    std::array<Code, N> a{};
    for (size_t i = 0; i < N; ++i) a[i] = parse(list[i].bits);
    return a;
}
constexpr auto kWhiteTermCodes = codesByIndex(kWhiteTerm);
constexpr auto kBlackTermCodes = codesByIndex(kBlackTerm);
constexpr auto kWhiteMakeupCodes = codesByIndex(kWhiteMakeup);
constexpr auto kBlackMakeupCodes = codesByIndex(kBlackMakeup);
constexpr auto kExtMakeupCodes = codesByIndex(kExtMakeup);

// Confirms the index relations that putRun and codesByIndex depend on. Through the static_assert,
// a misordered table stops the build.
constexpr bool tablesInOrder() {
    for (uint32_t i = 0; i < 64; ++i)
        if (kWhiteTerm[i].run != i || kBlackTerm[i].run != i) return false;
    for (uint32_t i = 0; i < 27; ++i)
        if (kWhiteMakeup[i].run != 64 * (i + 1) || kBlackMakeup[i].run != 64 * (i + 1)) return false;
    for (uint32_t i = 0; i < 13; ++i)
        if (kExtMakeup[i].run != 1792 + 64 * i) return false;
    return true;
}
static_assert(tablesInOrder());

// loadBE64 swaps bytes after a plain copy, which gives big-endian order only on a little-endian
// host.
static_assert(std::endian::native == std::endian::little);

// Reads 8 bytes with the first byte as the most significant, so the stream's next bit lands at bit
// 63.
inline uint64_t loadBE64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// Positions of colour changes in a row, strictly increasing; even entries
// turn white to black. Two changes at one place cancel.
inline void addChange(uint32_t* changes, uint64_t& n, uint64_t at) {
    // For example, with changes [5] and n = 1, adding 5 again leaves n = 0: a zero-length run
    // leaves no trace in the list.
    if (n && changes[n - 1] == at)
        --n;
    else
        changes[n++] = uint32_t(at);
}

// Codes a row may hold before it counts as never completing: a valid row
// needs at most two per pixel.
inline uint64_t stepLimit(uint32_t width) { return 2 * uint64_t(width) + 64; }

}  // namespace

// ------------------------------------------------------------- encoder

void CCITTEncode::begin(uint32_t width, uint32_t) {
    // Both lists get width + 4 entries filled with width, so any entry read past the last change
    // is the row end. The reference starts as an all-white row. beginPos_ marks where this strip's
    // bits begin, for EOL filling and alignment.
    width_ = width;
    cur_.assign(size_t(width) + 4, width);
    ref_.assign(size_t(width) + 4, width);
    nCur_ = nRef_ = 0;
    acc_ = 0;
    accBits_ = 0;
    row_ = 0;
    beginPos_ = dest_->consumed();
}

// The change lists are released here, so begin must run again before the next encode.
void CCITTEncode::end() {
    cur_ = {};
    ref_ = {};
    CompressionMethod::end();
}

// acc_ holds pending bits left-aligned from bit 63, so its top byte is always the next whole byte
// of output. At most 7 bits stay pending afterwards.
void CCITTEncode::flushBytes() {
    while (accBits_ >= 8) {
        dest_->putByte(uint8_t(acc_ >> 56));
        acc_ <<= 8;
        accBits_ -= 8;
    }
}

// Fewer than 32 bits are pending whenever put is entered, so a code of up to 32 bits fits. A
// length of 0 returns early, because the shift would then be 64 when nothing is pending.
void CCITTEncode::put(uint32_t code, uint32_t length) {
    if (length == 0) return;
    acc_ |= uint64_t(code) << (64 - accBits_ - length);
    accBits_ += length;
    if (accBits_ >= 32) flushBytes();
}

// Bits produced since begin: bytes already given to the destination, plus the bits still pending.
uint64_t CCITTEncode::bitPosition() const { return uint64_t(dest_->consumed() - beginPos_) * 8 + accBits_; }

void CCITTEncode::putEOL() {
    // With kFillEOL, zeros are put first so that the EOL ends on a byte boundary. For example, at
    // bit 5, (5 + 12) % 8 = 1, so 7 zeros come first and the EOL ends at bit 24.
    if (has(ccitt::kFillEOL)) put(0, uint32_t((8 - (bitPosition() + kEOLLength) % 8) % 8));
    put(kEOLCode, kEOLLength);
}

// Long runs take the 2560 code as often as needed, then at most one make-up code, then the
// terminating code for the rest. For example, 3000 gives 2560, then 384 (m = 5), then 56. Make-up
// indexes from 27 upward use the shared table: 1900 gives m = 28, which is the 1856 code, then 44.
void CCITTEncode::putRun(uint32_t run, bool black) {
    while (run >= 2560) {
        put(kExtMakeupCodes[12].code, kExtMakeupCodes[12].length);
        run -= 2560;
    }
    if (run >= 64) {
        const uint32_t m = run / 64 - 1;
        const Code c = m < 27 ? (black ? kBlackMakeupCodes[m] : kWhiteMakeupCodes[m]) : kExtMakeupCodes[m - 27];
        put(c.code, c.length);
        run %= 64;
    }
    const Code c = black ? kBlackTermCodes[run] : kWhiteTermCodes[run];
    put(c.code, c.length);
}

// Colours alternate starting with white, and the last run reaches the width. A row that begins
// black has cur_[0] = 0, so it starts with a white run of length 0.
void CCITTEncode::encode1D() {
    uint32_t prev = 0;
    for (uint32_t i = 0; i < nCur_; ++i) {
        putRun(cur_[i] - prev, i & 1);
        prev = cur_[i];
    }
    putRun(width_ - prev, nCur_ & 1);
}

// a0 starts at -1, a white position before the row. A pass code is used when b2 lies left of a1. A
// vertical code is used when a1 is within 3 of b1. Otherwise a horizontal code carries two runs.
// The width entries after the last change keep cur[ai + 1] and ref[bi + 1] inside the lists.
void CCITTEncode::encode2D() {
    const uint32_t* cur = cur_.data();
    const uint32_t* ref = ref_.data();
    const int64_t width = width_;
    int64_t a0 = -1;
    size_t ai = 0, bi = 0;
    uint32_t color = 0;
    while (a0 < width) {
        while (bi > 0 && int64_t(ref[bi - 1]) > a0) --bi;
        while (int64_t(ref[bi]) <= a0) ++bi;
        // After the two scans, bi is the first reference change right of a0. Moving to the next
        // entry when its parity differs from color makes b1 a change to the colour opposite a0's.
        if ((bi & 1) != color) ++bi;
        const int64_t a1 = cur[ai], b1 = ref[bi], b2 = ref[bi + 1];
        if (b2 < a1) {
            put(0b0001, 4);
            a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
            const Code c = kVertical[a1 - b1 + 3];
            put(c.code, c.length);
            a0 = a1;
            ++ai;
            color ^= 1;
        } else {
            const int64_t a2 = cur[ai + 1];
            put(0b001, 3);
            // The first run is measured from 0 when a0 is still -1, so it counts pixel 0.
            putRun(uint32_t(a1 - std::max<int64_t>(a0, 0)), color);
            putRun(uint32_t(a2 - a1), !color);
            a0 = a2;
            ai += 2;
        }
    }
}

// Each pixel is sent as it is: whites are counted and flushed with each black pixel, or in groups
// of five. The exit code carries the trailing whites, and with them what was not yet sent.
void CCITTEncode::encodeUncompressed(bool twoD) {
    if (twoD)
        put(kUncomp2D, kUncomp2DLength);
    else
        put(kUncomp1D, kUncomp1DLength);
    uint32_t whites = 0, next = 0;
    for (uint32_t x = 0; x < width_; ++x) {
        while (next < nCur_ && cur_[next] <= x) ++next;
        if ((next & 1) == 0) {
            if (++whites == 5) {
                put(1, 6);  // five white pixels
                whites = 0;
            }
        } else {
            put(1, whites + 1);  // the whites, then one black pixel
            whites = 0;
        }
    }
    // Exit with the last whites; the next run would be white.
    put(0b10, 8 + whites);
}

// Pads with zeros to the next byte, and with word alignment adds one more zero byte when that
// byte's position is odd. For example, 3 pending bits get 5 zero bits.
void CCITTEncode::alignRow() {
    if (!has(ccitt::kByteAlign | ccitt::kWordAlign)) return;
    if (accBits_ % 8) put(0, 8 - accBits_ % 8);
    if (has(ccitt::kWordAlign) && (bitPosition() / 8) % 2) put(0, 8);
}

// length must not exceed the width, or RowTooLong is thrown. A pixel counts as black whenever it
// differs from white_.
void CCITTEncode::encode(const uint8_t* data, uint32_t length) {
    if (length > width_) throw CCITTERROR::RowTooLong;
    // Changing elements of the row; pixels past length are white.
    uint32_t n = 0;
    bool black = false;
    for (uint32_t x = 0; x < length; ++x) {
        if ((data[x] != white_) != black) {
            cur_[n++] = x;
            black = !black;
        }
    }
    // A black run still open at length is closed there, so pixels past length are white. A run
    // that reaches the width needs no closing change.
    if (black && length < width_) cur_[n++] = length;
    nCur_ = n;
    // Three width entries after the last change: encode2D reads up to two entries past the pair it
    // is looking at.
    cur_[n] = cur_[n + 1] = cur_[n + 2] = width_;

    bool twoD = false;
    if (has(ccitt::kGroup4))
        twoD = true;
    else if (has(ccitt::kTwoD))
        twoD = row_ % kFactor() != 0;
    // Outside group 4, kEOL puts an EOL before every row. In 2D it is followed by one tag bit: 1
    // for a 1D row, 0 for a 2D row.
    if (!has(ccitt::kGroup4) && has(ccitt::kEOL)) {
        putEOL();
        if (has(ccitt::kTwoD)) put(twoD ? 0 : 1, 1);
    }
    if (has(ccitt::kUncompressed))
        encodeUncompressed(twoD);
    else if (twoD)
        encode2D();
    else
        encode1D();
    alignRow();
    // The finished row becomes the reference for the next one. The old reference's buffer is
    // overwritten by the next row.
    std::swap(cur_, ref_);
    nRef_ = nCur_;
    ++row_;
}

// With final set, the end code is six EOLs, each tagged 1 in 2D mode; group 4 with kNoRTC gets two
// EOLs instead. In every case, pending bits are padded to a byte and written.
void CCITTEncode::finish(bool final) {
    if (final) {
        if (!has(ccitt::kNoRTC)) {
            for (int i = 0; i < 6; ++i) {
                putEOL();
                if (has(ccitt::kTwoD)) put(1, 1);
            }
        } else if (has(ccitt::kGroup4)) {
            put(kEOLCode, kEOLLength);
            put(kEOLCode, kEOLLength);
        }
    }
    if (accBits_ % 8) put(0, 8 - accBits_ % 8);
    flushBytes();
}

// ------------------------------------------------------------- decoder

struct CCITTDecode::Row {
    uint32_t* cur;
    uint64_t n = 0;      // changes so far; its parity is the current colour
    uint64_t pos = 0;    // pixels decoded so far
    uint64_t steps = 0;  // codes read in this row
    uint64_t limit = 0;
};

// Reallocation happens only when the width changes. Between strips of one page the lists are
// reused, so only the first four reference entries are reset to make an all-white row.
void CCITTDecode::begin(uint32_t width, uint32_t) {
    width_ = width;
    // Rows read their lists only up to the three end marks after the last
    // change, so a strip after the first of the page need not clear them.
    if (a_.size() != size_t(width) + 4) {
        a_.assign(size_t(width) + 4, width);
        b_.assign(size_t(width) + 4, width);
    }
    cur_ = a_.data();
    ref_ = b_.data();
    // The first row's reference: a white line, changes only at the end.
    std::fill_n(ref_, 4, width);
    nRef_ = 0;
    // padBits_ counts the zero bits added after the source has run out. align subtracts them, and
    // refill uses them to see when only padding is left.
    bits_ = {};
    padBits_ = 0;
    beginPos_ = source_->consumed();
    row_ = 0;
    rowLength_ = 0;
    eolSeen_ = false;
    ended_ = false;
}

void CCITTDecode::end() {
    // The change lists keep their memory for the next strip of the page.
    cur_ = ref_ = nullptr;
    DecompressionMethod::end();
}

// Loads whole bytes from the window behind the valid bits; asks the source
// for more only when fewer than need bits are buffered. Once the source has
// ended, bits still buffered are followed by zeros.
__attribute__((noinline)) void CCITTDecode::refill(Bits& b, uint64_t need) {
    for (;;) {
        uint8_t*& cur = source_->cursor();
        uint8_t* const end = source_->windowEnd;
        if (b.n <= 56) {
            if (end - cur >= 8) {
                // Bytes past the ones taken land behind the valid bits and are
                // OR-ed again, identically, when they are taken.
                b.buf |= loadBE64(cur) >> b.n;
                // Takes as many whole bytes as fit below 64 bits. For example, n = 10 takes 6
                // bytes, and n becomes 58. n stays at 63 or less.
                const uint64_t take = (63 - b.n) >> 3;
                cur += take;
                b.n += take * 8;
            } else {
                while (b.n <= 56 && cur != end) {
                    b.buf |= uint64_t(*cur++) << (56 - b.n);
                    b.n += 8;
                }
            }
        }
        if (b.n >= need) return;
        try {
            source_->fill();
        } catch (...) {
            // When every buffered bit is already padding, decoding has passed the data's end, so
            // the source's exception goes on. Otherwise the buffer is topped up with zeros to 64
            // bits.
            if (b.n <= padBits_) throw;
            padBits_ += 64 - b.n;
            b.n = 64;
            return;
        }
    }
}

namespace {
// Shifting a 64-bit value by 64 is undefined in C++, so a full-length consume clears the buffer
// explicitly.
inline void consume(uint64_t& buf, uint64_t& n, uint64_t length) {
    buf = length >= 64 ? 0 : buf << length;
    n -= length;
}
}  // namespace

// Skips to just past the next EOL: at least 11 zero bits and a one.
void CCITTDecode::searchEOL(Bits& b) {
    // The search gives up after 25 bits per pixel of width, or 25 bits when the width is 0. For
    // example, a width of 1728 allows 43,200 bits before NoEOL is thrown.
    const uint64_t limit = 25 * uint64_t(std::max<uint32_t>(width_, 1));
    uint64_t used = 0, zeros = 0;
    for (;;) {
        if (b.n < 16) refill(b, 1);
        // z counts leading zeros among the valid bits only. If a one follows within them, the
        // zeros and the one are consumed; a one after fewer than 11 zeros, counted across refills,
        // resets the count.
        const uint64_t z = std::min<uint64_t>(uint64_t(std::countl_zero(b.buf)), b.n);
        if (z < b.n) {
            zeros += z;
            used += z + 1;
            consume(b.buf, b.n, z + 1);
            if (zeros >= 11) return;
            zeros = 0;
        } else {
            zeros += z;
            used += z;
            consume(b.buf, b.n, z);
        }
        if (used > limit) throw CCITTERROR::NoEOL;
    }
}

// The bit position is the bytes taken since begin, times 8, minus the real bits still buffered.
// For example, at bit 21 three bits are dropped; with word alignment the byte reached is then odd,
// so 8 more are dropped.
void CCITTDecode::align(Bits& b) {
    const int64_t consumed = int64_t(source_->consumed() - beginPos_);
    int64_t pos = consumed * 8 - (int64_t(b.n) - int64_t(padBits_));
    uint64_t drop = uint64_t((8 - pos % 8) % 8);
    if (has(ccitt::kWordAlign) && ((pos + int64_t(drop)) / 8) % 2) drop += 8;
    if (drop == 0) return;
    if (b.n < drop) refill(b, drop);
    consume(b.buf, b.n, drop);
}

namespace {
// Negative, so they can never be taken for a run length.
constexpr int64_t kRunEOL = -1;
constexpr int64_t kRunUncompressed = -2;
}  // namespace

// One run (make-up codes and a terminating code); an EOL or the
// uncompressed-mode entrance at its start comes back as a negative value.
template <bool Black>
inline int64_t CCITTDecode::readRun(Bits& b, Row& r) {
    uint64_t run = 0;
    for (;;) {
        if (b.n < 13) [[unlikely]]
            refill(b, 13);
        // The top 13 or 12 bits index the colour's table. refill(b, 13) has made at least that
        // many valid, or padded them with zeros.
        const uint32_t e = Black ? kBlackTable.e[b.buf >> (64 - kBlackBits)] : kWhiteTable.e[b.buf >> (64 - kWhiteBits)];
        const uint32_t kind = e >> 24;
        if (kind == kTerm || kind == kMakeup) [[likely]] {
            consume(b.buf, b.n, (e >> 16) & 0xFF);
            run += e & 0xFFFF;
            // A run that would pass the width throws BadRun at once, before any change is added.
            if (r.pos + run > width_) throw CCITTERROR::BadRun;
            if (++r.steps > r.limit) throw CCITTERROR::BadRow;
            if (kind == kTerm) return int64_t(run);
            continue;
        }
        if (run == 0) {
            if (kind == kEOLKind || kind == kZeros) {
                searchEOL(b);
                return kRunEOL;
            }
            if (kind == kUncompKind) {
                consume(b.buf, b.n, kUncomp1DLength);
                return kRunUncompressed;
            }
        }
        consume(b.buf, b.n, 1);
        throw CCITTERROR::BadCode;
    }
}

// Uncompressed mode from r.pos up to its exit code; true when the row is full.
bool CCITTDecode::uncompressed(Bits& b, Row& r) {
    // Adds a change only where the colour flips. For example, whites after a black pixel add a
    // change at r.pos, while whites after whites add none.
    auto pixels = [&](uint64_t whites, bool blackAfter) {
        if (r.pos + whites + blackAfter > width_) throw CCITTERROR::BadRun;
        if (whites) {
            if (r.n & 1) addChange(r.cur, r.n, r.pos);
            r.pos += whites;
        }
        if (blackAfter) {
            if (!(r.n & 1)) addChange(r.cur, r.n, r.pos);
            r.pos += 1;
        }
    };
    for (;;) {
        if (b.n < 13) refill(b, 13);
        if (++r.steps > r.limit) throw CCITTERROR::BadRow;
        // z is the number of leading zeros in the top 12 bits. Up to 4 zeros and a one mean z
        // whites and one black pixel. Five zeros and a one mean five whites. From 6 to 10 zeros
        // the code is the exit: z - 6 whites, then the bit after the one gives the colour of the
        // next run.
        const uint64_t z = uint64_t(std::countl_zero(b.buf >> 52)) - 52;
        if (z <= 4) {
            consume(b.buf, b.n, z + 1);
            pixels(z, true);
        } else if (z == 5) {
            consume(b.buf, b.n, 6);
            pixels(5, false);
        } else if (z <= 10) {
            // The colour bit sits right after the one that ends the zeros, so the exit code takes
            // z + 2 bits.
            const bool black = (b.buf >> (63 - z - 1)) & 1;
            consume(b.buf, b.n, z + 2);
            pixels(z - 6, false);
            if (r.pos >= width_) return true;
            if ((r.n & 1) != black) addChange(r.cur, r.n, r.pos);
            return false;
        } else {
            consume(b.buf, b.n, 1);
            throw CCITTERROR::BadCode;
        }
    }
}

// The row loops keep the bit buffer and the row state in locals, saved to
// the members before anything that may throw or look at them.
#define TABRIX_CCITT_LOCALS                                                          \
    uint64_t buf = bits.buf, n = bits.n, nc = r.n, steps = r.steps;                  \
    auto save = [&](uint64_t pos) {                                                  \
        bits.buf = buf;                                                              \
        bits.n = n;                                                                  \
        r.pos = pos;                                                                 \
        r.n = nc;                                                                    \
        r.steps = steps;                                                             \
    };                                                                               \
    auto load = [&] {                                                                \
        buf = bits.buf;                                                              \
        n = bits.n;                                                                  \
        nc = r.n;                                                                    \
        steps = r.steps;                                                             \
    };                                                                               \
    /* One run from start: its length, or -1 when a code other than a run code   */ \
    /* stands where the run should begin (nothing consumed then).                */ \
    auto takeRun = [&](bool black, uint64_t start) __attribute__((always_inline)) {  \
        const uint32_t* table = black ? kBlackTable.e.data() : kWhiteTable.e.data(); \
        const uint32_t shift = black ? 64 - kBlackBits : 64 - kWhiteBits;            \
        uint64_t run = 0;                                                            \
        for (;;) {                                                                   \
            if (n < 13) [[unlikely]] {                                               \
                save(start);                                                         \
                refill(bits, 13);                                                    \
                buf = bits.buf;                                                      \
                n = bits.n;                                                          \
            }                                                                        \
            const uint32_t e = table[buf >> shift];                                  \
            const uint32_t kind = e >> 24;                                           \
            if (kind != kTerm && kind != kMakeup) [[unlikely]] {                     \
                if (run == 0) return int64_t(-1);                                    \
                buf <<= 1;                                                           \
                n -= 1;                                                              \
                save(start);                                                         \
                throw CCITTERROR::BadCode;                                           \
            }                                                                        \
            const uint32_t len = (e >> 16) & 0xFF;                                   \
            buf <<= len;                                                             \
            n -= len;                                                                \
            run += e & 0xFFFF;                                                       \
            if (start + run > width_) [[unlikely]] {                                 \
                save(start);                                                         \
                throw CCITTERROR::BadRun;                                            \
            }                                                                        \
            if (++steps > r.limit) [[unlikely]] {                                    \
                save(start);                                                         \
                throw CCITTERROR::BadRow;                                            \
            }                                                                        \
            if (kind == kTerm) return int64_t(run);                                  \
        }                                                                            \
    }

// Runs go through takeRun while the codes are plain runs. A -1 from it sends the state to the
// members and lets readRun tell an EOL from uncompressed mode or an invalid code. After
// uncompressed mode the locals are reloaded and decoding goes on. No change is added at the width
// itself.
CCITTDecode::RowEnd CCITTDecode::decode1D(Bits& bits, Row& r) {
    const uint64_t width = width_;
    uint32_t* const cur = r.cur;
    uint64_t pos = r.pos;
    TABRIX_CCITT_LOCALS;
    for (;;) {
        const bool black = nc & 1;
        const int64_t run = takeRun(black, pos);
        if (run < 0) [[unlikely]] {
            // EOL, uncompressed mode or an invalid code: the careful path.
            save(pos);
            const int64_t special = black ? readRun<true>(bits, r) : readRun<false>(bits, r);
            if (special == kRunEOL) return RowEnd::EOL;
            if (uncompressed(bits, r)) return RowEnd::Full;
            load();
            pos = r.pos;
            continue;
        }
        pos += uint64_t(run);
        if (pos >= width) {
            save(pos);
            return RowEnd::Full;
        }
        addChange(cur, nc, pos);
    }
}

// Each code is counted against r.limit before it is read. b1 and b2 are looked up in the reference
// row, and the mode table picks the code. Pass moves a0 to b2 without changing colour; vertical
// and horizontal codes add changes to cur.
CCITTDecode::RowEnd CCITTDecode::decode2D(Bits& bits, Row& r) {
    const int64_t width = width_;
    const uint32_t* ref = ref_;
    uint32_t* const cur = r.cur;
    TABRIX_CCITT_LOCALS;
    int64_t a0 = -1;
    uint64_t bi = 0;
    while (a0 < width) {
        const uint64_t pos = uint64_t(std::max<int64_t>(a0, 0));
        if (++steps > r.limit) [[unlikely]] {
            save(pos);
            throw CCITTERROR::BadRow;
        }
        // b1: the first change of the reference row right of a0 that turns
        // to the colour opposite a0's; b2 the change after it.
        while (bi > 0 && int64_t(ref[bi - 1]) > a0) --bi;
        while (int64_t(ref[bi]) <= a0) ++bi;
        if ((bi & 1) != (nc & 1)) ++bi;
        const int64_t b1 = ref[bi];
        // At least 16 bits are kept before the 7-bit mode lookup. refill(bits, 7) guarantees the
        // lookup's bits, padded with zeros at the end of data.
        if (n < 16) [[unlikely]] {
            save(pos);
            refill(bits, 7);
            buf = bits.buf;
            n = bits.n;
        }
        const uint32_t e = kModeTable.e[buf >> (64 - kModeBits)];
        const uint32_t mode = e >> 24;
        if (mode == kModeV) [[likely]] {
            const uint32_t len = (e >> 16) & 0xFF;
            buf <<= len;
            n -= len;
            // For example, a stored value of 5 gives a1 = b1 + 2.
            const int64_t a1 = b1 + int64_t(e & 0xFF) - 3;
            // a1 may not lie left of the current position or past the width. a1 equal to the width
            // ends the row without adding a change.
            if (a1 < int64_t(pos) || a1 > width) [[unlikely]] {
                save(pos);
                throw CCITTERROR::BadRun;
            }
            if (a1 < width) addChange(cur, nc, uint64_t(a1));
            a0 = a1;
        } else if (mode == kModeHoriz) {
            buf <<= 3;
            n -= 3;
            const bool black = nc & 1;
            const int64_t run1 = takeRun(black, pos);
            // A code that is not a run at the start of a horizontal run consumes one bit and
            // throws BadCode.
            if (run1 < 0) {
                buf <<= 1;
                n -= 1;
                save(pos);
                throw CCITTERROR::BadCode;
            }
            const uint64_t a1 = pos + uint64_t(run1);
            const int64_t run2 = takeRun(!black, a1);
            if (run2 < 0) {
                buf <<= 1;
                n -= 1;
                save(pos);
                throw CCITTERROR::BadCode;
            }
            const uint64_t a2 = a1 + uint64_t(run2);
            // A run ending at the width adds no change, which matches the encoder, where the width
            // stands only as the list's end entry.
            if (a1 < uint64_t(width)) addChange(cur, nc, a1);
            if (a2 < uint64_t(width)) addChange(cur, nc, a2);
            a0 = int64_t(a2);
        } else if (mode == kModePass) {
            buf <<= 4;
            n -= 4;
            a0 = ref[bi + 1];
        } else if (mode == kModeExt) {
            // Only the 2D uncompressed entrance is accepted here. When the row is not full
            // afterwards, bi goes back to 0 so that the reference search starts again from a0.
            save(pos);
            Bits& b = bits;
            if (b.n < kUncomp2DLength) refill(b, kUncomp2DLength);
            if ((b.buf >> (64 - kUncomp2DLength)) != kUncomp2D) {
                consume(b.buf, b.n, 1);
                throw CCITTERROR::BadCode;
            }
            consume(b.buf, b.n, kUncomp2DLength);
            const bool full = uncompressed(b, r);
            load();
            if (full) {
                a0 = width;
            } else {
                // a0 sits on the first pixel after the exit: b1 lies right of it.
                a0 = int64_t(r.pos);
                bi = 0;
            }
        } else {
            // The top 12 bits must be all zeros, or zeros ending in the EOL's one; any other value
            // consumes one bit and throws BadCode.
            save(pos);
            Bits& b = bits;
            if (b.n < kEOLLength) refill(b, kEOLLength);
            if ((b.buf >> (64 - kEOLLength)) > kEOLCode) {
                consume(b.buf, b.n, 1);
                throw CCITTERROR::BadCode;
            }
            searchEOL(b);
            return RowEnd::EOL;
        }
    }
    save(uint64_t(width));
    return RowEnd::Full;
}

#undef TABRIX_CCITT_LOCALS

// Keep copies the local bit buffer back into bits_ on every exit, thrown ones included, so
// consumed bits stay consumed. With kEOL a row searches for its EOL unless the previous row
// already ended on one. The tag bit selects 1D when it is 1 and 2D when it is 0.
void CCITTDecode::decodeOne(Row& r) {
    Bits b = bits_;
    struct Keep {
        Bits& from;
        Bits& to;
        ~Keep() { to = from; }
    } keep{b, bits_};

    bool twoD = false;
    if (has(ccitt::kGroup4)) {
        twoD = true;
    } else if (has(ccitt::kEOL)) {
        if (!eolSeen_) searchEOL(b);
        eolSeen_ = false;
        if (has(ccitt::kTwoD)) {
            if (b.n < 1) refill(b, 1);
            twoD = !(b.buf >> 63);
            consume(b.buf, b.n, 1);
        }
    } else if (has(ccitt::kTwoD)) {
        twoD = row_ % kFactor() != 0;
    }
    const RowEnd end = twoD ? decode2D(b, r) : decode1D(b, r);
    if (end == RowEnd::EOL) {
        eolSeen_ = true;
        // An EOL where a row should start: RTC or EOFB.
        if (r.pos == 0 && r.n == 0) ended_ = true;
        return;
    }
    // Alignment happens only after a full row, not after a row cut short by an EOL.
    if (has(ccitt::kByteAlign | ccitt::kWordAlign)) align(b);
}

// For example, changes [3, 10] with count 16 write pixels 0-2 white, 3-9 black and 10-15 white.
void CCITTDecode::store(uint8_t* out, uint32_t count, const Row& r) {
    const uint8_t color[2] = {white_, black_};
    const uint64_t word[2] = {white_ * 0x0101010101010101ull, black_ * 0x0101010101010101ull};
    uint32_t x = 0;
    for (uint64_t i = 0; i < r.n && x < count; ++i) {
        const uint32_t to = std::min(r.cur[i], count);
        // Short runs (most of them in text) as four word stores; what they
        // write past the run is overwritten by the runs after it, and they
        // never reach past count.
        if (to - x <= 32 && count - x >= 32) {
            // Each store writes 32 bytes. The test that count - x is at least 32 keeps them within
            // count.
            for (int k = 0; k < 4; ++k) std::memcpy(out + x + 8 * k, &word[i & 1], 8);
        } else {
            std::memset(out + x, color[i & 1], to - x);
        }
        x = to;
    }
    // Past the last change, the colour is given by the parity of the number of changes.
    if (x < count) std::memset(out + x, color[r.n & 1], count - x);
}

// count may not exceed the width. A count of 0 reads nothing and leaves the row state alone, so it
// does not advance the row.
void CCITTDecode::decode(uint8_t* out, uint32_t count) {
    if (count > width_) throw CCITTERROR::RowTooLong;
    if (count == 0) return;
    if (ended_) {
        std::memset(out, white_, count);
        rowLength_ = 0;
        return;
    }
    Row r{cur_};
    // Also used as the step bound for decode2D, which counts every mode code against it.
    r.limit = stepLimit(width_);
    // Turns the row, complete or not, into pixels and makes it the reference;
    // what was not decoded is white.
    auto complete = [&] {
        // A black run still open at pos is closed there, so the undecoded rest of the row comes
        // out white. rowLength_ keeps how many pixels were actually decoded.
        if (r.pos > width_) r.pos = width_;
        if ((r.n & 1) && r.pos < width_) addChange(r.cur, r.n, r.pos);
        store(out, count, r);
        rowLength_ = uint32_t(r.pos);
        // Restores the three width entries after the last change, which decode2D needs when this
        // row becomes the reference.
        cur_[r.n] = cur_[r.n + 1] = cur_[r.n + 2] = width_;
        std::swap(cur_, ref_);
        nRef_ = uint32_t(r.n);
        ++row_;
    };
    try {
        decodeOne(r);
    } catch (CCITTERROR e) {
        complete();
        // Resynchronise on the next EOL where there are EOLs.
        eolSeen_ = false;
        // With kTolerant, errors whose value is 2 or less return quietly: the row is already
        // stored, and the next row resynchronises at an EOL. Other errors propagate.
        if (has(ccitt::kTolerant) && uint32_t(e) <= 2) return;
        throw;
    } catch (...) {
        // Other exceptions, such as those from the source, also complete the row first, so the
        // reference and the output stay consistent before they propagate.
        complete();
        throw;
    }
    complete();
}

}  // namespace tabrix
