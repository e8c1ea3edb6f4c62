// The raw Group 3 and SFF readers and writers: the reference corpus, crafted
// files for the page rules and the faults, round trips, netpbm's g3topbm as
// an independent reader of what WriteFAX3 writes, and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs/ccitt/ccitt.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/fax3/fax3.h"
#include "formats/registry.h"
#include "formats/sff/sff.h"
#include "tests/ccitt_helpers.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;
using tabrix::ccitt_test::Bitmap;

namespace {

constexpr uint32_t kG3 = ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero;

// Black is 1, as in the fax bitmaps; any picture read through its palette.
Bitmap bitmapOf(const Image& image) {
    Bitmap bm{image.width(), image.height(), Bytes(size_t(image.width()) * image.height())};
    for (uint32_t y = 0; y < bm.height; ++y)
        for (uint32_t x = 0; x < bm.width; ++x) {
            const uint8_t v = image.topRow(y)[x];
            const uint32_t c = image.bitsPerPixel() == 8 ? image.palette()[v] : image.topRow(y)[3 * x];
            bm.row(y)[x] = Palette::red(c) < 128 ? 1 : 0;
        }
    return bm;
}

Image imageOf(const Bitmap& bm) {
    Image image = Image::indexed(bm.width, bm.height, WhiteFirstPalette());
    for (uint32_t y = 0; y < bm.height; ++y) std::memcpy(image.mutableTopRow(y), bm.row(y), bm.width);
    return image;
}

// Rows of different widths one after the other, each after its EOL.
Bytes g3Rows(const std::vector<Bitmap>& parts) {
    Bytes out;
    for (const Bitmap& bm : parts) {
        const Bytes b = ccitt_test::encodeBitmap(bm, kG3);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// Bits given as text, packed most significant first, zero-padded.
Bytes bits(const std::string& text) {
    Bytes out((text.size() + 7) / 8);
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---------------------------------------------------------------- SFF files

// One line record: modified Huffman without EOL, bits least significant first.
Bytes sffLine(const Bitmap& bm, uint32_t y) {
    Bitmap one{bm.width, 1, Bytes(bm.row(y), bm.row(y) + bm.width)};
    Bytes code = ccitt_test::encodeBitmap(one, ccitt::kWhiteZero, false);
    for (auto& b : code) b = kBitReverse[b];
    Bytes out;
    if (code.size() <= 216) {
        out.push_back(uint8_t(code.size()));
    } else {
        out = {0, uint8_t(code.size()), uint8_t(code.size() >> 8)};
    }
    return cat(out, code);
}

Bytes sffLines(const Bitmap& bm) {
    Bytes out;
    for (uint32_t y = 0; y < bm.height; ++y) out = cat(out, sffLine(bm, y));
    return out;
}

struct SffPage {
    uint16_t lineLength = 0, pageLength = 0;
    Bytes records;
    uint8_t lowResolution = 0;  // 1: 98 lines per inch
    uint8_t coding = 0;
};

Bytes sffFile(uint16_t pageCount, const std::vector<SffPage>& pages, bool closed = true) {
    Bytes out = {'S', 'f', 'f', 'f', 1, 0, 0, 0, uint8_t(pageCount), uint8_t(pageCount >> 8), 20, 0, 20, 0, 0, 0, 0, 0, 0, 0};
    for (const SffPage& p : pages) {
        out = cat(out, {254, 16, uint8_t(p.lowResolution ? 0 : 1), 0, p.coding, 0, uint8_t(p.lineLength),
                        uint8_t(p.lineLength >> 8), uint8_t(p.pageLength), uint8_t(p.pageLength >> 8), 1, 0, 0, 0, 1,
                        0, 0, 0});
        out = cat(out, p.records);
    }
    if (closed) out = cat(out, {254, 0});
    return out;
}

// A reader run on its own, for files the detectors would not hand it.
template <typename Reader, typename Error>
std::optional<Error> readDirect(const Bytes& bytes, ImageDocument& doc) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    try {
        Reader(s).read(doc, quiet);
    } catch (Error e) {
        return e;
    }
    return std::nullopt;
}


class FaxTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(FaxTest, CorpusRowsMatchTheirReferences) {
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if ((row.code != "FAX3" && row.code != "SFF ") || row.expect != "ok" || row.ref == "-") continue;
        SCOPED_TRACE(row.path);
        std::string path = row.path;
        uint32_t page = 1;
        if (const size_t hash = path.find('#'); hash != std::string::npos) {
            page = uint32_t(std::stoul(path.substr(hash + 1)));
            path.resize(hash);
        }
        const Loaded l = load(readFile(kData + "/corpus/" + path), page);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(row.code));
        const Rgba ref = readPam(kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_EQ(differences(ref, l.picture()), 0u);
        if (row.code == "SFF ") {
            EXPECT_EQ(l.doc.pageCount, 2u);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 6u);
}

// ---------------------------------------------------------------- FAX3 reading

TEST_F(FaxTest, Fax3DoublesOnlyShortFullWidthPages) {
    struct Case {
        uint32_t width, rows, height;
    } cases[] = {{1728, 1100, 2200}, {1728, 1199, 2398}, {1728, 1200, 1200}, {1728, 2200, 2200}, {800, 40, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.rows));
        const Bitmap bm = ccitt_test::runBitmap(c.width, c.rows, 60, c.rows);
        const Loaded l = load(g3Rows({bm}));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        ASSERT_EQ(l.doc.image().width(), c.width);
        ASSERT_EQ(l.doc.image().height(), c.height);
        const Bitmap got = bitmapOf(l.doc.image());
        const uint32_t step = c.height / c.rows;
        size_t wrong = 0;
        for (uint32_t y = 0; y < c.height; ++y) wrong += std::memcmp(got.row(y), bm.row(y / step), c.width) != 0;
        EXPECT_EQ(wrong, 0u);
    }
}

// Rows wider than the page are cut to its width, not written past their row.
TEST_F(FaxTest, Fax3RowsWiderThanThePageAreCut) {
    const Bitmap narrow = ccitt_test::runBitmap(800, 30, 40, 1);
    Bitmap wide{1728, 3, Bytes(1728 * 3, 1)};  // all black
    Bitmap after = ccitt_test::runBitmap(800, 5, 40, 2);
    const Loaded l = load(g3Rows({narrow, wide, after}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().width(), 800u);
    ASSERT_EQ(l.doc.image().height(), 38u);
    const Bitmap got = bitmapOf(l.doc.image());
    for (uint32_t y = 0; y < 30; ++y) ASSERT_EQ(std::memcmp(got.row(y), narrow.row(y), 800), 0) << y;
    for (uint32_t y = 30; y < 33; ++y) EXPECT_EQ(std::count(got.row(y), got.row(y) + 800, 1), 800) << y;
    for (uint32_t y = 33; y < 38; ++y) EXPECT_EQ(std::memcmp(got.row(y), after.row(y - 33), 800), 0) << y;
}

// A coding error ends the data: the rows before it and the damaged row as
// far as it went are shown with the message.
TEST_F(FaxTest, Fax3DamagedRowShowsWhatWasDecoded) {
    const Bitmap good = ccitt_test::runBitmap(1728, 25, 80, 3);
    // EOL, white 10, black 3, then a white make-up code of 1728 that overruns the row.
    const Bytes damaged = bits("000000000001" "00111" "10" "010011011");
    const Loaded l = load(cat(cat(g3Rows({good}), damaged), g3Rows({good})));
    EXPECT_EQ(l.message, msg::DataIntegrityError) << loadString(l.message);
    ASSERT_EQ(l.doc.image().height(), 2 * 26u);
    const Bitmap got = bitmapOf(l.doc.image());
    for (uint32_t y = 0; y < 50; ++y) ASSERT_EQ(std::memcmp(got.row(y), good.row(y / 2), 1728), 0) << y;
    for (uint32_t y : {50u, 51u}) {
        EXPECT_EQ(std::count(got.row(y), got.row(y) + 1728, 1), 3);
        EXPECT_EQ(std::count(got.row(y) + 10, got.row(y) + 13, 1), 3);
    }
}

// Cut inside a row: the rows before it, the part of the row that arrived,
// and the end-of-file message.
TEST_F(FaxTest, Fax3TruncatedShowsRowsAndMessage) {
    const Bitmap bm = ccitt_test::runBitmap(800, 40, 40, 4);
    const Bytes whole = g3Rows({bm});
    const Bytes cut(whole.begin(), whole.end() - 30);
    const Loaded l = load(cut);
    EXPECT_EQ(l.message, msg::UnexpectedEndOfFile) << loadString(l.message);
    ASSERT_EQ(l.doc.image().width(), 800u);
    ASSERT_GE(l.doc.image().height(), 30u);
    const Bitmap got = bitmapOf(l.doc.image());
    for (uint32_t y = 0; y + 1 < l.doc.image().height(); ++y)
        ASSERT_EQ(std::memcmp(got.row(y), bm.row(y), 800), 0) << y;
}

// Whatever follows the rows, the reader stops on its own after a bounded
// look: zeros (no EOL any more), ones (a row that fills and then no EOL),
// and one row that never ends (make-up codes past the width).
TEST_F(FaxTest, Fax3EndlessDataEndsTheRead) {
    const Bytes head = g3Rows({ccitt_test::runBitmap(1728, 20, 80, 5)});
    const Bytes endlessRow = cat(bits("000000000001"), Bytes(1 << 20, 0xDB));  // 11011: white make-up 64 again and again
    struct Case {
        const char* name;
        std::string head;
        char filler;
        std::optional<FAX3ERROR> error;
    } cases[] = {
        {"zeros", std::string(head.begin(), head.end()), '\0', std::nullopt},
        {"ones", std::string(head.begin(), head.end()), '\xFF', std::nullopt},
        {"endless row", std::string(head.begin(), head.end()) + std::string(endlessRow.begin(), endlessRow.end()), '\xDB',
         FAX3ERROR::DataIntegrity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EndlessStream s(c.head, c.filler, uint64_t(1) << 30);
        ImageDocument doc;
        ReadProgress quiet;
        std::optional<FAX3ERROR> error;
        try {
            ReadFAX3(s).read(doc, quiet);
        } catch (FAX3ERROR e) {
            error = e;
        }
        EXPECT_EQ(error, c.error);
        EXPECT_LT(s.handedOut, uint64_t(4) << 20);
        EXPECT_EQ(doc.image().width(), 1728u);
        EXPECT_GE(doc.image().height(), 40u);
    }
}

// ---------------------------------------------------------------- SFF reading

TEST_F(FaxTest, SffPagesByHeaderCountOrByWalking) {
    const Bitmap p1 = ccitt_test::runBitmap(300, 10, 30, 6), p2 = ccitt_test::runBitmap(200, 6, 30, 7),
                 p3 = ccitt_test::runBitmap(100, 4, 20, 8);
    const std::vector<SffPage> pages = {{300, 10, sffLines(p1)}, {200, 6, sffLines(p2)}, {100, 4, sffLines(p3)}};
    for (uint16_t headerCount : {uint16_t(0), uint16_t(3)}) {
        SCOPED_TRACE(headerCount);
        const Bytes file = sffFile(headerCount, pages);
        const Bitmap* want[] = {&p1, &p2, &p3};
        for (uint32_t page = 1; page <= 3; ++page) {
            const Loaded l = load(file, page);
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(l.doc.pageCount, 3u);
            EXPECT_EQ(l.doc.formatCode, FormatCode("SFF "));
            const Bitmap got = bitmapOf(l.doc.image());
            EXPECT_EQ(got.width, want[page - 1]->width);
            EXPECT_EQ(got.pixels, want[page - 1]->pixels) << page;
        }
        EXPECT_EQ(load(file, 4).message, msg::SffNoPageHeader);
    }
}

TEST_F(FaxTest, SffLowResolutionWhiteAndSpecialRecords) {
    const Bitmap bm = ccitt_test::runBitmap(64, 4, 8, 9);
    // Line 0, a bad-line mark, three white lines, user data, line 1, the rest of
    // the 1100 lines white in blocks of 37.
    Bytes records = cat(sffLine(bm, 0), {255, 0, 219, 255, 3, 1, 2, 3});
    records = cat(records, sffLine(bm, 1));
    for (uint32_t left = 1100 - 5; left;) {
        const uint32_t n = std::min(left, 37u);
        records.push_back(uint8_t(216 + n));
        left -= n;
    }
    const Loaded l = load(sffFile(1, {{64, 1100, records, 1}}));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().height(), 2200u);
    EXPECT_EQ(l.doc.resolution().x, 203);
    EXPECT_EQ(l.doc.resolution().y, 196);
    const Bitmap got = bitmapOf(l.doc.image());
    for (uint32_t y : {0u, 1u}) EXPECT_EQ(std::memcmp(got.row(y), bm.row(0), 64), 0);
    for (uint32_t y = 2; y < 8; ++y) EXPECT_EQ(std::count(got.row(y), got.row(y) + 64, 1), 0) << y;
    for (uint32_t y : {8u, 9u}) EXPECT_EQ(std::memcmp(got.row(y), bm.row(1), 64), 0);
    EXPECT_EQ(std::count(got.pixels.begin() + 10 * 64, got.pixels.end(), 1), 0);
}

// Page length 0: the lines are counted. Lines past a page length given are
// dropped instead of written past the picture.
TEST_F(FaxTest, SffPageLengthCountedOrEnforced) {
    const Bitmap bm = ccitt_test::runBitmap(120, 12, 10, 10);
    const Bytes records = cat(sffLines(bm), {220});  // four white lines at the end
    const Loaded counted = load(sffFile(1, {{120, 0, records}}));
    ASSERT_EQ(counted.message, 0u) << loadString(counted.message);
    EXPECT_EQ(counted.doc.image().height(), 16u);
    EXPECT_EQ(std::memcmp(bitmapOf(counted.doc.image()).pixels.data(), bm.pixels.data(), bm.pixels.size()), 0);

    for (uint8_t low : {0, 1}) {
        const Loaded cut = load(sffFile(1, {{120, 5, records, low}}));
        ASSERT_EQ(cut.message, 0u) << loadString(cut.message);
        ASSERT_EQ(cut.doc.image().height(), 5u << low);
        const Bitmap got = bitmapOf(cut.doc.image());
        for (uint32_t y = 0; y < got.height; ++y) EXPECT_EQ(std::memcmp(got.row(y), bm.row(y >> low), 120), 0) << y;
    }
}

TEST_F(FaxTest, SffRefusals) {
    const Bitmap bm = ccitt_test::runBitmap(100, 3, 10, 11);
    const SffPage good{100, 3, sffLines(bm)};
    SffPage unknownCoding = good, noLineLength = good;
    unknownCoding.coding = 1;
    noLineLength.lineLength = 0;
    struct Case {
        const char* name;
        Bytes file;
        uint32_t page, message;
    } cases[] = {
        {"coding", sffFile(2, {good, unknownCoding}), 2, msg::SffUnknownCoding},
        {"line length 0", sffFile(2, {good, noLineLength}), 2, msg::DataIntegrityError},
        {"missing page", sffFile(2, {good}), 2, msg::SffNoPageHeader},
        // A header that promises 65535 pages of which one is there.
        {"page count 65535", sffFile(65535, {good}), 300, msg::SffNoPageHeader},
        // White make-up 128 ("10010", stored least significant bit first) on a line of 100.
        {"bad line", sffFile(1, {{100, 3, cat(sffLine(bm, 0), {1, 0x09})}}), 1, msg::DataIntegrityError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file, c.page);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }
    ImageDocument doc;
    Bytes notSff = sffFile(1, {good});
    notSff[0] = 'T';
    EXPECT_EQ((readDirect<ReadSFF, SFFERROR>(notSff, doc)), SFFERROR::Invalid);
}

// Cut inside a line or between lines before the page is complete: the lines
// that arrived, then the end-of-file message.
TEST_F(FaxTest, SffTruncatedShowsLinesAndMessage) {
    const Bitmap bm = ccitt_test::runBitmap(400, 20, 30, 12);
    const Bytes whole = sffFile(1, {{400, 20, sffLines(bm)}}, false);
    const size_t lineBytes = sffLine(bm, 19).size();
    for (size_t drop : {size_t(5), lineBytes}) {
        SCOPED_TRACE(drop);
        const Loaded l = load(Bytes(whole.begin(), whole.end() - long(drop)));
        EXPECT_EQ(l.message, msg::UnexpectedEndOfFile) << loadString(l.message);
        const Bitmap got = bitmapOf(l.doc.image());
        ASSERT_EQ(got.height, 20u);
        EXPECT_EQ(std::memcmp(got.pixels.data(), bm.pixels.data(), 19 * 400), 0);
    }
    // Without the closing record but complete, it is simply the last page.
    EXPECT_EQ(load(whole).message, 0u);
}

// ---------------------------------------------------------------- writing

TEST_F(FaxTest, RoundTripsThroughBothWriters) {
    const Bitmap page = ccitt_test::runBitmap(1728, 300, 50, 13);
    const Saved g3 = saveToMemory(imageOf(page), "FAX3");
    ASSERT_EQ(g3.message, 0u);
    const Loaded fromG3 = load(g3.bytes);
    ASSERT_EQ(fromG3.message, 0u) << loadString(fromG3.message);
    ASSERT_EQ(fromG3.doc.image().height(), 600u);
    const Bitmap g3Back = bitmapOf(fromG3.doc.image());
    for (uint32_t y = 0; y < 600; ++y) ASSERT_EQ(std::memcmp(g3Back.row(y), page.row(y / 2), 1728), 0) << y;

    for (uint32_t w : {1u, 217u, 3000u}) {
        SCOPED_TRACE(w);
        const Bitmap bm = ccitt_test::runBitmap(w, 40, 3, w);
        const Saved sff = saveToMemory(imageOf(bm), "SFF ");
        ASSERT_EQ(sff.message, 0u);
        const Loaded back = load(sff.bytes);
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        EXPECT_EQ(back.doc.pageCount, 1u);
        EXPECT_EQ(bitmapOf(back.doc.image()).pixels, bm.pixels);
    }
}

TEST_F(FaxTest, WritersFitAndThreshold) {
    // The fax width, keeping the aspect: 2480 x 3508 gives 1728 x 2445.
    const Saved big = saveToMemory(shadedPhoto(2480, 3508, 1), "FAX3");
    ASSERT_EQ(big.message, 0u);
    const Loaded l = load(big.bytes);
    ASSERT_EQ(l.message, 0u);
    EXPECT_EQ(l.doc.image().width(), 1728u);
    EXPECT_EQ(l.doc.image().height(), 2445u);

    // Two colours: black where the blue byte is below 128.
    Palette two;
    two.append(Palette::makeColor(250, 250, 100));  // light yellow, blue 100: black
    two.append(Palette::makeColor(0, 0, 200));      // dark blue: white
    Image image = Image::indexed(8, 2, two);
    image.mutableTopRow(0)[3] = 1;
    image.mutableTopRow(1)[0] = 1;
    const Loaded sff = load(saveToMemory(image, "SFF ").bytes);
    ASSERT_EQ(sff.message, 0u) << loadString(sff.message);
    const Bitmap got = bitmapOf(sff.doc.image());
    EXPECT_EQ(got.pixels, (Bytes{1, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}));

    EXPECT_EQ(saveToMemory(Image(70000, 1, 8, 0), "SFF ").message, msg::ImageTooLarge);
}

// ---------------------------------------------------------------- independent reader

TEST_F(FaxTest, G3topbmReadsWhatWriteFAX3Writes) {
    if (!installed("g3topbm")) GTEST_SKIP() << "g3topbm (netpbm) not installed";
    ScratchDir dir("fax");
    const std::string at = dir.path() + "/";
    const Bitmap page = ccitt_test::runBitmap(1728, 150, 25, 14);
    const Saved g3 = saveToMemory(imageOf(page), "FAX3");
    ASSERT_EQ(g3.message, 0u);
    dir.save("page.g3", g3.bytes);
    bool ok = false;
    const std::string pbm = output("g3topbm " + at + "page.g3 2>/dev/null", ok);
    ASSERT_TRUE(ok);
    const std::string header = "P4\n1728 150\n";
    ASSERT_EQ(pbm.compare(0, header.size(), header), 0) << pbm.substr(0, 20);
    ASSERT_EQ(pbm.size(), header.size() + 216 * 150);
    size_t wrong = 0;
    for (uint32_t y = 0; y < 150; ++y)
        for (uint32_t x = 0; x < 1728; ++x)
            wrong += ((uint8_t(pbm[header.size() + y * 216 + x / 8]) >> (7 - x % 8)) & 1) != page.row(y)[x];
    EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------- command line

TEST_F(FaxTest, CommandLineConvertsAndPicksPages) {
    ScratchDir dir("fax-cli");
    const std::string at = dir.path() + "/";
    const std::string t = TABRIX_BINARY;
    const std::string sff = kData + "/corpus/sff/two-pages.sff";
    ASSERT_EQ(runCommand(t + " --decode " + sff + " --page 2 -o " + (at + "p2.pam")).status, 0);
    const Rgba p2 = readPam((at + "p2.pam"));
    EXPECT_EQ(differences(readPam(kData + "/corpus/ref/sff-p2-4614538b.pam"), p2), 0u);
    for (const char* format : {"fax3", "sff"}) {
        SCOPED_TRACE(format);
        const std::string out = at + "p2." + format;
        const CliRun r = runCommand(t + " --convert " + format + " " + (at + "p2.pam") + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Loaded back = loadFile(out);
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        EXPECT_EQ(back.doc.formatCode, FormatCode(std::strcmp(format, "sff") == 0 ? "SFF " : "FAX3"));
    }
    const CliRun help = runCommand(t + " --help");
    for (const char* row : {"\"FAX3\"  CCITT Group 3 Facsimile          read, write", "\"SFF \"  Structured Fax File              read, write"})
        EXPECT_NE(help.out.find(row), std::string::npos) << row;
}
