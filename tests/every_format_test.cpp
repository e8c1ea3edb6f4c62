// Every row of the format table, taken from the registry: each format that
// reads loads a fixture of its own through the load pipeline, and each format
// that writes saves a small picture through the save pipeline that reads back
// as it should. A row without an entry here fails, so a new format cannot be
// left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// How a written file reads back.
enum class Back {
    Exact,   // the same pixels at the same size
    Placed,  // the same pixels placed on the format's fixed canvas
    Lossy,   // the same size, pixels near
    Sized,   // resampled to the format's size: only the size is checked
    None,    // the format is written only
};

struct Entry {
    const char* code;
    // The fixture under tests/data and the size it loads at; null for a
    // format that is only written, or one whose fixture is still to come.
    const char* fixture;
    uint32_t width, height;
    // What a written 40 x 24 black-and-white picture reads back as.
    const char* readsAs;
    Back back;
    uint32_t canvasWidth = 0, canvasHeight = 0, left = 0, top = 0;
};

// Fixtures are the other tests' own; see the README beside each. A format
// added to the registry without a row here fails, and so does a row
// without a fixture once the registry says its format reads.
const Entry kEntries[] = {
    {"BMP ", "corpus/bmp/im-bmp2-24.bmp", 64, 64, "BMP ", Back::Exact},
    {"BMPW", "corpus/bmp/im-bmp3-24.bmp", 101, 67, "BMPW", Back::Exact},
    {"CUR ", "bmp/deerstalker.cur", 32, 32, "CUR ", Back::Sized, 40, 40},
    {"DCX ", "corpus/dcx/im-3pages.dcx", 64, 64, "DCX ", Back::Exact},
    {"EPSF", nullptr, 0, 0, nullptr, Back::None},
    {"FITS", "corpus/fits/netpbm-8.fits", 101, 67, "FITS", Back::Exact},
    {"FAX3", "corpus/fax3/pbmtog3-1728.g3", 1728, 128, "FAX3", Back::Sized, 1728, 2074},
    {"GIF ", "corpus/gif/im-pal256.gif", 101, 67, "GIF ", Back::Exact},
    {"ICO ", "every/tabrix-os2.ico", 32, 32, "ICO ", Back::Sized, 40, 40},
    {"ICOW", "corpus/ico/im-icon32.ico", 32, 32, "ICOW", Back::Sized, 40, 40},
    {"IFF ", "corpus/iff/netpbm-pal16-byterun1.iff", 37, 23, "IFF ", Back::Exact},
    {"GEMP", "corpus/gem/netpbm-bilevel.img", 35, 21, "GEMP", Back::Exact},
    {"JFIF", "corpus/jpeg/cjpeg-baseline-420.jpg", 101, 67, "JFIF", Back::Lossy},
    {"LOGO", "lgo/tabrix-flower.lgo", 640, 480, "LOGO", Back::Placed, 640, 480, 300, 228},
    {"PNTG", "corpus/macpaint/netpbm-bilevel.mac", 576, 720, "PNTG", Back::Placed, 576, 720, 0, 0},
    {"MSP ", "corpus/msp/pillow-bilevel.msp", 35, 21, "MSP ", Back::Exact},
    {"PCD ", "pcd/im-tiles.pcd.gz", 768, 512, nullptr, Back::None},
    {"PCX ", "corpus/pcx/im-24.pcx", 101, 67, "PCX ", Back::Exact},
    {"PIC ", "every/tabrix.pic", 33, 17, "PIC ", Back::Exact},
    {"PICB", "corpus/picb/script-grey8.pic", 101, 67, nullptr, Back::None},
    {"PICS", "every/tabrix.pics", 33, 17, "PICS", Back::Exact},
    {"PBM ", "corpus/pnm/p1-plain.pbm", 35, 21, "PBM ", Back::Exact},
    {"PGM ", "corpus/pnm/p2-plain.pgm", 101, 67, "PGM ", Back::Exact},
    {"PPM ", "corpus/pnm/p3-plain.ppm", 33, 17, "PPM ", Back::Exact},
    {"PNM ", nullptr, 0, 0, "PBM ", Back::Exact},
    {"PNG ", "corpus/png/im-g1.png", 35, 21, "PNG ", Back::Exact},
    {"PSD ", "corpus/psd/im-rgb-rle.psd", 101, 67, "PSD ", Back::Exact},
    {"PTR ", "every/tabrix-os2.ptr", 32, 32, "PTR ", Back::Sized, 40, 40},
    {"RAS ", "corpus/ras/im-24.ras", 101, 67, "RAS ", Back::Exact},
    {"RLEC", "rlec/netpbm-flower-m.rle", 128, 96, "RLEC", Back::Placed, 128, 96, 44, 36},
    {"RLEU", "corpus/rle/netpbm-rgb.rle", 101, 67, "RLEU", Back::Exact},
    {"SFF ", "corpus/sff/two-pages.sff", 1728, 64, "SFF ", Back::Exact},
    {"SFW ", "sfw/grey.sfw", 40, 27, nullptr, Back::None},
    {"SGI ", "corpus/sgi/im-rgb-rle.sgi", 101, 67, "SGI ", Back::Exact},
    // A slideshow is recognised but is no picture: the slideshow opens it.
    {"SSHW", "shw/mac-cr.SHW", 0, 0, nullptr, Back::None},
    {"TIFF", "corpus/tiff/tiffcp-none.tif", 101, 67, "TIFF", Back::Exact},
    {"TGA ", "corpus/tga/im-24.tga", 101, 67, "TGA ", Back::Exact},
    {"WBMP", "corpus/wbmp/im.wbmp", 35, 21, "WBMP", Back::Exact},
    {"WPG ", "every/tabrix.wpg", 33, 17, "WPG ", Back::Exact},
    {"XBM ", "corpus/xbm/im.xbm", 35, 21, "XBM ", Back::Exact},
    {"XPM ", "corpus/xpm/im-pal16.xpm", 37, 23, "XPM ", Back::Exact},
    {"XWD ", "corpus/xwd/im-24.xwd", 101, 67, "XWD ", Back::Exact},
};

const Entry* entryFor(FormatCode code) {
    for (const Entry& e : kEntries)
        if (FormatCode::fromString(e.code) == code) return &e;
    return nullptr;
}

std::vector<FormatCode> tableCodes() {
    std::vector<FormatCode> codes;
    for (const FormatInfo& info : builtinFormats().formatTable()) codes.push_back(info.code);
    return codes;
}

std::string testName(const testing::TestParamInfo<FormatCode>& info) {
    std::string name;
    for (char c : info.param.str())
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
    return name;
}

// Black and white blocks and stripes: every format keeps two such colours.
Image bilevelPicture() {
    Image image = Image::indexed(40, 24, BlackFirstPalette());
    for (uint32_t y = 0; y < 24; ++y)
        for (uint32_t x = 0; x < 40; ++x) image.mutableTopRow(y)[x] = (x / 4 + y / 3) % 3 == 0 || y == 0 ? 1 : 0;
    return image;
}

class EveryFormatTest : public SettingsTest, public testing::WithParamInterface<FormatCode> {};

TEST(EveryFormatTable, EveryEntryNamesARowOfTheTable) {
    const std::vector<FormatCode> codes = tableCodes();
    for (const Entry& e : kEntries)
        EXPECT_NE(std::find(codes.begin(), codes.end(), FormatCode::fromString(e.code)), codes.end())
            << "\"" << e.code << "\" is no longer in the format table";
}

TEST_P(EveryFormatTest, LoadsItsFixture) {
    const FormatCode code = GetParam();
    const Entry* e = entryFor(code);
    ASSERT_TRUE(e) << "no entry for \"" << code.str() << "\" in kEntries: give the new format a fixture";
    const FormatInfo* info = builtinFormats().formatInfo(code);
    ASSERT_TRUE(info);
    const bool reads = builtinFormats().canRead(code);
    if (!info->readable) {
        EXPECT_FALSE(e->fixture) << "a written-only format has no fixture to load";
        return;
    }
    if (!e->fixture) {
        ASSERT_FALSE(reads) << "\"" << code.str() << "\" reads now: its entry needs a fixture";
        GTEST_SKIP() << "fixture missing for \"" << code.str() << "\" (its reader is being built)";
    }
    const std::string path = kData + "/" + e->fixture;
    const Bytes bytes = path.ends_with(".gz") ? readGzipFile(path) : readFile(path);
    ASSERT_FALSE(bytes.empty()) << e->fixture;
    if (!reads) {
        // Recognised, not read: the detector still claims the fixture.
        MemoryInStream s(bytes.data(), bytes.size());
        DetectResult r;
        EXPECT_TRUE(detectFormat(builtinFormats(), s, &r)) << e->fixture;
        EXPECT_EQ(r.formatCode, code) << e->fixture;
        if (e->width) GTEST_SKIP() << "\"" << code.str() << "\" is only recognised yet (its reader is being built)";
        return;
    }
    const Loaded l = load(bytes);
    ASSERT_EQ(l.message, 0u) << e->fixture << ": " << loadString(l.message);
    EXPECT_EQ(l.doc.formatCode, code) << e->fixture;
    EXPECT_EQ(l.doc.image().width(), e->width) << e->fixture;
    EXPECT_EQ(l.doc.image().height(), e->height) << e->fixture;
}

TEST_P(EveryFormatTest, SavesAndReadsBack) {
    const FormatCode code = GetParam();
    const Entry* e = entryFor(code);
    ASSERT_TRUE(e) << "no entry for \"" << code.str() << "\" in kEntries";
    const WriterEntry* writer = builtinFormats().writer(code);
    if (!writer || !writer->create) {
        if (e->readsAs && e->back != Back::None) GTEST_SKIP() << "\"" << code.str() << "\" has no writer yet";
        return;
    }
    ASSERT_TRUE(e->readsAs || e->back == Back::None) << "\"" << code.str() << "\" writes now: say how it reads back";

    const Image picture = bilevelPicture();
    const Saved saved = saveToMemory(picture, code);
    ASSERT_EQ(saved.message, 0u) << loadString(saved.message);
    // A writer that picks among several codes ("PNM ") stores the one it wrote.
    EXPECT_EQ(saved.code, e->readsAs ? FormatCode::fromString(e->readsAs) : code);
    const Bytes& bytes = saved.bytes;
    ASSERT_FALSE(bytes.empty());
    if (e->back == Back::None) return;

    const Loaded l = load(bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.doc.formatCode, FormatCode::fromString(e->readsAs));
    const Rgba want = toRgba(picture, Image()), got = l.picture();
    switch (e->back) {
        case Back::Exact:
            EXPECT_EQ(differences(want, got), 0u);
            break;
        case Back::Placed:
            // The canvas's fixed size; smaller pictures sit on it unscaled.
            ASSERT_EQ(got.width, e->canvasWidth);
            ASSERT_EQ(got.height, e->canvasHeight);
            EXPECT_EQ(differences(want, 0, 0, got, e->left, e->top, 40, 24), 0u);
            break;
        case Back::Lossy: {
            ASSERT_EQ(got.width, 40u);
            ASSERT_EQ(got.height, 24u);
            size_t far = 0;
            for (uint32_t y = 0; y < 24; ++y)
                for (uint32_t x = 0; x < 40; ++x) far += std::abs(int(want.at(x, y)[1]) - int(got.at(x, y)[1])) > 96;
            EXPECT_EQ(far, 0u);
            break;
        }
        case Back::Sized:
            EXPECT_EQ(got.width, e->canvasWidth);
            EXPECT_EQ(got.height, e->canvasHeight);
            break;
        case Back::None:
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormatTest, testing::ValuesIn(tableCodes()), testName);

}  // namespace
