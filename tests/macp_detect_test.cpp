// MacPaint recognition: files written by netpbm (also behind a MacBinary
// header), and a synthetic file with each condition broken in turn.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codec_windows.h"
#include "formats/registry.h"
#include "codecs/packbits/packbits.h"
#include "core/registry.h"
#include "formats/macp/macp.h"
#include "platform/files.h"

using namespace tabrix;
using namespace tabrix::testing;

namespace {

// What the detection procedure makes of one detector: an exception is a no.
bool accepts(const Bytes& file, DetectResult* result = nullptr) {
    // The stream only points into file, so file must outlive it; the detector reads the header and
    // the coded rows from this memory view.
    MemoryInStream stream(file.data(), file.size());
    // Any exception from detect, such as a strict decode error, counts as a refusal, so every case
    // below compares a plain bool.
    try {
        return DetectMACP().detect(stream, result);
    } catch (...) {
        return false;
    }
}

// A 512-byte header and 720 rows of 72 bytes, each coded on its own.
Bytes macPaintFile() {
    // All header bytes are zero except byte 3; the cases treat bytes 0 to 3 as the version, so the
    // baseline version is 2.
    Bytes file(512, 0);
    file[3] = 2;
    // A single encoder writes every row into dest one after another.
    PackBitsEncode enc;
    VectorDest dest;
    enc.setDest(&dest);
    Bytes row(72);
    for (uint32_t y = 0; y < 720; ++y) {
        // Three bands per row: 20 zero bytes, 20 bytes of x*y cut to 8 bits (y=3, x=25 gives 75),
        // then 32 bytes of 0xFF, so the coded rows mix repeat runs and literal runs.
        for (uint32_t x = 0; x < 72; ++x) row[x] = uint8_t(x < 20 ? 0 : x < 40 ? (x * y) : 0xFF);
        // Each row goes to encode as its own 72-byte call, so no run spans two rows and rowStart
        // can walk the rows one run at a time.
        enc.encode(row.data(), 72);
    }
    // finish and flush both come before dest.bytes is read, so the bytes appended are the whole
    // coded output.
    enc.finish(true);
    dest.flush();
    file.insert(file.end(), dest.bytes.begin(), dest.bytes.end());
    return file;
}

TEST(MacPaintDetect, NetpbmFiles) {
    for (const char* name : {"netpbm-bilevel.mac", "macpaint-in-macbinary.bin"}) {
        InFile stream(std::string(TABRIX_TEST_DATA) + "/macp/" + name, InStream::kDefaultBufferSize);
        DetectResult r;
        // Goes through the whole registry rather than DetectMACP alone, so the MacBinary-wrapped
        // file must also end up at this detector.
        const FileDetector* found = detectFormat(builtinFormats(), stream, &r);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_NE(dynamic_cast<const DetectMACP*>(found), nullptr) << name;
        EXPECT_EQ(r.formatCode.str(), "PNTG") << name;
        // 576 is 72 bytes a row times 8 pixels a byte, the width every MacPaint file reports here.
        EXPECT_EQ(r.width, 576u);
        EXPECT_EQ(r.height, 720u);
        EXPECT_EQ(r.bitsPerPixel, 1u);
    }
}

TEST(MacPaintDetect, EachCondition) {
    const Bytes good = macPaintFile();
    DetectResult r;
    ASSERT_TRUE(accepts(good, &r));
    EXPECT_EQ(r.formatCode.str(), "PNTG");
    EXPECT_EQ(r.width, 576u);
    EXPECT_EQ(r.height, 720u);
    EXPECT_EQ(r.bitsPerPixel, 1u);

    // Offset of the control byte that starts row y.
    auto rowStart = [&](const Bytes& f, uint32_t y) {
        // Walks PackBits control bytes after the 512-byte header: c below 128 is a literal of c+1
        // bytes taking 1+n bytes, otherwise 257-c copies of one byte taking 2, e.g. 0xFF gives 2
        // copies.
        size_t at = 512;
        for (uint32_t row = 0; row < y; ++row)
            for (uint32_t left = 72; left;) {
                const uint8_t c = f[at];
                const uint32_t n = c < 128 ? c + 1u : 257u - c;
                at += c < 128 ? 1 + n : 2;
                left -= n;
            }
        return at;
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        bool accepted;
    };
    // Each case changes one thing from the good file; the row cases show the strict check covers
    // rows 0 to 99 only.
    const Case cases[] = {
        {"version 0", [](Bytes& f) { f[3] = 0; }, true},
        {"version 3", [](Bytes& f) { f[3] = 3; }, false},
        {"version in the high byte", [](Bytes& f) { f[0] = 1; }, false},
        {"byte before the zero area", [](Bytes& f) { f[307] = 0x55; }, true},
        {"first byte of the zero area", [](Bytes& f) { f[308] = 1; }, false},
        {"last byte of the zero area", [](Bytes& f) { f[511] = 1; }, false},
        {"53072 bytes", [](Bytes& f) { f.resize(53072, 0); }, true},
        {"53073 bytes", [](Bytes& f) { f.resize(53073, 0); }, false},
        // A run that crosses a row end: the strict decoder refuses it.
        {"row 0 crosses", [&](Bytes& f) { f[rowStart(f, 0)] = 0x80 + 1; }, false},
        {"row 99 crosses", [&](Bytes& f) { f[rowStart(f, 99)] = 0x80 + 1; }, false},
        {"row 100 is not checked", [&](Bytes& f) { f[rowStart(f, 100)] = 0x80 + 1; }, true},
        {"ends inside row 50", [&](Bytes& f) { f.erase(f.begin() + long(rowStart(f, 50)), f.end()); }, false},
        {"ends after row 100", [&](Bytes& f) { f.erase(f.begin() + long(rowStart(f, 100)), f.end()); }, true},
        {"header only", [](Bytes& f) { f.erase(f.begin() + 512, f.end()); }, false},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy of good, so changes never add up.
        Bytes f = good;
        c.change(f);
        EXPECT_EQ(accepts(f), c.accepted) << c.name;
    }
}

}  // namespace
