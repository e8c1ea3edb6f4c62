// The CCITT codecs against independent coders: netpbm's pbmtog3 and g3topbm
// for raw Group 3, libtiff (through tiffcp) for Group 3 1-D and 2-D and
// Group 4 strips in both directions. Each test skips when its tools are
// missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "codecs/ccitt/ccitt.h"
#include "tests/ccitt_helpers.h"

using namespace tabrix;
using namespace tabrix::ccitt_test;

namespace {

// Runs the shell's `command -v`, so a tool counts as present only when it is found on the search
// path and the check exits with status 0.
bool haveTool(const std::string& name) { return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0; }

// Owns a fresh directory made by mkdtemp from a template whose trailing Xs it replaces. The
// destructor deletes the directory and everything written into it, so each test's files vanish
// when the test returns.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/tabrix-ccitt-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    // Joins a file name onto the directory path, so `dir / "in.pbm"` gives the full path that is
    // handed to the shell commands.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty vector.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The ofstream is a temporary, so it is closed and flushed at the end of this statement, before
// any tool reads the file.
void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Discards the command's stderr and treats only exit status 0 as success; stdout is left alone so
// callers can redirect it into a file.
bool run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }

// Rows packed 8 pixels a byte, most significant first, 1 black.
Bytes pack(const Bitmap& bm) {
    // Each row is rounded up to whole bytes. For example, width 1001 gives 126 bytes, and the last
    // byte holds one pixel followed by seven zero padding bits.
    const uint32_t stride = (bm.width + 7) / 8;
    Bytes out(size_t(stride) * bm.height);
    for (uint32_t y = 0; y < bm.height; ++y)
        for (uint32_t x = 0; x < bm.width; ++x)
            if (bm.row(y)[x]) out[size_t(y) * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    return out;
}

// Reverses pack(), using the same stride. Padding bits past the width are never read.
Bitmap unpack(const uint8_t* data, uint32_t width, uint32_t height) {
    const uint32_t stride = (width + 7) / 8;
    Bitmap bm{width, height, Bytes(size_t(width) * height)};
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) bm.row(y)[x] = (data[size_t(y) * stride + x / 8] >> (7 - x % 8)) & 1;
    return bm;
}

// P4 is raw PBM, where 1 means black, so the packed rows can follow the header unchanged.
Bytes toPbm(const Bitmap& bm) {
    const std::string header = "P4\n" + std::to_string(bm.width) + " " + std::to_string(bm.height) + "\n";
    Bytes out(header.begin(), header.end());
    const Bytes packed = pack(bm);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

// A raw PBM (P4) with plain whitespace in its header; empty on anything else.
Bitmap fromPbm(const Bytes& file) {
    // Anything other than a P4 magic returns a zero-width bitmap, which callers use as the failure
    // sign.
    if (file.size() < 3 || file[0] != 'P' || file[1] != '4') return {};
    size_t at = 2;
    uint32_t fields[2] = {};
    // Parses width and then height. Each number skips leading whitespace and then accumulates
    // decimal digits; comment lines are not handled.
    for (uint32_t& f : fields) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        while (at < file.size() && std::isdigit(file[at])) f = f * 10 + uint32_t(file[at++] - '0');
    }
    // Skips the single whitespace byte that ends the header, so `at` points at the first pixel
    // byte.
    ++at;
    // Rejects files too short to hold height rows of (width + 7) / 8 bytes each.
    if (at + size_t((fields[0] + 7) / 8) * fields[1] > file.size()) return {};
    return unpack(file.data() + at, fields[0], fields[1]);
}

// A single-strip bilevel TIFF, little-endian, white is zero.
Bytes makeTiff(uint32_t width, uint32_t height, uint32_t compression, uint32_t t4t6Options, const Bytes& strip) {
    // Writes the little-endian "II" marker and the value 42, then the first directory offset, 8,
    // which places the directory right after the header.
    Bytes f = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint32_t v) { f.push_back(uint8_t(v)); f.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    struct Entry { uint16_t tag, type; uint32_t value; };
    // Each entry is a tag with its TIFF field type (3 for SHORT, 4 for LONG) and one value.
    // Photometric 0 means white is zero, and rows per strip equal to the height makes a single
    // strip.
    std::vector<Entry> entries = {{256, 4, width}, {257, 4, height}, {258, 3, 1}, {259, 3, compression},
                                  {262, 3, 0},     {273, 4, 0},      {277, 3, 1}, {278, 4, height},
                                  {279, 4, uint32_t(strip.size())}};
    // T4Options goes with compression 3 and T6Options with compression 4. Compression 2 gets
    // neither.
    if (compression == 3) entries.push_back({292, 4, t4t6Options});
    if (compression == 4) entries.push_back({293, 4, t4t6Options});
    // The strip follows the header (8), the entry count (2), 12 bytes per entry and the 4-byte
    // next-directory offset. With 10 entries, that places it at 134.
    const uint32_t dataAt = 8 + 2 + 12 * uint32_t(entries.size()) + 4;
    u16(uint32_t(entries.size()));
    for (const auto& e : entries) {
        u16(e.tag);
        u16(e.type);
        u32(1);
        // The strip offset is only known once the entry count is fixed, so it is filled in here
        // rather than in the table.
        const uint32_t v = e.tag == 273 ? dataAt : e.value;
        // A SHORT value sits in the first two bytes of its 4-byte value field, and the rest is
        // zero.
        if (e.type == 3) {
            u16(v);
            u16(0);
        } else {
            u32(v);
        }
    }
    // A next-directory offset of 0 ends the directory chain after this one directory.
    u32(0);
    f.insert(f.end(), strip.begin(), strip.end());
    return f;
}

// The first directory's fields of a little-endian TIFF and its one strip.
struct TiffStrip {
    // The defaults match TIFF's defaults for absent tags: no compression and
    // most-significant-bit-first fill order.
    uint32_t width = 0, height = 0, compression = 1, photometric = 0, fillOrder = 1, t4 = 0, strips = 0;
    Bytes data;
};

TiffStrip readTiffStrip(const Bytes& f) {
    TiffStrip t;
    if (f.size() < 8 || f[0] != 'I' || f[1] != 'I') return t;
    auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    uint32_t offset = 0, length = 0;
    for (uint32_t i = 0, n = u16(ifd); i < n; ++i) {
        const size_t e = ifd + 2 + 12 * size_t(i);
        const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        // Only the value stored in the entry itself is read. For a StripOffsets entry with several
        // strips this is not an offset to pixel data, which is why the strip is copied only when
        // `strips` is 1.
        const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
        switch (tag) {
            case 256: t.width = value; break;
            case 257: t.height = value; break;
            case 259: t.compression = value; break;
            case 262: t.photometric = value; break;
            case 266: t.fillOrder = value; break;
            case 273: offset = value; t.strips = count; break;
            case 279: length = value; break;
            case 292: t.t4 = value; break;
            default: break;
        }
    }
    // Copies the strip only when there is exactly one strip and its offset plus length stays
    // inside the file; otherwise `data` stays empty.
    if (t.strips == 1 && size_t(offset) + length <= f.size()) t.data.assign(f.begin() + offset, f.begin() + offset + length);
    // FillOrder 2 stores each byte lowest bit first, so every byte is passed through kBitReverse
    // before the codec sees it.
    if (t.fillOrder == 2)
        for (auto& b : t.data) b = kBitReverse[b];
    return t;
}

// Text from pbmtext repeated over a fax-width page, else drawn shapes.
Bitmap faxPage(const TempDir& dir, uint32_t height) {
    // The fallback is 1728 pixels wide, the standard fax row width, so pbmtog3's default fixed
    // width matches it.
    Bitmap page = shapesBitmap(1728, height, 21);
    if (!haveTool("pbmtext")) return page;
    const std::string pbm = dir / "text.pbm";
    if (!run("pbmtext 'Tabrix fax test: The quick brown fox jumps over the lazy dog 0123456789' > " + pbm)) return page;
    const Bitmap text = fromPbm(readFile(pbm));
    if (text.width == 0) return page;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = page.row(y);
        // Clears the shapes row to white, because text overwrites only the rows it covers.
        std::fill_n(row, 1728, uint8_t(0));
        // Each text line is followed by 4 blank rows. For example, with text.height 10 the period
        // is 14, so y = 12 gives 12 % 14 = 12 and the row stays white.
        if (y % (text.height + 4) >= text.height) continue;
        const uint32_t ty = y % (text.height + 4);
        // The text shifts right by one pixel every 7 rows and wraps at the text width, so repeated
        // lines differ slightly for two-dimensional coding.
        for (uint32_t x = 0; x < 1728; ++x) row[x] = text.row(ty)[(x + y / 7) % text.width];
    }
    return page;
}

}  // namespace

// Encodes PBM pages with pbmtog3 and checks that the decoder recovers them pixel for pixel. The
// cases cover default output, both alignment flags, and widths other than 1728 via -nofixedwidth.
TEST(CCITTInterop, Pbmtog3StreamsDecode) {
    if (!haveTool("pbmtog3")) GTEST_SKIP() << "pbmtog3 not installed";
    TempDir dir;
    const struct {
        const char* flags;
        Bitmap bm;
    } cases[] = {
        {"", faxPage(dir, 60)},
        {"-align8", shapesBitmap(1728, 20, 2)},
        {"-align16", runBitmap(1728, 20, 3, 3)},
        {"-nofixedwidth", shapesBitmap(800, 30, 4)},
        {"-nofixedwidth", runBitmap(2600, 8, 700, 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pbmtog3 " << c.flags << " width " << c.bm.width);
        writeFile(dir / "in.pbm", toPbm(c.bm));
        ASSERT_TRUE(run(std::string("pbmtog3 ") + c.flags + " " + (dir / "in.pbm") + " > " + (dir / "out.g3")));
        const Bytes g3 = readFile(dir / "out.g3");
        // The FAX3 option word; fill and alignment are zeros before EOLs.
        const uint32_t options = ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero;
        // A 512-byte source window makes the longer streams cross several window refills while
        // decoding.
        const Bitmap got = decodeBitmap(g3, options, c.bm.width, c.bm.height, 512);
        EXPECT_EQ(got.pixels, c.bm.pixels);
    }
}

// Writes streams with the encoder and checks that g3topbm rebuilds the same size and pixels. The
// options vary RTC, fill bits and the white value. The last case has no kWhiteZero, so
// asCodecValues inverts the pixels before encoding.
TEST(CCITTInterop, G3topbmReadsOurStreams) {
    if (!haveTool("g3topbm")) GTEST_SKIP() << "g3topbm not installed";
    TempDir dir;
    const struct {
        uint32_t options;
        Bitmap bm;
    } cases[] = {
        {ccitt::kEOL | ccitt::kWhiteZero, faxPage(dir, 50)},
        {ccitt::kEOL | ccitt::kFillEOL | ccitt::kWhiteZero, shapesBitmap(1728, 30, 6)},
        {ccitt::kEOL | ccitt::kNoRTC | ccitt::kWhiteZero, runBitmap(1000, 25, 4, 7)},
        {ccitt::kEOL, runBitmap(3000, 6, 1100, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "options 0x" << std::hex << c.options);
        writeFile(dir / "ours.g3", encodeBitmap(c.bm, c.options));
        ASSERT_TRUE(run("g3topbm " + (dir / "ours.g3") + " > " + (dir / "back.pbm")));
        const Bitmap back = fromPbm(readFile(dir / "back.pbm"));
        // Size is asserted before the pixels are compared, since a size mismatch would make the
        // pixel comparison meaningless.
        ASSERT_EQ(back.width, c.bm.width);
        ASSERT_EQ(back.height, c.bm.height);
        EXPECT_EQ(back.pixels, c.bm.pixels);
    }
}

TEST(CCITTInterop, LibtiffStripsDecode) {
    if (!haveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    TempDir dir;
    const Bitmap page = faxPage(dir, 120);
    const Bitmap odd = shapesBitmap(1001, 40, 9);
    for (const Bitmap* bm : {&page, &odd}) {
        writeFile(dir / "plain.tif", makeTiff(bm->width, bm->height, 1, 0, pack(*bm)));
        for (const char* scheme : {"g3", "g3:2d", "g3:2d:fill", "g4"}) {
            SCOPED_TRACE(::testing::Message() << scheme << " width " << bm->width);
            // `-r height` asks tiffcp for one strip holding every row, which readTiffStrip
            // requires.
            ASSERT_TRUE(run(std::string("tiffcp -r ") + std::to_string(bm->height) + " -c " + scheme + " " +
                            (dir / "plain.tif") + " " + (dir / "coded.tif")));
            const TiffStrip t = readTiffStrip(readFile(dir / "coded.tif"));
            ASSERT_EQ(t.strips, 1u);
            ASSERT_EQ(t.width, bm->width);
            // The decoder's white value follows the photometric tag that tiffcp wrote: 0 means
            // white is zero.
            uint32_t options = t.photometric == 0 ? ccitt::kWhiteZero : 0;
            if (t.compression == 3) {
                options |= ccitt::kEOL | ccitt::kNoRTC;
                // T4Options bit 0 marks 2-D coding and bit 2 marks fill bits before each EOL.
                if (t.t4 & 1) options |= ccitt::kTwoD;
                if (t.t4 & 4) options |= ccitt::kFillEOL;
            } else {
                ASSERT_EQ(t.compression, 4u);
                options |= ccitt::kGroup4 | ccitt::kNoRTC;
            }
            const Bitmap got = decodeBitmap(t.data, options, bm->width, bm->height, 4096);
            EXPECT_EQ(got.pixels, bm->pixels);
        }
    }
}

// Wraps the encoder's strips in TIFFs and has tiffcp decompress them, so libtiff is the decoder.
// Compression 2 is modified Huffman, whose rows are byte aligned, hence kByteAlign. tiffOptions 1
// selects 2-D coding and 5 adds fill bits.
TEST(CCITTInterop, LibtiffDecodesOurStrips) {
    if (!haveTool("tiffcp")) GTEST_SKIP() << "tiffcp not installed";
    TempDir dir;
    const Bitmap page = faxPage(dir, 90);
    const Bitmap busy = runBitmap(700, 40, 2, 10);
    const struct {
        const char* what;
        uint32_t compression, tiffOptions, options;
    } cases[] = {
        {"modified Huffman", 2, 0, ccitt::kByteAlign | ccitt::kNoRTC},
        {"G3 1-D", 3, 0, ccitt::kEOL | ccitt::kNoRTC},
        {"G3 1-D fill bits", 3, 4, ccitt::kEOL | ccitt::kFillEOL | ccitt::kNoRTC},
        {"G3 1-D with RTC", 3, 0, ccitt::kEOL},
        {"G3 2-D K=2", 3, 1, ccitt::kEOL | ccitt::kTwoD | ccitt::kNoRTC},
        {"G3 2-D K=4 fill bits", 3, 5, ccitt::kEOL | ccitt::kTwoD | ccitt::kK4 | ccitt::kFillEOL | ccitt::kNoRTC},
        {"G4 EOFB", 4, 0, ccitt::kGroup4 | ccitt::kNoRTC},
    };
    for (const Bitmap* bm : {&page, &busy}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << " width " << bm->width);
            // kWhiteZero matches the photometric value 0 that makeTiff always writes.
            const Bytes strip = encodeBitmap(*bm, c.options | ccitt::kWhiteZero);
            writeFile(dir / "ours.tif", makeTiff(bm->width, bm->height, c.compression, c.tiffOptions, strip));
            ASSERT_TRUE(run("tiffcp -c none " + (dir / "ours.tif") + " " + (dir / "plain.tif")));
            const TiffStrip t = readTiffStrip(readFile(dir / "plain.tif"));
            ASSERT_EQ(t.compression, 1u);
            ASSERT_EQ(t.strips, 1u);
            // The uncompressed strip must hold exactly height rows of (width + 7) / 8 bytes;
            // otherwise unpack would read past it.
            ASSERT_EQ(t.data.size(), size_t((bm->width + 7) / 8) * bm->height);
            Bitmap back = unpack(t.data.data(), bm->width, bm->height);
            // If tiffcp writes photometric 1, where black is zero, every pixel is flipped back to
            // 1-is-black before comparing.
            if (t.photometric == 1)
                for (auto& p : back.pixels) p ^= 1;
            EXPECT_EQ(back.pixels, bm->pixels);
        }
    }
}
