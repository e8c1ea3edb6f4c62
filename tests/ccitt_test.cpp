// The CCITT codecs: code choice on the bit level, EOL alignment and tag bits,
// round trips over the option words, windowing, the end of the data, damaged
// rows with and without tolerance, and the FAX3 detector that decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "codecs/ccitt/ccitt.h"
#include "core/registry.h"
#include "formats/fax3/fax3.h"
#include "tests/ccitt_helpers.h"

using namespace tabrix;
using namespace tabrix::ccitt_test;

namespace {

std::string bitString(const Bytes& bytes) {
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) s += char('0' + ((b >> i) & 1));
    return s;
}

Bytes fromBits(std::string bits) {
    while (bits.size() % 8) bits += '0';
    Bytes out;
    for (size_t i = 0; i < bits.size(); i += 8) out.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    return out;
}

// One row given as alternating runs, starting white.
Bitmap rowOfRuns(std::initializer_list<uint32_t> runs) {
    Bitmap bm{0, 1, {}};
    uint8_t color = 0;
    for (uint32_t r : runs) {
        bm.pixels.insert(bm.pixels.end(), r, color);
        color ^= 1;
    }
    bm.width = uint32_t(bm.pixels.size());
    return bm;
}

constexpr uint32_t kW0 = ccitt::kWhiteZero;
const std::string kEOL = "000000000001";

}  // namespace

TEST(CCITTEncode, ChoosesMakeUpAndTerminatingCodes) {
    const struct {
        const char* what;
        Bitmap row;
        std::string bits;
    } cases[] = {
        {"3000 white: make-up 2560, make-up 384, terminating 56", rowOfRuns({3000}),
         "000000011111" "00110111" "01011001"},
        {"starts black: white 0 first", rowOfRuns({0, 2, 6}), "00110101" "11" "1110"},
        {"black 2600: 2560 then terminating 40", rowOfRuns({1, 2600}), "000111" "000000011111" "000001101100"},
        {"2560 exactly: make-up then terminating 0", rowOfRuns({2560}), "000000011111" "00110101"},
        {"1728 white and 1 black: colour make-ups", rowOfRuns({1728, 1}), "010011011" "00110101" "010"},
        {"1792 black: extended make-up, shared", rowOfRuns({0, 1792}), "00110101" "00000001000" "0000110111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes data = encodeBitmap(c.row, kW0 | ccitt::kNoRTC);
        std::string expected = c.bits;
        while (expected.size() % 8) expected += '0';
        EXPECT_EQ(bitString(data), expected);
        EXPECT_EQ(decodeBitmap(data, kW0, c.row.width, 1).pixels, c.row.pixels);
    }
}

TEST(CCITTEncode, FillBitsEndEveryEOLOnAByteBoundary) {
    for (uint32_t options : {kW0 | ccitt::kEOL | ccitt::kFillEOL, kW0 | ccitt::kEOL | ccitt::kFillEOL | ccitt::kTwoD}) {
        SCOPED_TRACE(options);
        const Bitmap bm = runBitmap(61, 9, 5, 7);
        const std::string bits = bitString(encodeBitmap(bm, options));
        size_t eols = 0;
        for (size_t at = bits.find(kEOL); at != std::string::npos; at = bits.find(kEOL, at + 1)) {
            ++eols;
            EXPECT_EQ((at + kEOL.size()) % 8, 0u) << "EOL ending at bit " << at + kEOL.size();
        }
        EXPECT_EQ(eols, bm.height + 6);  // one per row and the RTC
        // Without fill bits the same rows put EOLs off the boundaries.
        const std::string plain = bitString(encodeBitmap(bm, options & ~ccitt::kFillEOL));
        size_t off = 0;
        for (size_t at = plain.find(kEOL); at != std::string::npos; at = plain.find(kEOL, at + 1))
            off += (at + kEOL.size()) % 8 != 0;
        EXPECT_GT(off, 0u);
    }
}

TEST(CCITTEncode, TwoDimensionalRowsFollowTheKFactor) {
    const struct {
        uint32_t options;
        std::string tags;  // after each row's EOL, then the six of the RTC
    } cases[] = {
        {kW0 | ccitt::kEOL | ccitt::kTwoD, "10101010" "111111"},
        {kW0 | ccitt::kEOL | ccitt::kTwoD | ccitt::kK4, "10001000" "111111"},
    };
    const Bitmap bm = shapesBitmap(40, 8, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string bits = bitString(encodeBitmap(bm, c.options));
        std::string tags;
        for (size_t at = bits.find(kEOL); at != std::string::npos; at = bits.find(kEOL, at + 1))
            tags += bits[at + kEOL.size()];
        EXPECT_EQ(tags, c.tags);
        // A 2-D row is coded against the row above: with identical rows it is
        // all V0 codes and shorter than its 1-D form.
        Bitmap same{40, 2, Bytes(80)};
        for (uint32_t x = 5; x < 40; x += 7) same.pixels[x] = same.pixels[40 + x] = 1;
        const std::string s = bitString(encodeBitmap(same, c.options | ccitt::kNoRTC));
        const size_t second = s.find(kEOL, s.find(kEOL) + 1);
        ASSERT_NE(second, std::string::npos);
        EXPECT_EQ(s.substr(second + kEOL.size(), 1 + 11), "0" "11111111111");
    }
}

TEST(CCITTCodec, RoundTripsOverOptionWords) {
    const uint32_t optionWords[] = {
        kW0,                                                   // modified Huffman
        kW0 | ccitt::kEOL,                                     // G3 1-D
        kW0 | ccitt::kEOL | ccitt::kNoRTC,                     // the FAX3 word
        kW0 | ccitt::kByteAlign | ccitt::kNoRTC,               // TIFF compression 2
        kW0 | ccitt::kEOL | ccitt::kByteAlign,                 //
        kW0 | ccitt::kWordAlign,                               //
        kW0 | ccitt::kEOL | ccitt::kWordAlign,                 //
        kW0 | ccitt::kEOL | ccitt::kFillEOL,                   //
        kW0 | ccitt::kEOL | ccitt::kTwoD,                      // K = 2
        kW0 | ccitt::kEOL | ccitt::kTwoD | ccitt::kK4,         // K = 4
        kW0 | ccitt::kEOL | ccitt::kTwoD | ccitt::kFillEOL,    //
        kW0 | ccitt::kTwoD,                                    // 2-D by schedule, no EOLs
        kW0 | ccitt::kGroup4,                                  // G4, RTC
        kW0 | ccitt::kGroup4 | ccitt::kNoRTC,                  // G4, EOFB
        kW0 | ccitt::kGroup4 | ccitt::kByteAlign | ccitt::kNoRTC,
        kW0 | ccitt::kEOL | ccitt::kUncompressed,              //
        kW0 | ccitt::kEOL | ccitt::kTwoD | ccitt::kUncompressed,
        kW0 | ccitt::kGroup4 | ccitt::kNoRTC | ccitt::kUncompressed,
        ccitt::kEOL,                                           // 1 is white
        ccitt::kGroup4 | ccitt::kNoRTC,                        //
    };
    struct Sample {
        const char* name;
        Bitmap bm;
    };
    std::vector<Sample> samples = {
        {"noise w1", runBitmap(1, 9, 1, 1)},
        {"noise w7", runBitmap(7, 9, 1, 2)},
        {"busy 1728", runBitmap(1728, 6, 2, 3)},
        {"fax-like 1728", shapesBitmap(1728, 24, 4)},
        {"long runs 2600", runBitmap(2600, 5, 900, 5)},
        {"shapes 3000", shapesBitmap(3000, 6, 6)},
        {"odd width 33", shapesBitmap(33, 17, 7)},
    };
    Bitmap black{2600, 3, Bytes(2600 * 3, 1)};
    samples.push_back({"all black 2600", black});
    Bitmap checker{64, 8, Bytes(64 * 8)};
    for (uint32_t i = 0; i < checker.pixels.size(); ++i) checker.pixels[i] = uint8_t((i + i / 64) & 1);
    samples.push_back({"checkerboard 64", checker});

    for (uint32_t options : optionWords) {
        for (const auto& s : samples) {
            SCOPED_TRACE(::testing::Message() << "options 0x" << std::hex << options << " " << s.name);
            const Bytes data = encodeBitmap(s.bm, options, true, 3);
            const Bitmap whole = decodeBitmap(data, options, s.bm.width, s.bm.height);
            ASSERT_EQ(whole.pixels, s.bm.pixels);
            const Bitmap bytewise = decodeBitmap(data, options, s.bm.width, s.bm.height, 1);
            ASSERT_EQ(bytewise.pixels, s.bm.pixels);
            // The end mark comes back as the end of the data.
            if (!(options & ccitt::kNoRTC) || (options & ccitt::kGroup4)) {
                WindowSource src(data, 5);
                CCITTDecode dec(options);
                dec.setSource(&src);
                dec.begin(s.bm.width, 0);
                Bytes row(s.bm.width);
                for (uint32_t y = 0; y < s.bm.height; ++y) dec.decode(row.data(), s.bm.width);
                EXPECT_FALSE(dec.ended());
                dec.decode(row.data(), s.bm.width);
                EXPECT_TRUE(dec.ended());
                EXPECT_EQ(dec.rowLength(), 0u);
            }
        }
    }
}

TEST(CCITTCodec, PartialRowsAndShortCounts) {
    // count below the width: the row is coded and read whole, the rest white.
    const Bitmap bm = shapesBitmap(100, 4, 9);
    const Bytes data = encodeBitmap(bm, kW0 | ccitt::kGroup4);
    WindowSource src(data, 7);
    CCITTDecode dec(kW0 | ccitt::kGroup4);
    dec.setSource(&src);
    dec.begin(100, 4);
    for (uint32_t y = 0; y < 4; ++y) {
        Bytes out(60, 0xEE);
        dec.decode(out.data(), 50);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 50), Bytes(bm.row(y), bm.row(y) + 50));
        EXPECT_EQ(Bytes(out.begin() + 50, out.end()), Bytes(10, 0xEE));
    }
    // Zero bytes asked: nothing read, not even a fill.
    WindowSource empty({}, 1);
    CCITTDecode none(kW0 | ccitt::kEOL);
    none.setSource(&empty);
    none.begin(10, 1);
    uint8_t byte = 0x55;
    none.decode(&byte, 0);
    EXPECT_EQ(byte, 0x55);
    EXPECT_EQ(empty.fills, 0);
}

TEST(CCITTCodec, RowLongerThanTheWidthIsRefused) {
    CCITTDecode dec(kW0);
    WindowSource src(Bytes(16, 0xFF), 16);
    dec.setSource(&src);
    dec.begin(8, 1);
    Bytes out(9);
    try {
        dec.decode(out.data(), 9);
        FAIL() << "no error";
    } catch (CCITTERROR e) {
        EXPECT_EQ(e, CCITTERROR::RowTooLong);
    }
    VectorDest dest;
    CCITTEncode enc(kW0);
    enc.setDest(&dest);
    enc.begin(8, 1);
    try {
        enc.encode(out.data(), 9);
        FAIL() << "no error";
    } catch (CCITTERROR e) {
        EXPECT_EQ(e, CCITTERROR::RowTooLong);
    }
}

TEST(CCITTDecode, MissingEOLEndsWithinItsBitLimit) {
    const struct {
        const char* what;
        uint8_t fill;
    } cases[] = {{"ones", 0xFF}, {"zeros", 0x00}, {"no eleven zeros", 0x41}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t width = 100;
        WindowSource src(Bytes(1 << 20, c.fill), 4096);
        CCITTDecode dec(kW0 | ccitt::kEOL);
        dec.setSource(&src);
        dec.begin(width, 1);
        Bytes out(width);
        const auto start = std::chrono::steady_clock::now();
        try {
            dec.decode(out.data(), width);
            FAIL() << "no error";
        } catch (CCITTERROR e) {
            EXPECT_EQ(e, CCITTERROR::NoEOL);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        // 25 x width bits and the read-ahead of the bit buffer.
        EXPECT_LE(src.taken(), 25 * width / 8 + 16);
    }
}

TEST(CCITTDecode, DamagedRowsWithAndWithoutTolerance) {
    const struct {
        const char* what;
        std::string row1;
        CCITTERROR error;
        std::vector<uint32_t> partial;  // runs of row 1 as stored
    } cases[] = {
        {"invalid code", "00111" "0011" "000000001000" "1011", CCITTERROR::BadCode, {10, 5}},
        {"run past the row", "00111" "0011" "01011001", CCITTERROR::BadRun, {10, 5}},
        {"EOL after a make-up", "11011" "000000000001", CCITTERROR::BadCode, {64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows of 64: white; the damaged row; white 30 and black 34.
        const Bytes data = fromBits(kEOL + "11011" "00110101" + kEOL + c.row1 + "0101" + kEOL + "00000011" +
                                    "000011010010" + kEOL + kEOL);
        Bitmap expected{64, 3, Bytes(192)};
        {
            uint32_t x = 0, color = 0;
            for (uint32_t r : c.partial) {
                std::fill_n(expected.row(1) + x, r, uint8_t(color));
                x += r;
                color ^= 1;
            }
            std::fill(expected.row(2) + 30, expected.row(2) + 64, uint8_t(1));
        }
        for (bool tolerant : {true, false}) {
            SCOPED_TRACE(tolerant ? "tolerant" : "strict");
            WindowSource src(data, 3);
            CCITTDecode dec(kW0 | ccitt::kEOL | (tolerant ? ccitt::kTolerant : 0));
            dec.setSource(&src);
            dec.begin(64, 3);
            Bitmap got{64, 3, Bytes(192, 0xEE)};
            dec.decode(got.row(0), 64);
            if (tolerant) {
                dec.decode(got.row(1), 64);
                dec.decode(got.row(2), 64);
                EXPECT_EQ(got.pixels, expected.pixels);
                Bytes end(64);
                dec.decode(end.data(), 64);
                EXPECT_TRUE(dec.ended());
            } else {
                try {
                    dec.decode(got.row(1), 64);
                    FAIL() << "no error";
                } catch (CCITTERROR e) {
                    EXPECT_EQ(e, c.error);
                }
                EXPECT_EQ(Bytes(got.row(1), got.row(1) + 64), Bytes(expected.row(1), expected.row(1) + 64));
            }
        }
    }
}

TEST(CCITTDecode, DataEndingInsideACode) {
    // White 11 is 01000: the second row's code loses its last two zero bits
    // with the end of the byte, and they read as zeros.
    WindowSource src({0b01000010}, 1);
    CCITTDecode dec(kW0);
    dec.setSource(&src);
    dec.begin(11, 3);
    Bytes row(11, 0xEE);
    dec.decode(row.data(), 11);
    EXPECT_EQ(row, Bytes(11, 0));
    std::fill(row.begin(), row.end(), 0xEE);
    dec.decode(row.data(), 11);
    EXPECT_EQ(row, Bytes(11, 0));
    // Nothing buffered any more: the source's own error, the row stored white.
    std::fill(row.begin(), row.end(), 0xEE);
    EXPECT_THROW(dec.decode(row.data(), 11), INFILEERROR);
    EXPECT_EQ(row, Bytes(11, 0));
}

TEST(CCITTDecode, GarbageNeverWritesPastTheCount) {
    std::mt19937 rng(11);
    for (uint32_t options : {kW0 | ccitt::kEOL | ccitt::kTolerant, kW0 | ccitt::kGroup4 | ccitt::kTolerant,
                             kW0 | ccitt::kEOL | ccitt::kTwoD | ccitt::kTolerant, kW0}) {
        Bytes garbage(3000);
        for (auto& b : garbage) b = uint8_t(rng());
        WindowSource src(garbage, 17);
        CCITTDecode dec(options);
        dec.setSource(&src);
        dec.begin(200, 0);
        Bytes out(210, 0xEE);
        int rows = 0;
        try {
            for (; rows < 100000 && !dec.ended(); ++rows) dec.decode(out.data(), 150);
        } catch (CCITTERROR) {
        } catch (INFILEERROR) {
        }
        EXPECT_LT(rows, 100000);
        EXPECT_EQ(Bytes(out.begin() + 150, out.end()), Bytes(60, 0xEE));
        for (uint32_t x = 0; x < 150; ++x) ASSERT_LE(out[x], 1);
    }
}

// ------------------------------------------------------------ FAX3 detection

namespace {

// Rows of the given widths, each from its own encoder (EOL before every row).
Bytes faxRows(const std::vector<uint32_t>& widths, uint32_t seed) {
    Bytes all;
    for (size_t i = 0; i < widths.size(); ++i) {
        const Bitmap row = shapesBitmap(widths[i], 1, seed + uint32_t(i));
        const Bytes part = encodeBitmap(row, kW0 | ccitt::kEOL | ccitt::kNoRTC, false);
        all.insert(all.end(), part.begin(), part.end());
    }
    // The RTC.
    const Bytes rtc = fromBits(kEOL + kEOL + kEOL + kEOL + kEOL + kEOL);
    all.insert(all.end(), rtc.begin(), rtc.end());
    return all;
}

}  // namespace

TEST(FAX3Detect, CountsRowsAndFindsTheCommonWidth) {
    std::vector<uint32_t> mixed;
    for (uint32_t i = 0; i < 30; ++i) mixed.push_back(200 + 10 * (i % 3));
    std::vector<uint32_t> mostly800(25, 800);
    for (uint32_t i = 0; i < 9; ++i) mostly800[2 * i] = 640;
    const struct {
        const char* what;
        std::vector<uint32_t> widths;
        bool detected;
        uint32_t width, height;
    } cases[] = {
        {"1100 rows of 1728: doubled", std::vector<uint32_t>(1100, 1728), true, 1728, 2200},
        {"1200 rows of 1728: not doubled", std::vector<uint32_t>(1200, 1728), true, 1728, 1200},
        {"10 rows of 1728", std::vector<uint32_t>(10, 1728), true, 1728, 20},
        {"9 rows of 1728", std::vector<uint32_t>(9, 1728), false, 0, 0},
        {"20 rows of 800", std::vector<uint32_t>(20, 800), true, 800, 20},
        {"19 rows of 800", std::vector<uint32_t>(19, 800), false, 0, 0},
        {"11 of 20 rows share 800", mostly800, true, 800, 25},
        {"no width in more than half", mixed, false, 0, 0},
        {"rows of 99", std::vector<uint32_t>(30, 99), false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = faxRows(c.widths, 1);
        DetectFAX3 detector;
        MemoryInStream plain(file.data(), file.size(), 512);
        EXPECT_EQ(detector.detect(plain, nullptr), c.detected);
        MemoryInStream stream(file.data(), file.size(), 512);
        DetectResult r;
        ASSERT_EQ(detector.detect(stream, &r), c.detected);
        if (!c.detected) continue;
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.bitsPerPixel, 1u);
        EXPECT_EQ(r.formatCode, FormatCode("FAX3"));
    }
}

TEST(FAX3Detect, RecognisesAnEncoderFileAndNotGarbage) {
    std::ifstream in(std::string(TABRIX_TEST_DATA) + "/fax3/narrow-800x40.g3", std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(file.empty());
    MemoryInStream stream(file.data(), file.size());
    DetectResult r;
    ASSERT_EQ(detectFormat(builtinFormats(), stream, &r), builtinFormats().detectors().back());
    EXPECT_EQ(r.width, 800u);
    EXPECT_EQ(r.height, 40u);
    EXPECT_EQ(r.formatCode, FormatCode("FAX3"));

    // Zeros find an EOL everywhere but decode no common row; random bytes
    // and text have no rows at all.
    std::mt19937 rng(5);
    Bytes noise(1 << 16);
    for (auto& b : noise) b = uint8_t(rng());
    const std::string text(5000, 'a');
    for (const Bytes& bytes : {Bytes(100000, 0), noise, Bytes(text.begin(), text.end())}) {
        MemoryInStream s(bytes.data(), bytes.size());
        EXPECT_FALSE(DetectFAX3().detect(s, &r));
    }
}
