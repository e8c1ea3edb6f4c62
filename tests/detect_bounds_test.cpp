// Detectors do bounded work: on crafted worst cases each one pulls as many
// bytes from the stream for a 2 MiB file as for a 16 MiB one, and no more than
// the cap on its walk allows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "formats/registry.h"
#include "core/registry.h"
#include "formats/fax3/fax3.h"
#include "formats/fits/fits.h"
#include "formats/gif/gif.h"
#include "formats/iff/iff.h"
#include "formats/jpeg/jpeg.h"
#include "formats/macp/macp.h"
#include "formats/pics/pics.h"
#include "formats/png/png.h"
#include "formats/pnm/pnm.h"
#include "formats/sff/sff.h"
#include "formats/sfw/sfw.h"
#include "formats/tiff/tiff.h"
#include "formats/wbmp/wbmp.h"
#include "formats/wpg/wpg.h"
#include "formats/xbm/xbm.h"
#include "formats/xpm/xpm.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kSmallFile = size_t(2) << 20;
constexpr size_t kLargeFile = size_t(16) << 20;

// A memory stream that counts what its refills deliver. The small buffer
// makes the count close to the bytes a detector looks at, seeks included.
class CountingStream : public MemoryInStream {
public:
    static constexpr uint32_t kBuffer = 512;
    explicit CountingStream(const Bytes& bytes) : MemoryInStream(bytes.data(), bytes.size(), kBuffer) {}

    uint64_t delivered = 0;
    uint64_t refills = 0;

protected:
    void refill() override {
        ++refills;
        MemoryInStream::refill();
        delivered += uint64_t(end_ - cursor_);
    }
};

struct Outcome {
    bool accepted = false;
    DetectResult result;
    uint64_t delivered = 0, refills = 0;
};

// As the detection procedure runs a detector: an exception is a refusal.
Outcome runDetector(const FileDetector& detector, const Bytes& file) {
    CountingStream stream(file);
    Outcome run;
    try {
        run.accepted = detector.detect(stream, &run.result);
    } catch (...) {
    }
    run.delivered = stream.delivered;
    run.refills = stream.refills;
    return run;
}

// ---- building crafted files

struct Builder {
    Bytes b;
    Builder& u8(uint32_t v) { b.push_back(uint8_t(v)); return *this; }
    Builder& le16(uint32_t v) { return u8(v).u8(v >> 8); }
    Builder& be16(uint32_t v) { return u8(v >> 8).u8(v); }
    Builder& le32(uint32_t v) { return le16(v).le16(v >> 16); }
    Builder& be32(uint32_t v) { return be16(v >> 16).be16(v); }
    Builder& str(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
    Builder& fill(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); return *this; }
    Builder& append(const Bytes& o) { b.insert(b.end(), o.begin(), o.end()); return *this; }
    operator Bytes() const { return b; }
};

// head, then unit over and over up to exactly size bytes.
Bytes repeatAfter(const Bytes& head, const Bytes& unit, size_t size) {
    Bytes f = head;
    f.reserve(size);
    while (f.size() < size) f.insert(f.end(), unit.begin(), unit.end());
    f.resize(size);
    return f;
}

const Bytes kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

Bytes pngTextChunk() {
    // The CRC is not checked by the detector; a fixed one keeps the bytes real.
    return Builder{}.be32(16).str("tEXt").str("Comment").u8(0).str("xxxxxxxx").be32(0x5B2A4C1E);
}

Bytes gifScreen() { return Builder{}.str("GIF89a").le16(16).le16(16).u8(0).u8(0).u8(0); }

Bytes sffStart() {
    return Builder{}
        .str("Sfff").u8(1).u8(0).le16(0).le16(1).le16(20).le32(20).le32(0)
        .u8(254).u8(16).fill(4).le16(1728).le16(0).le32(1).le32(1);  // page length 0: counted
}

Bytes picsHeader() {
    Builder h;
    h.be32(0x5380F634).fill(84).str("PICT").be16(64).be16(64).fill(8);
    return h;
}

Bytes fitsCard(std::string_view text) {
    Bytes card(80, ' ');
    std::memcpy(card.data(), text.data(), text.size());
    return card;
}

// A 1728-pixel white row in one-dimensional coding: three fill bits, EOL,
// make-up code 1728, terminating code 0; 32 bits, so rows stay byte-aligned.
Bytes whiteFaxRow() {
    const std::string bits = "000" "000000000001" "010011011" "00110101";
    Bytes row;
    for (size_t i = 0; i < bits.size(); i += 8) row.push_back(uint8_t(std::stoul(bits.substr(i, 8), nullptr, 2)));
    return row;
}

// A TIFF whose only directory has 65535 entries, each with a value that sits
// at the end of the file.
Bytes tiffOfDistantValues(size_t size) {
    Builder f;
    f.str("II").le16(42).le32(8).le16(65535);
    for (uint32_t i = 0; i < 65535; ++i) f.le16(256).le16(4).le32(2).le32(uint32_t(size - 8));
    return repeatAfter(f, {0}, size);
}

struct Case {
    const char* what;
    const FileDetector* detector;
    std::function<Bytes(size_t)> make;
    uint64_t bound;  // bytes the detector may pull at most
    bool accepted = false;
};

const DetectPNG kPNG;
const DetectGIF kGIF;
const DetectJFIF kJFIF;
const DetectSFW kSFW;
const DetectIFF kIFF;
const DetectWPG kWPG;
const DetectSFF kSFF;
const DetectTIFF kTIFF;
const DetectFAX3 kFAX3;
const DetectFITS kFITS;
const DetectXPM kXPM;
const DetectXBM kXBM;
const DetectPNM kPNM;
const DetectWBMP kWBMP;
const DetectPICS kPICS;
const DetectMACP kMACP;

std::vector<Case> worstCases() {
    const Bytes text = pngTextChunk();
    return {
        {"PNG: empty chunks, no IHDR", &kPNG,
         [](size_t n) { return repeatAfter(kPngSignature, Builder{}.be32(0).str("abCd").be32(0), n); }, 4096},
        {"PNG: signatures and text chunks", &kPNG,
         [text](size_t n) {
             Bytes head = kPngSignature;
             head.insert(head.end(), text.begin(), text.end());
             return repeatAfter(head, Builder{}.fill(4).append(kPngSignature).append(text), n);
         },
         4096},
        {"GIF: one endless extension", &kGIF,
         [](size_t n) { return repeatAfter(Builder{}.append(gifScreen()).u8('!').u8(0xFE), Builder{}.u8(255).fill(255, 'x'), n); },
         1040 * 1024},
        {"GIF: stray bytes", &kGIF, [](size_t n) { return repeatAfter(gifScreen(), {'x'}, n); }, 4096},
        {"JPEG: empty segments", &kJFIF,
         [](size_t n) { return repeatAfter({0xFF, 0xD8}, {0xFF, 0xE0, 0x00, 0x02}, n); }, 4096},
        {"JPEG: 2 KiB segments", &kJFIF,
         [](size_t n) { return repeatAfter({0xFF, 0xD8}, Builder{}.u8(0xFF).u8(0xE1).be16(2048).fill(2046), n); },
         300 * 1024},
        {"JPEG: junk after the start", &kJFIF, [](size_t n) { return repeatAfter({0xFF, 0xD8}, {0x00}, n); }, 8192},
        {"JPEG: fill bytes", &kJFIF, [](size_t n) { return repeatAfter({0xFF, 0xD8}, {0xFF}, n); }, 8192},
        {"SFW: no marker sequence", &kSFW, [](size_t n) { return repeatAfter(Builder{}.str("SFW9"), {0}, n); },
         80 * 1024},
        {"SFW: empty segments", &kSFW,
         [](size_t n) {
             return repeatAfter(Builder{}.str("SFW9").u8(0xFF).u8(0xC8).u8(0xFF).u8(0xD0).be16(2),
                                {0xFF, 0xE0, 0x00, 0x02}, n);
         },
         4096},
        {"IFF: empty chunks in a 4 GiB form", &kIFF,
         [](size_t n) { return repeatAfter(Builder{}.str("FORM").be32(0xFFFFFFFF).str("ILBM"), Builder{}.str("ANNO").be32(0), n); },
         4096},
        {"IFF: 2 KiB chunks", &kIFF,
         [](size_t n) {
             return repeatAfter(Builder{}.str("FORM").be32(0xFFFFFFFF).str("ILBM"), Builder{}.str("ANNO").be32(2048).fill(2048), n);
         },
         40 * 1024},
        {"WPG: empty records", &kWPG,
         [](size_t n) {
             return repeatAfter(Builder{}.u8(0xFF).str("WPC").le32(16).u8(1).u8(22).u8(1).fill(5), {5, 0}, n);
         },
         4096},
        {"WPG: 2 KiB records", &kWPG,
         [](size_t n) {
             return repeatAfter(Builder{}.u8(0xFF).str("WPC").le32(16).u8(1).u8(22).u8(1).fill(5),
                                Builder{}.u8(5).u8(0xFF).le16(2048).fill(2048), n);
         },
         300 * 1024},
        // A page with its length left open is counted; the count stops at the cap.
        {"SFF: lines of 216 bytes", &kSFF,
         [](size_t n) { return repeatAfter(sffStart(), Builder{}.u8(216).fill(216), n); }, (1 << 20) + 4096, true},
        {"SFF: white-line records", &kSFF, [](size_t n) { return repeatAfter(sffStart(), {220}, n); },
         (1 << 20) + 4096, true},
        {"TIFF: entries with distant values", &kTIFF, tiffOfDistantValues, 300 * 1024},
        {"fax: repeated TIFF signatures", &kFAX3, [](size_t n) { return repeatAfter({}, {'I', 'I', '*', 0}, n); },
         4096},
        {"fax: an EOL, then no more", &kFAX3,
         [](size_t n) { return repeatAfter({0x00, 0x10}, {'I', 'I', '*', 0}, n); }, 40 * 1024},
        {"FITS: cards without END", &kFITS,
         [](size_t n) { return repeatAfter(fitsCard("SIMPLE  =                    T"), fitsCard("COMMENT"), n); },
         32 * 1024},
        {"XPM: a comment that never ends", &kXPM,
         [](size_t n) { return repeatAfter(Builder{}.str("/* XPM */\n/*"), {' '}, n); }, 8192},
        {"XBM: defines without an array", &kXBM,
         [](size_t n) { return repeatAfter({}, Builder{}.str("#define a_width 8\n"), n); }, 8192},
        {"PNM: comment lines", &kPNM,
         [](size_t n) { return repeatAfter(Builder{}.str("P6\n"), Builder{}.str("# comment\n"), n); }, 8192},
        {"WBMP: continuation bytes", &kWBMP, [](size_t n) { return repeatAfter({0}, {0x80}, n); }, 4096},
        {"Softimage: chained packets", &kPICS,
         [](size_t n) { return repeatAfter(picsHeader(), {1, 8, 2, 0xF0}, n); }, 4096},
        {"MacPaint: no-op control bytes", &kMACP,
         [](size_t n) { return repeatAfter(Bytes(512, 0), {0x80}, n); }, 4096},
    };
}

}  // namespace

TEST(DetectBounds, CraftedWalksCostTheSameForASmallAndALargeFile) {
    for (const Case& c : worstCases()) {
        SCOPED_TRACE(c.what);
        const Outcome small = runDetector(*c.detector, c.make(kSmallFile));
        const Outcome large = runDetector(*c.detector, c.make(kLargeFile));
        EXPECT_EQ(small.accepted, c.accepted);
        EXPECT_EQ(large.accepted, c.accepted);
        EXPECT_EQ(small.result.height, large.result.height);
        EXPECT_EQ(small.delivered, large.delivered);
        EXPECT_EQ(small.refills, large.refills);
        EXPECT_LE(large.delivered, c.bound);
    }
}

TEST(DetectBounds, FaxRowsAreCountedWithinAWindow) {
    const Bytes row = whiteFaxRow();
    const Bytes small = repeatAfter({}, row, kSmallFile);
    const Bytes large = repeatAfter({}, row, kLargeFile);
    // The crafted rows are fax: the sample accepts them.
    const Outcome smallRun = runDetector(kFAX3, small);
    const Outcome largeRun = runDetector(kFAX3, large);
    ASSERT_TRUE(smallRun.accepted);
    ASSERT_TRUE(largeRun.accepted);
    EXPECT_EQ(smallRun.result.width, 1728u);
    // Counting stops at the same place in both: a megabyte of four-byte rows.
    EXPECT_EQ(smallRun.result.height, largeRun.result.height);
    EXPECT_GT(largeRun.result.height, 200000u);
    EXPECT_LT(largeRun.result.height, (kSmallFile) / row.size());
    EXPECT_EQ(smallRun.delivered, largeRun.delivered);
    EXPECT_LE(largeRun.delivered, uint64_t(1 << 20) + 8192);

    // Without a result record only the sample is decoded.
    CountingStream plain(large);
    EXPECT_TRUE(kFAX3.detect(plain, nullptr));
    EXPECT_LE(plain.delivered, 36u * 1024);
}

// Whatever the content, no detector of the list reads on with the file. (An
// offset read from the pattern may land inside the large file only, so the
// two counts need not be equal; both stay small.)
TEST(DetectBounds, EveryDetectorOnBulkPatterns) {
    std::mt19937 rng(3);
    Bytes noise(4096);
    for (auto& b : noise) b = uint8_t(rng());
    const struct {
        const char* what;
        Bytes unit;
    } patterns[] = {
        {"zeros", {0}},
        {"0xFF", {0xFF}},
        {"GIF signatures", {'G', 'I', 'F', '8'}},
        {"PNG signatures", {0x89, 'P', 'N', 'G'}},
        {"TIFF signatures", {'I', 'I', '*', 0}},
        {"Photoshop signatures", {'8', 'B', 'P', 'S'}},
        {"noise", noise},
    };
    for (const auto& p : patterns) {
        const Bytes small = repeatAfter({}, p.unit, kSmallFile);
        const Bytes large = repeatAfter({}, p.unit, kLargeFile);
        for (size_t i = 0; i < builtinFormats().detectors().size(); ++i) {
            SCOPED_TRACE(std::string(p.what) + ", detector " + std::to_string(i));
            const Outcome a = runDetector(*builtinFormats().detectors()[i], small);
            const Outcome b = runDetector(*builtinFormats().detectors()[i], large);
            EXPECT_LE(a.delivered, uint64_t(80 * 1024));
            EXPECT_LE(b.delivered, uint64_t(80 * 1024));
        }
    }
}
