// The PCX and DCX readers and writers: the reference corpus and Pillow's
// files, crafted pages for every plane layout and for the faults, bad
// headers, round trips, netpbm, Pillow and ImageMagick as independent
// readers of what the writers produce, and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/endian.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/dcx/dcx.h"
#include "formats/pcx/pcx.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

const std::string kPython = "/usr/bin/python3";

struct PageSpec {
    uint32_t bits = 8, planes = 1, width = 1, height = 1;
    uint32_t bytesPerLine = 0;  // 0: the least the width needs
    uint8_t version = 5, encoding = 1;
    uint16_t xDpi = 0, yDpi = 0;
    std::vector<uint8_t> headerPalette = {};  // red, green, blue bytes
};

Bytes header(const PageSpec& p) {
    Bytes h(128, 0);
    h[0] = 10;
    h[1] = p.version;
    h[2] = p.encoding;
    h[3] = uint8_t(p.bits);
    store16LE(&h[8], uint16_t(p.width - 1));
    store16LE(&h[10], uint16_t(p.height - 1));
    store16LE(&h[12], p.xDpi);
    store16LE(&h[14], p.yDpi);
    std::copy(p.headerPalette.begin(), p.headerPalette.end(), h.begin() + 16);
    h[65] = uint8_t(p.planes);
    store16LE(&h[66], uint16_t(p.bytesPerLine ? p.bytesPerLine : (p.width * p.bits + 7) / 8));
    store16LE(&h[68], 1);
    return h;
}

// Decoded bytes coded with no runs: every byte alone, those that would read
// as a count as a run of one.
Bytes literal(const Bytes& decoded) {
    Bytes out;
    for (uint8_t b : decoded) {
        if (b >= 0xC0) out.push_back(0xC1);
        out.push_back(b);
    }
    return out;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Indices of a picture top row first, packed into the scan lines of a
// layout: each plane holds bit group `plane` of every index, most
// significant pixel first.
Bytes packLines(const PageSpec& p, const std::vector<uint8_t>& indices) {
    const uint32_t bpl = p.bytesPerLine ? p.bytesPerLine : (p.width * p.bits + 7) / 8;
    Bytes out;
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t plane = 0; plane < p.planes; ++plane) {
            Bytes line(bpl, 0);
            for (uint32_t x = 0; x < p.width; ++x) {
                const uint32_t v = (indices[y * p.width + x] >> (plane * p.bits)) & ((1u << p.bits) - 1);
                const uint32_t bit = x * p.bits;
                line[bit / 8] |= uint8_t(v << (8 - p.bits - bit % 8));
            }
            out = cat(out, line);
        }
    return out;
}

// A reader run on its own, for headers the detector would refuse.
template <typename Reader>
std::optional<PCXERROR> readDirect(const Bytes& bytes, ImageDocument& doc) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    try {
        Reader(s).read(doc, quiet);
    } catch (PCXERROR e) {
        return e;
    }
    return std::nullopt;
}

// A DCX file of the given pages at the given offsets (page bytes placed in
// the order given by `order`); offsets end with a 0 unless the table is full.
Bytes dcxFile(const std::vector<Bytes>& pages, const std::vector<size_t>& order) {
    Bytes out(4 + 4 * 1024, 0);
    store32LE(&out[0], 987654321);
    std::vector<uint32_t> at(pages.size());
    for (size_t i : order) {
        at[i] = uint32_t(out.size());
        out = cat(out, pages[i]);
    }
    for (size_t i = 0; i < pages.size(); ++i) store32LE(&out[4 + 4 * i], at[i]);
    return out;
}

Saved save(const Image& image, FormatCode code, const Resolution* resolution = nullptr) {
    ImageDocument doc;
    doc.setImage(image);
    if (resolution) doc.setResolution(resolution->x, resolution->y, resolution->unit);
    return saveToMemory(std::move(doc), code);
}

Rgba rgbaOf(const Image& image) { return toRgba(image, Image()); }

// Red, green and blue of one pixel of a loaded picture.
Bytes rgbAt(const Loaded& l, uint32_t x, uint32_t y) {
    const Rgba picture = l.picture();
    const uint8_t* p = picture.at(x, y);
    return Bytes(p, p + 3);
}

// A binary PPM of maxval 255; empty on anything else.
Rgba readPpm(const std::string& data) {
    std::istringstream in(data);
    std::string magic;
    uint32_t w = 0, h = 0, maxval = 0;
    in >> magic >> w >> h >> maxval;
    in.get();
    const size_t body = size_t(in.tellg());
    if (magic != "P6" || maxval != 255 || data.size() < body + size_t(w) * h * 3) return {};
    Rgba r{w, h, std::vector<uint8_t>(size_t(w) * h * 4, 255)};
    for (size_t i = 0; i < size_t(w) * h; ++i)
        for (size_t c = 0; c < 3; ++c) r.px[i * 4 + c] = uint8_t(data[body + i * 3 + c]);
    return r;
}

class PcxTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(PcxTest, CorpusRowsMatchTheirReferences) {
    size_t checked = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if ((row.code != "PCX " && row.code != "DCX ") || row.expect != "ok" || row.ref == "-") continue;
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
        if (row.code == "DCX ") {
            EXPECT_EQ(l.doc.pageCount, 3u);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 14u);
}

TEST_F(PcxTest, PillowFilesMatchTheirReferences) {
    const struct {
        const char* file;
        const char* ref;
    } cases[] = {{"odd_stride.pcx", "odd_stride-c54eb33c.pam.gz"},
                 {"p_4_planes.pcx", "five_channels-31fb5a22.pam"},
                 {"pil184.pcx", "pil184-2fab2cc3.pam"},
                 {"hopper.dcx", "hopper-9bb61191.pam"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Loaded l = loadFile(kData + "/pcx/" + c.file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba ref = readPam(kData + "/pcx/" + c.ref);
        ASSERT_GT(ref.width, 0u);
        EXPECT_EQ(differences(ref, l.picture()), 0u);
    }
}

// ---------------------------------------------------------------- reading

// Every layout from the same indices: plane 0 holds the lowest bits, the
// header palette gives the colours, 24-bit planes are red, green, blue.
TEST_F(PcxTest, ReadsEveryPlaneLayout) {
    const uint32_t w = 13, h = 3;
    std::vector<uint8_t> palette(48);
    for (size_t i = 0; i < palette.size(); ++i) palette[i] = uint8_t(17 * i + 5);
    const struct {
        uint32_t bits, planes;
    } layouts[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {2, 2}, {4, 1}, {8, 1}};
    for (const auto& layout : layouts) {
        const uint32_t indexBits = layout.bits * layout.planes;
        SCOPED_TRACE(std::to_string(layout.bits) + " bits x " + std::to_string(layout.planes));
        PageSpec p{.bits = layout.bits, .planes = layout.planes, .width = w, .height = h, .headerPalette = palette};
        std::vector<uint8_t> indices(w * h);
        for (size_t i = 0; i < indices.size(); ++i) indices[i] = uint8_t((i * 7 + i / 5) % (1u << indexBits));
        Bytes file = cat(header(p), literal(packLines(p, indices)));
        Bytes trailing(769, 0);
        trailing[0] = 12;
        for (size_t i = 1; i < trailing.size(); ++i) trailing[i] = uint8_t(255 - i);
        if (layout.bits == 8) file = cat(file, trailing);
        const Loaded l = load(file);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        ASSERT_EQ(l.doc.image().bitsPerPixel(), 8u);
        ASSERT_EQ(l.doc.image().width(), w);
        ASSERT_EQ(l.doc.image().height(), h);
        const Rgba picture = l.picture();
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t i = indices[y * w + x];
                const uint8_t* rgb = indexBits == 1 ? nullptr : layout.bits == 8 ? &trailing[1 + 3 * i] : &palette[3 * i];
                const uint8_t* got = picture.at(x, y);
                if (!rgb) {
                    ASSERT_EQ(got[0], i ? 255 : 0) << x << "," << y;
                    continue;
                }
                ASSERT_EQ(got[0], rgb[0]) << x << "," << y;
                ASSERT_EQ(got[1], rgb[1]);
                ASSERT_EQ(got[2], rgb[2]);
            }
    }

    PageSpec p{.bits = 8, .planes = 3, .width = w, .height = h};
    Bytes lines;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t plane = 0; plane < 3; ++plane)
            for (uint32_t x = 0; x < w; ++x) lines.push_back(uint8_t(plane * 80 + x * 11 + y));
    const Loaded l = load(cat(header(p), literal(lines)));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().bitsPerPixel(), 24u);
    const Rgba picture = l.picture();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < 3; ++c) ASSERT_EQ(picture.at(x, y)[c], uint8_t(c * 80 + x * 11 + y));
}

TEST_F(PcxTest, PalettesAndResolution) {
    // 16 colours with an empty header palette show in the EGA colours.
    PageSpec ega{.bits = 4, .planes = 1, .width = 16, .height = 1, .xDpi = 300, .yDpi = 150};
    std::vector<uint8_t> indices(16);
    for (uint8_t i = 0; i < 16; ++i) indices[i] = i;
    Loaded l = load(cat(header(ega), literal(packLines(ega, indices))));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const uint8_t expected[][3] = {{0, 0, 170}, {170, 85, 0}, {85, 85, 255}, {255, 255, 255}};
    const uint32_t at[] = {1, 6, 9, 15};
    for (size_t k = 0; k < 4; ++k)
        EXPECT_EQ(rgbAt(l, at[k], 0), Bytes(expected[k], expected[k] + 3));
    EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::Inch);
    EXPECT_EQ(l.doc.resolution().x, 300);
    EXPECT_EQ(l.doc.resolution().y, 150);

    // 8 bits too short for a trailing palette: the indices are grey levels,
    // never a palette with nothing to look up.
    PageSpec grey{.bits = 8, .width = 4, .height = 2};
    l = load(cat(header(grey), literal({0, 1, 0x80, 0xFF, 0x40, 0xC0, 7, 200})));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    ASSERT_EQ(l.doc.image().bitsPerPixel(), 8u);
    ASSERT_EQ(l.doc.image().palette().count(), 256u);
    EXPECT_EQ(l.picture().at(2, 0)[0], 0x80);
    EXPECT_EQ(l.picture().at(1, 1)[1], 0xC0);
    EXPECT_EQ(l.picture().at(3, 1)[2], 200);
    EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::None);
}

// A run that goes on past the end of a scan line fills the start of the
// next; at the end of the picture the rest of it is dropped.
TEST_F(PcxTest, RunsCarryAcrossLinesAndStopAtThePicture) {
    PageSpec p{.bits = 8, .width = 4, .height = 3};
    // Line 1: 1 2, then a run of 6 x 9 (2 in line 1, 4 in line 2), line 3
    // 5 6, then a run of 60 x 7 where only 2 bytes are left.
    const Bytes data = {1, 2, 0xC6, 9, 5, 6, 0xFC, 7};
    const Loaded l = load(cat(header(p), data));
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    const uint8_t want[3][4] = {{1, 2, 9, 9}, {9, 9, 9, 9}, {5, 6, 7, 7}};
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(l.picture().at(x, y)[0], want[y][x]) << x << "," << y;

    // The same carry between the planes of a 24-bit line.
    PageSpec rgb{.bits = 8, .planes = 3, .width = 2, .height = 2};
    const Loaded c = load(cat(header(rgb), {0xC3, 50, 60, 70, 0xC5, 80, 90, 100}));
    ASSERT_EQ(c.message, 0u) << loadString(c.message);
    EXPECT_EQ(rgbAt(c, 0, 0), (Bytes{50, 50, 70}));
    EXPECT_EQ(rgbAt(c, 1, 0), (Bytes{50, 60, 80}));
    EXPECT_EQ(rgbAt(c, 0, 1), (Bytes{80, 80, 90}));
    EXPECT_EQ(rgbAt(c, 1, 1), (Bytes{80, 80, 100}));
}

// Random coded data (plain bytes, runs of every length including 0, runs
// across lines) read in buffers of several sizes decodes as a byte-at-a-time
// reading of the same stream says.
TEST_F(PcxTest, RandomRunsDecodeAsTheyRead) {
    std::mt19937 rng(20);
    const uint32_t w = 301, h = 40;
    PageSpec p{.bits = 8, .planes = 3, .width = w, .height = h, .bytesPerLine = 302};
    const size_t total = size_t(302) * 3 * h;
    Bytes coded, decoded;
    while (decoded.size() < total) {
        const uint32_t kind = rng() % 8;
        if (kind < 5) {
            const uint8_t b = uint8_t(rng() % 0xC0);
            coded.push_back(b);
            decoded.push_back(b);
        } else {
            const uint8_t count = uint8_t(kind == 5 ? rng() % 64 : rng() % 4), value = uint8_t(rng());
            coded.push_back(uint8_t(0xC0 | count));
            coded.push_back(value);
            decoded.insert(decoded.end(), count, value);
        }
    }
    for (uint32_t buffer : {0u, 17u, 4096u}) {
        SCOPED_TRACE(buffer);
        const Loaded l = load(cat(header(p), coded), 1, buffer);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba picture = l.picture();
        size_t wrong = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t c = 0; c < 3; ++c) wrong += picture.at(x, y)[c] != decoded[(size_t(y) * 3 + c) * 302 + x];
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(PcxTest, BytesPerLineMustHoldTheWidth) {
    // Pillow's file: 88 pixels at 8 bits in 12 bytes a line.
    EXPECT_EQ(loadFile(kData + "/pcx/01r_00.pcx").message, msg::DataIntegrityError);
    const struct {
        uint32_t bits, planes, width, bytesPerLine;
        uint32_t message;
    } cases[] = {
        {8, 1, 10, 9, msg::DataIntegrityError},  {8, 3, 10, 9, msg::DataIntegrityError},
        {1, 1, 17, 2, msg::DataIntegrityError},  {4, 1, 5, 2, msg::DataIntegrityError},
        {2, 2, 9, 2, msg::DataIntegrityError},   {8, 1, 10, 0xFFFF, msg::UnexpectedEndOfFile},
        {1, 1, 17, 3, 0},                        {1, 1, 17, 5, 0},
        {4, 1, 5, 3, 0},                         {8, 1, 9, 9, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + "x" + std::to_string(c.planes) + " width " + std::to_string(c.width) +
                     " bpl " + std::to_string(c.bytesPerLine));
        PageSpec p{.bits = c.bits, .planes = c.planes, .width = c.width, .height = 2, .bytesPerLine = c.bytesPerLine};
        const Bytes lines(size_t(c.bytesPerLine) * c.planes * 2, 0x21);
        const Loaded l = load(cat(header(p), literal(c.bytesPerLine < 0xFFFF ? lines : Bytes(100, 0x21))));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        if (c.message == 0) {
            EXPECT_EQ(l.doc.image().width(), c.width);
        }
    }
    // Zero bytes a line cannot hold any width.
    ImageDocument doc;
    PageSpec zero{.bits = 8, .width = 4, .height = 1, .bytesPerLine = 0};
    Bytes file = cat(header(zero), literal({1, 2, 3, 4}));
    store16LE(&file[66], 0);
    EXPECT_EQ(readDirect<ReadPCX>(file, doc), PCXERROR::DataIntegrity);
}

TEST_F(PcxTest, BadHeadersGiveMessages) {
    const struct {
        const char* what;
        size_t offset;
        uint8_t value;
        std::optional<PCXERROR> error;
    } cases[] = {
        {"xmax < xmin", 4, 20, PCXERROR::DataIntegrity},  // xmin 20 > xmax 7
        {"ymax < ymin", 6, 9, PCXERROR::DataIntegrity},
        {"bits 0", 3, 0, PCXERROR::DataIntegrity},
        {"planes 0", 65, 0, PCXERROR::DataIntegrity},
        {"planes 5", 65, 5, PCXERROR::Invalid},
        {"planes 2 at 8 bits", 65, 2, PCXERROR::Invalid},
        {"bits 3", 3, 3, PCXERROR::Invalid},
        {"bits 16", 3, 16, PCXERROR::Invalid},
        {"version 1", 1, 1, PCXERROR::Invalid},
        {"version 6", 1, 6, PCXERROR::Invalid},
        {"encoding 0", 2, 0, PCXERROR::Invalid},
        {"manufacturer 11", 0, 11, PCXERROR::Invalid},
    };
    PageSpec p{.bits = 8, .width = 8, .height = 2, .bytesPerLine = 64};
    const Bytes good = cat(header(p), Bytes(128, 0x11));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = good;
        file[c.offset] = c.value;
        ImageDocument doc;
        EXPECT_EQ(readDirect<ReadPCX>(file, doc), c.error);
        // Through the pipeline: refused by the detector or by the reader.
        const Loaded l = load(file);
        EXPECT_NE(l.message, 0u);
    }
    ImageDocument doc;
    EXPECT_EQ(readDirect<ReadPCX>(good, doc), std::nullopt);
}

TEST_F(PcxTest, TruncatedFilesKeepTheRowsRead) {
    PageSpec p{.bits = 8, .planes = 3, .width = 20, .height = 10};
    Bytes lines;
    for (uint32_t i = 0; i < 20 * 3 * 10; ++i) lines.push_back(uint8_t(i % 191));
    const Bytes whole = cat(header(p), literal(lines));
    // Cut inside the seventh line.
    const Loaded l = load(Bytes(whole.begin(), whole.begin() + 128 + 60 * 6 + 30));
    EXPECT_EQ(l.message, msg::UnexpectedEndOfFile);
    ASSERT_EQ(l.doc.image().height(), 10u);
    const Loaded full = load(whole);
    ASSERT_EQ(full.message, 0u);
    const Rgba cut = l.picture(), complete = full.picture();
    for (uint32_t y = 0; y < 6; ++y)
        for (uint32_t x = 0; x < 20; ++x) ASSERT_EQ(std::memcmp(cut.at(x, y), complete.at(x, y), 4), 0) << x << "," << y;
}

// Headers that claim more than the file can hold get no picture of that size.
TEST_F(PcxTest, HugeClaimsAllocateNothing) {
    const struct {
        uint32_t bits, planes, width, height;
        uint32_t message;
    } cases[] = {{8, 1, 60000, 30000, msg::UnexpectedEndOfFile},
                 {8, 3, 65535, 65535, msg::ImageTooLarge},
                 {1, 4, 40000, 40000, msg::UnexpectedEndOfFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        PageSpec p{.bits = c.bits, .planes = c.planes, .width = c.width, .height = c.height};
        const auto start = std::chrono::steady_clock::now();
        const Loaded l = load(cat(header(p), Bytes(2000, 0xFF)));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_TRUE(l.doc.image().isEmpty());
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

// ---------------------------------------------------------------- DCX

TEST_F(PcxTest, DcxPagesByTheOffsetTable) {
    // Three 8-bit pages with their own palettes: each page's palette is the
    // last 768 bytes of its own bytes, so a wrong page length shows.
    std::vector<Bytes> pages;
    for (uint32_t n = 0; n < 3; ++n) {
        Palette palette;
        for (uint32_t i = 0; i < 256; ++i) palette.append(uint8_t(i), uint8_t(n * 60), uint8_t(255 - i));
        Image image = Image::indexed(20 + n, 5, palette);
        for (uint32_t y = 0; y < 5; ++y)
            for (uint32_t x = 0; x < 20 + n; ++x) image.mutableTopRow(y)[x] = uint8_t(x * 9 + y + n);
        MemoryOutFile out;
        Progress quiet;
        encodePCXPage(out, image, Resolution{}, quiet);
        pages.push_back(out.data());
    }
    auto check = [&](const Bytes& file, uint32_t page) {
        const Loaded l = load(file, page);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("DCX "));
        EXPECT_EQ(l.doc.pageCount, 3u);
        ASSERT_EQ(l.doc.image().width(), 19 + page);
        const uint8_t index = uint8_t(3 * 9 + 2 + page - 1);
        EXPECT_EQ(rgbAt(l, 3, 2), (Bytes{index, uint8_t((page - 1) * 60), uint8_t(255 - index)}));
    };
    const Bytes inOrder = dcxFile(pages, {0, 1, 2});
    for (uint32_t page = 1; page <= 3; ++page) {
        SCOPED_TRACE(page);
        check(inOrder, page);
    }
    // Pages stored in the reverse order of the table: a next offset that is
    // smaller says nothing of the page's length, which runs to the page
    // stored after it or to the end of the file.
    const Bytes reversed = dcxFile(pages, {2, 1, 0});
    for (uint32_t page = 1; page <= 3; ++page) {
        SCOPED_TRACE("reversed " + std::to_string(page));
        check(reversed, page);
    }
    EXPECT_EQ(load(inOrder, 4).message, msg::DataIntegrityError);

    // An offset past the end of the file.
    Bytes past = inOrder;
    store32LE(&past[8], uint32_t(past.size() + 10));
    EXPECT_EQ(load(past, 2).message, msg::DataIntegrityError);
    EXPECT_EQ(load(past, 1).message, 0u);

    // A full table of 1,024 offsets without the closing 0.
    Bytes full(4 + 4 * 1024);
    store32LE(&full[0], 987654321);
    for (uint32_t i = 0; i < 1024; ++i) store32LE(&full[4 + 4 * i], uint32_t(full.size()));
    full = cat(full, pages[1]);
    const Loaded last = load(full, 1024);
    ASSERT_EQ(last.message, 0u) << loadString(last.message);
    EXPECT_EQ(last.doc.pageCount, 1024u);
    EXPECT_EQ(last.doc.image().width(), 21u);

    // The reader on its own refuses a file without the identifier.
    ImageDocument doc;
    Bytes notDcx = inOrder;
    notDcx[0] ^= 1;
    EXPECT_EQ(readDirect<ReadDCX>(notDcx, doc), PCXERROR::Invalid);
}

// ---------------------------------------------------------------- writing

TEST_F(PcxTest, WriterLayoutsRoundTrip) {
    const Palette sixteen = colours(16, 3), many = colours(200, 4);
    Palette bw = WhiteFirstPalette();
    const struct {
        const char* what;
        Image image;
        bool enable24bit;
        uint8_t version, bits, planes;
        uint32_t bitsPerPixel;  // read back
    } cases[] = {
        {"black and white", indexed(37, 9, bw, 1), false, 0, 1, 1, 8},
        {"16 colours", indexed(37, 9, sixteen, 2), false, 0, 4, 1, 8},
        {"3 colours, odd width", indexed(1, 3, colours(3, 9), 2), false, 0, 4, 1, 8},
        {"200 colours", indexed(37, 9, many, 3), false, 5, 8, 1, 8},
        {"true colour", trueColour(37, 9, 5), true, 5, 8, 3, 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings::clearOverrides();
        settings::resetCachesForTesting();
        ASSERT_TRUE(settings::addOverride(std::string("SaveOptions\\PCX\\Enable24bit=") + (c.enable24bit ? "1" : "0")));
        const Saved s = save(c.image, "PCX ");
        ASSERT_EQ(s.message, 0u) << loadString(s.message);
        ASSERT_GE(s.bytes.size(), 128u);
        EXPECT_EQ(s.bytes[1], c.version);
        EXPECT_EQ(s.bytes[3], c.bits);
        EXPECT_EQ(s.bytes[65], c.planes);
        EXPECT_EQ(load16LE(&s.bytes[66]), (c.image.width() * c.bits + 7) / 8);
        if (c.bits == 8 && c.planes == 1) {
            EXPECT_EQ(s.bytes[s.bytes.size() - 769], 12);
        }
        const Loaded l = load(s.bytes);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.image().bitsPerPixel(), c.bitsPerPixel);
        EXPECT_EQ(differences(rgbaOf(c.image), l.picture()), 0u);
    }
}

TEST_F(PcxTest, TrueColourIsReducedUnlessEnabled) {
    // Few colours survive the reduction exactly; many become at most 256.
    Image fewColours(30, 20, 24, 0);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 30; ++x) {
            uint8_t* p = fewColours.mutableTopRow(y) + 3 * x;
            p[0] = uint8_t(x % 5 * 50), p[1] = uint8_t(y % 4 * 60), p[2] = 7;
        }
    Saved s = save(fewColours, "PCX ");
    ASSERT_EQ(s.message, 0u);
    EXPECT_EQ(s.bytes[65], 1);
    Loaded l = load(s.bytes);
    ASSERT_EQ(l.message, 0u);
    EXPECT_EQ(l.doc.image().bitsPerPixel(), 8u);
    EXPECT_EQ(differences(rgbaOf(fewColours), l.picture()), 0u);

    const Image photo = shadedPhoto(64, 48, 2);
    s = save(photo, "PCX ");
    ASSERT_EQ(s.message, 0u);
    EXPECT_EQ(s.bytes[3], 8);
    EXPECT_EQ(s.bytes[65], 1);

    ASSERT_TRUE(settings::addOverride("SaveOptions\\PCX\\Enable24bit=1"));
    s = save(photo, "PCX ");
    ASSERT_EQ(s.message, 0u);
    EXPECT_EQ(s.bytes[65], 3);
    l = load(s.bytes);
    EXPECT_EQ(differences(rgbaOf(photo), l.picture()), 0u);
}

TEST_F(PcxTest, RunsAndResolutionAsWritten) {
    // 100 equal bytes are 63 + 37; a lone byte of 0xC0 or more is a run of
    // one; runs never cross into the next plane.
    ASSERT_TRUE(settings::addOverride("SaveOptions\\PCX\\Enable24bit=1"));
    Image image(102, 1, 24, 0);
    uint8_t* p = image.mutableTopRow(0);
    for (uint32_t x = 0; x < 102; ++x) {
        p[3 * x + 2] = x < 100 ? 0x42 : 0xC7;  // red
        p[3 * x + 1] = 0x42;                   // green
        p[3 * x] = 5;                          // blue
    }
    p[3 * 101 + 2] = 0x10;
    const Resolution dpm{11811, 3937, ResolutionUnit::Metre};
    const Saved s = save(image, "PCX ", &dpm);
    ASSERT_EQ(s.message, 0u);
    const Bytes body(s.bytes.begin() + 128, s.bytes.end());
    EXPECT_EQ(body, (Bytes{0xFF, 0x42, 0xE5, 0x42, 0xC1, 0xC7, 0x10,  // red
                           0xFF, 0x42, 0xE7, 0x42,                    // green
                           0xFF, 0x05, 0xE7, 0x05}));                 // blue
    EXPECT_EQ(load16LE(&s.bytes[12]), 300);
    EXPECT_EQ(load16LE(&s.bytes[14]), 100);
    const Loaded l = load(s.bytes);
    EXPECT_EQ(l.doc.resolution().x, 300);
    EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::Inch);
}

TEST_F(PcxTest, WritersRefuseWhatTheFieldsCannotHold) {
    EXPECT_EQ(save(Image::indexed(70000, 1, colours(50, 1)), "PCX ").message, msg::ImageTooLarge);
    EXPECT_EQ(save(Image::indexed(1, 70000, colours(50, 1)), "PCX ").message, msg::ImageTooLarge);
    // 1 bit packs 65,536 pixels into 8,192 bytes: that still fits.
    const Saved wide = save(Image::indexed(65536, 1, WhiteFirstPalette()), "PCX ");
    ASSERT_EQ(wide.message, 0u);
    EXPECT_EQ(load(wide.bytes).doc.image().width(), 65536u);
}

TEST_F(PcxTest, DcxWriterFitsAndThresholds) {
    const Saved big = save(shadedPhoto(3456, 2000, 1), "DCX ");
    ASSERT_EQ(big.message, 0u) << loadString(big.message);
    EXPECT_EQ(load32LE(&big.bytes[0]), 987654321u);
    EXPECT_EQ(load32LE(&big.bytes[4]), 4100u);
    EXPECT_EQ(load32LE(&big.bytes[8]), 0u);
    const Loaded l = load(big.bytes);
    ASSERT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_EQ(l.doc.formatCode, FormatCode("DCX "));
    EXPECT_EQ(l.doc.pageCount, 1u);
    EXPECT_EQ(l.doc.image().width(), 1728u);
    EXPECT_EQ(l.doc.image().height(), 1000u);
    EXPECT_EQ(big.bytes[4100 + 3], 1);  // 1 bit
    EXPECT_EQ(big.bytes[4100 + 65], 1);

    // Small pictures keep their size; black where the blue byte is below 128.
    Palette two;
    two.append(Palette::makeColor(250, 250, 100));
    two.append(Palette::makeColor(0, 0, 200));
    Image image = Image::indexed(8, 2, two);
    image.mutableTopRow(0)[3] = 1;
    const Loaded small = load(save(image, "DCX ").bytes);
    ASSERT_EQ(small.message, 0u) << loadString(small.message);
    ASSERT_EQ(small.doc.image().width(), 8u);
    std::string got;
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 8; ++x) got += small.picture().at(x, y)[0] ? 'w' : 'k';
    EXPECT_EQ(got, "kkkwkkkkkkkkkkkk");
}

// ---------------------------------------------------------------- independent readers

TEST_F(PcxTest, IndependentReadersReadWhatTheWritersWrite) {
    const bool netpbm = installed("pcxtoppm"), pillow = run(kPython + " -c 'import PIL'"), magick = installed("convert");
    if (!netpbm && !pillow) GTEST_SKIP() << "neither pcxtoppm nor Pillow installed";
    ScratchDir dir("pcx");
    const std::string at = dir.path() + "/";
    ASSERT_TRUE(settings::addOverride("SaveOptions\\PCX\\Enable24bit=1"));
    const struct {
        const char* name;
        Image image;
        bool pillowReads;  // Pillow knows no packed 4-bit pages
    } cases[] = {{"bw.pcx", indexed(45, 11, WhiteFirstPalette(), 1), true},
                 {"c16.pcx", indexed(45, 11, colours(16, 2), 2), false},
                 {"c256.pcx", indexed(45, 11, colours(256, 3), 3), true},
                 {"rgb.pcx", shadedPhoto(45, 11, 4), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Saved s = save(c.image, "PCX ");
        ASSERT_EQ(s.message, 0u);
        dir.save(c.name, s.bytes);
        const Rgba want = rgbaOf(c.image);
        bool ok = false;
        if (netpbm) {
            const Rgba got = readPpm(output("pcxtoppm " + at + c.name + " 2>/dev/null | ppmtoppm", ok));
            ASSERT_TRUE(ok);
            EXPECT_EQ(differences(want, got), 0u) << "pcxtoppm";
        }
        if (pillow && c.pillowReads) {
            const std::string script = "import sys; from PIL import Image; Image.open(sys.argv[1]).convert('RGB')"
                                       ".save(sys.stdout.buffer, 'PPM')";
            const Rgba got = readPpm(output(kPython + " -c \"" + script + "\" " + at + c.name, ok));
            ASSERT_TRUE(ok);
            EXPECT_EQ(differences(want, got), 0u) << "Pillow";
        }
    }

    Image page = indexed(300, 40, WhiteFirstPalette(), 7);
    const Saved dcx = save(page, "DCX ");
    ASSERT_EQ(dcx.message, 0u);
    dir.save("page.dcx", dcx.bytes);
    bool ok = false;
    if (pillow) {
        const std::string script = "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                   "assert im.n_frames == 1; im.convert('RGB').save(sys.stdout.buffer, 'PPM')";
        const Rgba got = readPpm(output(kPython + " -c \"" + script + "\" " + at + "page.dcx", ok));
        ASSERT_TRUE(ok);
        EXPECT_EQ(differences(rgbaOf(page), got), 0u) << "Pillow";
    }
    if (magick) {
        // ImageMagick takes a set bit of a 1-bit page as black whatever the
        // header palette says (netpbm's 1-bit files come out inverted too),
        // so every pixel must come back as its complement.
        const Rgba got = readPpm(output("convert '" + at + "page.dcx[0]' -depth 8 ppm:- 2>/dev/null", ok));
        ASSERT_TRUE(ok);
        Rgba inverted = rgbaOf(page);
        for (size_t i = 0; i < inverted.px.size(); ++i)
            if (i % 4 != 3) inverted.px[i] = uint8_t(255 - inverted.px[i]);
        EXPECT_EQ(differences(inverted, got), 0u) << "ImageMagick";
    }
}

// ---------------------------------------------------------------- command line

TEST_F(PcxTest, CommandLineConvertsAndPicksPages) {
    ScratchDir dir("pcx-cli");
    const std::string at = dir.path() + "/";
    const std::string t = TABRIX_BINARY;
    const std::string dcx = kData + "/corpus/dcx/im-3pages.dcx";
    ASSERT_EQ(runCommand(t + " --decode " + dcx + " --page 2 -o " + (at + "p2.pam")).status, 0);
    EXPECT_EQ(differences(readPam(kData + "/corpus/ref/pal16-4fe6533f.pam"), readPam(at + "p2.pam")), 0u);
    for (const char* format : {"pcx", "dcx"}) {
        SCOPED_TRACE(format);
        const std::string out = at + "p2." + format;
        const CliRun r = runCommand(t + " --convert " + format + " " + (at + "p2.pam") + " -o " + out);
        ASSERT_EQ(r.status, 0) << r.err;
        const Loaded back = loadFile(out);
        ASSERT_EQ(back.message, 0u) << loadString(back.message);
        EXPECT_EQ(back.doc.formatCode, FormatCode(std::strcmp(format, "dcx") == 0 ? "DCX " : "PCX "));
        if (std::strcmp(format, "pcx") == 0) {
            EXPECT_EQ(differences(readPam(at + "p2.pam"), back.picture()), 0u);
        }
    }
}
