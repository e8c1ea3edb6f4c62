// GIF reading and writing: the corpus and the image-rs files against reference
// decodes, hand-made files for the sub-block framing, LZW limits, truncation,
// composition and memory bounds, and writer output read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "formats/registry.h"
#include "core/animation.h"
#include "core/errors.h"
#include "core/fileinfo.h"
#include "core/filereader.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/gif/gif.h"
#include "platform/settings_file.h"
#include "tests/gif_save.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// ---------------------------------------------------------------- loading

struct Loaded {
    ImageDocument doc;
    uint32_t message = 0;

    Rgba picture() const { return toRgba(doc.image(), doc.alphaMask); }
    Rgba frame(size_t k) const {
        return toRgba(doc.animation->frames.at(k).image, doc.animation->frames.at(k).alphaMask);
    }
    std::string item(const std::string& label, size_t nth = 0) const {
        for (const auto& i : *doc.infoItems)
            if (i->label() == label && nth-- == 0) return i->value();
        return "<none>";
    }
};

Loaded load(const Bytes& bytes, uint32_t page = 1, uint32_t bufferSize = 0, ReadProgress* progress = nullptr) {
    Loaded r;
    MemoryInStream s(bytes.data(), bytes.size(), bufferSize);
    r.doc.pageNumber = page;
    ReadProgress quiet;
    r.message = loadDocument(builtinFormats(), s, r.doc, progress ? *progress : quiet);
    return r;
}

// ---------------------------------------------------------------- building files

struct Gif {
    Bytes b;
    Gif& u8(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Gif& u16(uint32_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Gif& add(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    Gif& text(std::string_view t) {
        b.insert(b.end(), t.begin(), t.end());
        return *this;
    }
};

// Colour table entries as 0xRRGGBB, padded with black to a power of two.
Bytes table(const std::vector<uint32_t>& colours, uint8_t& sizeField) {
    sizeField = 0;
    while ((2u << sizeField) < colours.size()) ++sizeField;
    Bytes t;
    for (uint32_t i = 0; i < (2u << sizeField); ++i) {
        const uint32_t c = i < colours.size() ? colours[i] : 0;
        t.insert(t.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    }
    return t;
}

Bytes screen(std::string_view version, uint32_t w, uint32_t h, const std::vector<uint32_t>& global, uint8_t bg = 0) {
    Gif g;
    g.text(version).u16(w).u16(h);
    uint8_t size = 0;
    const Bytes t = global.empty() ? Bytes() : table(global, size);
    g.u8(global.empty() ? 0 : 0x80 | 0x70 | size).u8(bg).u8(0).add(t);
    return g.b;
}

Bytes subBlocks(const Bytes& data, size_t chunk = 255) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += chunk) {
        const size_t n = std::min(chunk, data.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    return out;
}

// LZW without compression, independent of the codec under test: a clear code
// before every run of literals short enough that the code width never grows.
std::vector<uint32_t> literalCodes(uint32_t codeSize, const Bytes& pixels) {
    std::vector<uint32_t> codes;
    const uint32_t clear = 1u << codeSize;
    const size_t run = clear - 2;
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i % run == 0) codes.push_back(clear);
        codes.push_back(pixels[i]);
    }
    return codes;
}

// Codes of codeSize + 1 bits, least significant bit first.
Bytes packCodes(uint32_t codeSize, const std::vector<uint32_t>& codes) {
    Bytes out;
    uint32_t acc = 0, bits = 0;
    for (uint32_t code : codes) {
        acc |= code << bits;
        for (bits += codeSize + 1; bits >= 8; bits -= 8, acc >>= 8) out.push_back(uint8_t(acc));
    }
    if (bits) out.push_back(uint8_t(acc));
    return out;
}

Bytes literalLzw(uint32_t codeSize, const Bytes& pixels) {
    std::vector<uint32_t> codes = literalCodes(codeSize, pixels);
    codes.push_back((1u << codeSize) + 1);
    return packCodes(codeSize, codes);
}

struct ImageDef {
    uint32_t left = 0, top = 0, width = 1, height = 1;
    Bytes pixels;  // in file order (interlaced order when interlaced)
    uint32_t codeSize = 2;
    bool interlaced = false;
    std::vector<uint32_t> local = {};
};

Bytes imageBlock(const ImageDef& s, bool terminate = true) {
    Gif g;
    g.u8(0x2C).u16(s.left).u16(s.top).u16(s.width).u16(s.height);
    uint8_t size = 0;
    const Bytes t = s.local.empty() ? Bytes() : table(s.local, size);
    g.u8((s.local.empty() ? 0 : 0x80 | size) | (s.interlaced ? 0x40 : 0)).add(t);
    g.u8(s.codeSize).add(subBlocks(literalLzw(s.codeSize, s.pixels)));
    if (terminate) g.u8(0);
    return g.b;
}

Bytes graphicControl(uint32_t disposal, bool transparent, uint32_t delay, uint32_t index) {
    return Gif().u8(0x21).u8(0xF9).u8(4).u8((disposal << 2) | (transparent ? 1 : 0)).u16(delay).u8(index).u8(0).b;
}

Bytes netscape(uint32_t loops) {
    return Gif().u8(0x21).u8(0xFF).u8(11).text("NETSCAPE2.0").u8(3).u8(1).u16(loops).u8(0).b;
}

Bytes commentBlock(std::string_view text) {
    return Gif().u8(0x21).u8(0xFE).add(subBlocks(Bytes(text.begin(), text.end()))).u8(0).b;
}

const std::vector<uint32_t> kFour = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};

class GifFixture : public testsupport::SettingsTest {
protected:
    static void animate(bool on) { settings::addOverride(on ? "Loading\\Animate=1" : "Loading\\Animate=0"); }
};

class GifRead : public GifFixture {};
class GifWrite : public GifFixture {};

// ---------------------------------------------------------------- reference files


// "K" of "frame K of N" in the notes, 0 without one.
uint32_t composedFrame(const std::string& notes) {
    const size_t at = notes.find("frame ");
    if (notes.find("composed") == std::string::npos || at == std::string::npos) return 0;
    return uint32_t(std::strtoul(notes.c_str() + at + 6, nullptr, 10));
}

}  // namespace

// Every GIF row of the corpus manifest: whole files, pages ("#N" without
// composing), single images ("@rawN", Loading\Animate off) and composed frames.
TEST_F(GifRead, CorpusRowsMatchTheirReferences) {
    // The file cannot give what these rows name; what it does give instead.
    const std::map<std::string, std::string> replaced = {
        // Frame 1 covers the screen opaquely, so the raw image is the composed frame
        // ImageMagick and Pillow agree on; the "source pixels" went through the
        // file's 128-colour table.
        {"gif/gifsicle-anim-none.gif@raw1", kData + "/corpus/ref/anim-none-f1-c8a81170.pam"},
        {"gif/gifsicle-anim-none.gif@raw3", kData + "/gif/gifsicle-anim-none-image3.giftopnm.pam"},
    };
    // Restore to previous is checked on its own (RestoreToPreviousBringsBackTheSavedRectangle).
    const std::set<std::string> elsewhere = {"gif/gifsicle-anim-previous.gif#2", "gif/gifsicle-anim-previous.gif#3"};

    size_t checked = 0, seenElsewhere = 0;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv")) {
        if (row.code != "GIF " || row.expect != "ok" || row.ref == "-") continue;
        if (elsewhere.count(row.path)) {
            ++seenElsewhere;
            continue;
        }
        SCOPED_TRACE(row.path);
        std::string file = row.path;
        uint32_t page = 1;
        bool raw = false;
        if (size_t at = file.find("@raw"); at != std::string::npos) {
            page = uint32_t(std::stoul(file.substr(at + 4)));
            file.resize(at);
            raw = true;
        } else if (size_t hash = file.find('#'); hash != std::string::npos) {
            page = uint32_t(std::stoul(file.substr(hash + 1)));
            file.resize(hash);
        }
        const uint32_t frame = raw ? 0 : composedFrame(row.notes);
        settings::clearOverrides();
        animate(!raw);
        const Loaded l = load(readFile(kData + "/corpus/" + file), frame ? 1 : page);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("GIF "));
        Rgba got;
        if (frame) {
            ASSERT_TRUE(l.doc.animation);
            ASSERT_GE(l.doc.animation->frames.size(), frame);
            got = l.frame(frame - 1);
        } else {
            EXPECT_EQ(l.doc.animation != nullptr, !raw && l.doc.pageCount > 1);
            got = l.picture();
        }
        auto r = replaced.find(row.path);
        const Rgba ref = readPam(r != replaced.end() ? r->second : kData + "/corpus/" + row.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing: " << row.ref;
        EXPECT_EQ(differences(ref, got), 0u)
            << got.width << "x" << got.height << " vs " << ref.width << "x" << ref.height;
        ++checked;
    }
    EXPECT_EQ(seenElsewhere, elsewhere.size());
    EXPECT_GE(checked, 20u);
}

// Disposal 3 puts back the rectangle saved before the frame was drawn. On the
// first frame that is the untouched, transparent canvas, so each later frame of
// this file shows only its own image. ImageMagick, whose composition is the
// reference, and Pillow both keep frame 1 there instead.
TEST_F(GifRead, RestoreToPreviousBringsBackTheSavedRectangle) {
    const Loaded l = load(readFile(kData + "/corpus/gif/gifsicle-anim-previous.gif"));
    ASSERT_EQ(l.message, 0u);
    ASSERT_EQ(l.doc.animation->frames.size(), 3u);
    struct Case {
        size_t frame;
        const char* ref;
        uint32_t left, top, width, height;
    } cases[] = {
        {1, "/corpus/ref/anim-previous-f2-1aa95263.pam", 5, 4, 37, 23},
        {2, "/corpus/ref/anim-previous-f3-0a86a1bd.pam", 11, 9, 64, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        const Rgba got = l.frame(c.frame), ref = readPam(kData + c.ref);
        ASSERT_EQ(got.width, ref.width);
        size_t wrongColour = 0, wrongAlpha = 0;
        for (uint32_t y = 0; y < got.height; ++y)
            for (uint32_t x = 0; x < got.width; ++x) {
                const bool inside = x >= c.left && x < c.left + c.width && y >= c.top && y < c.top + c.height;
                wrongAlpha += got.at(x, y)[3] != (inside ? 255 : 0);
                if (inside) wrongColour += std::memcmp(got.at(x, y), ref.at(x, y), 3) != 0;
            }
        EXPECT_EQ(wrongAlpha, 0u);
        EXPECT_EQ(wrongColour, 0u);
    }
}

// image-rs draws the first frame on the logical screen; here a single image is
// its descriptor's size and a composed canvas spans the image descriptors, so
// some rows compare a region: ref (rx, ry) against ours (gx, gy), w x h.
TEST_F(GifRead, ImageRsFilesMatchTheirRenderings) {
    const std::string base = kData + "/gif/image-rs/";
    struct Case {
        const char* file;
        const char* ref;
        uint32_t width, height;                                 // what Tabrix gives
        uint32_t rx = 0, ry = 0, gx = 0, gy = 0, w = 0, h = 0;  // w = 0: the whole picture
    } cases[] = {
        {"images/gif/simple/sample_1.gif", "images_gif_simple_sample_1-e4f0991a.pam", 10, 10},
        {"images/gif/simple/alpha_gif_a.gif", "images_gif_simple_alpha_gif_a-f6e97837.pam.gz", 256, 256},
        {"images/gif/anim/interlaced.gif", "images_gif_anim_interlaced-e7771a84.pam", 32, 32},
        {"images/gif/anim/border_touching_layers.gif", "images_gif_anim_border_touching_layers-04c447b5.pam", 100, 100},
        {"images/gif/anim/issue_1455_undersized.gif", "images_gif_anim_issue_1455_undersized-214f6985.pam", 100, 100},
        {"images/gif/anim/large-gif-anim-full-frame-replace.gif",
         "images_gif_anim_large-gif-anim-full-frame-replace-8e0f196e.pam.gz", 1000, 1000},
        // Frames reach x = 31 at most: the canvas is one column narrower than the screen.
        {"images/gif/anim/any-disposal.gif", "images_gif_anim_any-disposal-6ac96b8e.pam", 31, 32, 0, 0, 0, 0, 31, 32},
        {"images/gif/anim/mixed-disposal.gif", "images_gif_anim_any-disposal-6ac96b8e.pam", 31, 32, 0, 0, 0, 0, 31, 32},
        // One 16 x 16 image at (24, 24) of a 32 x 32 screen: its top-left quarter is on screen.
        {"images/gif/anim/oob.gif", "images_gif_anim_oob-32dfc07f.pam", 16, 16, 24, 24, 0, 0, 8, 8},
        {"images/gif/simple/issue_1455_oversized.gif", "images_gif_simple_issue_1455_oversized-01c48c6b.pam", 16, 16, 0,
         0, 0, 0, 10, 10},
        // The reference is the first image alone, which sits at (370, 130).
        {"images/gif/anim/large-gif-anim-combine.gif", "images_gif_anim_large-gif-anim-combine-3fd61231.pam.gz", 1000,
         1000, 0, 0, 370, 130, 630, 870},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Loaded l = load(readFile(base + c.file));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba got = l.picture(), ref = readPam(base + "ref/" + c.ref);
        ASSERT_GT(ref.width, 0u);
        ASSERT_EQ(got.width, c.width);
        ASSERT_EQ(got.height, c.height);
        if (c.w)
            EXPECT_EQ(differences(ref, c.rx, c.ry, got, c.gx, c.gy, c.w, c.h), 0u);
        else
            EXPECT_EQ(differences(ref, got), 0u);
    }
    // The malformed file holds no image: refused, no crash.
    EXPECT_EQ(load(readFile(base + "regression/gif/zero-loop-count.gif")).message, msg::UnrecognizedFormat);
}

// The sub-block source works in whatever pieces the stream's buffer holds.
TEST_F(GifRead, BufferSizeDoesNotChangeTheResult) {
    for (const char* file : {"im-interlaced.gif", "im-pal256.gif", "gifsicle-anim-background.gif",
                             "gifsicle-comment-local.gif", "im-transparent.gif"}) {
        SCOPED_TRACE(file);
        const Bytes bytes = readFile(kData + "/corpus/gif/" + file);
        const Loaded whole = load(bytes);
        ASSERT_EQ(whole.message, 0u);
        for (uint32_t buffer : {1u, 2u, 7u, 255u, 256u}) {
            const Loaded l = load(bytes, 1, buffer);
            ASSERT_EQ(l.message, 0u) << buffer;
            EXPECT_EQ(differences(whole.picture(), l.picture()), 0u) << buffer;
            if (whole.doc.animation) {
                ASSERT_EQ(l.doc.animation->frames.size(), whole.doc.animation->frames.size());
                for (size_t k = 0; k < whole.doc.animation->frames.size(); ++k)
                    EXPECT_EQ(differences(whole.frame(k), l.frame(k)), 0u) << buffer << " frame " << k;
            }
        }
    }
}

TEST_F(GifRead, LzwMinimumCodeSizeMustBeTwoToEleven) {
    struct Case {
        uint32_t codeSize;
        uint32_t message;
    } cases[] = {{0, 12018}, {1, 12018}, {2, 0}, {8, 0}, {11, 0}, {12, 12018}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codeSize);
        // 5000 pixels: at 11 bits the literal stream needs three clear codes.
        const uint32_t w = 100, h = 50;
        Bytes px(size_t(w) * h);
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i % 4);
        ImageDef def{0, 0, w, h, px};
        def.codeSize = std::max(c.codeSize, 2u);
        Bytes block = imageBlock(def);
        block[10] = uint8_t(c.codeSize);  // after the descriptor
        const Bytes file = Gif().add(screen("GIF87a", w, h, kFour)).add(block).u8(0x3B).b;
        const Loaded l = load(file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        if (c.message) {
            EXPECT_FALSE(l.doc.image().hasPixels());
            continue;
        }
        const Rgba got = l.picture();
        size_t wrong = 0;
        for (uint32_t i = 0; i < w * h; ++i) wrong += got.px[i * 4 + 1] != ((kFour[i % 4] >> 8) & 0xFF);
        EXPECT_EQ(wrong, 0u);
    }
}

TEST_F(GifRead, AnImageNeedsAColourTable) {
    ImageDef def{0, 0, 2, 1, {1, 0}};
    Bytes noTable = Gif().add(screen("GIF87a", 2, 1, {})).add(imageBlock(def)).u8(0x3B).b;
    EXPECT_EQ(load(noTable).message, 12017u);
    def.local = {0x102030, 0x405060};
    const Loaded l = load(Gif().add(screen("GIF87a", 2, 1, {})).add(imageBlock(def)).u8(0x3B).b);
    ASSERT_EQ(l.message, 0u);
    EXPECT_EQ(l.picture().at(0, 0)[0], 0x40);
    EXPECT_EQ(l.item("Global Color Map"), "Not available");
    EXPECT_EQ(l.item("Background Color Index"), "Not applicable");
    EXPECT_EQ(l.item("Background Color (R,G,B)"), "Undefined");
    EXPECT_EQ(l.item("Local Color Map"), "2 indices");
}

// A cut-short image keeps the rows decoded before the cut; the rest keep the
// fill value (index 0, here black against red, green and blue pixels).
TEST_F(GifRead, CutShortImagesKeepTheirFirstRows) {
    const uint32_t w = 16, h = 8;
    Bytes px(size_t(w) * h);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(1 + i % 3);
    const Bytes lzw = literalLzw(2, px);
    const Bytes head = Gif().add(screen("GIF89a", w, h, kFour)).u8(0x2C).u16(0).u16(0).u16(w).u16(h).u8(0).u8(2).b;
    const Bytes half(lzw.begin(), lzw.begin() + long(lzw.size() / 2));
    // The end code, or a code the table does not have yet, right after four rows.
    const Bytes fourRows(px.begin(), px.begin() + 4 * w);
    std::vector<uint32_t> badCode = literalCodes(2, fourRows);
    badCode.insert(badCode.end(), {4, 7});  // after a clear code only 0 to 5 exist
    struct Case {
        const char* what;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"zero length byte before the end code", Gif().add(head).add(subBlocks(half)).u8(0).u8(0x3B).b, 12016},
        {"file ends inside the data", Gif().add(head).add(subBlocks(half)).b, 12006},
        {"file ends inside a sub-block", Gif().add(head).u8(200).add(half).b, 12006},
        {"end code after four rows", Gif().add(head).add(subBlocks(literalLzw(2, fourRows))).u8(0).u8(0x3B).b, 0},
        {"corrupt code after four rows", Gif().add(head).add(subBlocks(packCodes(2, badCode))).u8(0).u8(0x3B).b, 12179},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t buffer : {0u, 1u, 5u}) {
            const Loaded l = load(c.file, 1, buffer);
            EXPECT_EQ(l.message, c.message) << loadString(l.message);
            const Rgba got = l.picture();
            ASSERT_EQ(got.width, w);
            ASSERT_EQ(got.height, h);
            size_t wrongFirst = 0, litLast = 0;
            for (uint32_t x = 0; x < w; ++x) {
                const uint32_t want = kFour[px[x]];
                wrongFirst += got.at(x, 0)[0] != (want >> 16) || got.at(x, 0)[1] != uint8_t(want >> 8);
                litLast += std::memcmp(got.at(x, h - 1), "\0\0\0", 3) != 0;
            }
            EXPECT_EQ(wrongFirst, 0u);
            EXPECT_EQ(litLast, 0u);
        }
    }
}

// A second frame cut short: the first frame is whole, the second shows its rows
// so far, and the document still shows page 1.
TEST_F(GifRead, CutShortFrameIsKeptInTheAnimation) {
    const Bytes full(16, 1), second(16, 2);
    ImageDef one{0, 0, 4, 4, full}, two{0, 0, 4, 4, second};
    Bytes cut = imageBlock(two, false);
    cut.erase(cut.end() - 3, cut.end());
    const Bytes file = Gif().add(screen("GIF89a", 4, 4, kFour)).add(imageBlock(one)).add(cut).b;
    const Loaded l = load(file);
    EXPECT_EQ(l.message, 12006u);
    ASSERT_TRUE(l.doc.animation);
    ASSERT_EQ(l.doc.animation->frames.size(), 2u);
    EXPECT_EQ(l.picture().at(3, 3)[0], 0xFF);  // frame 1, red
    const Rgba partial = l.frame(1);
    EXPECT_EQ(partial.at(0, 0)[1], 0xFF);  // green row drawn
    EXPECT_EQ(partial.at(3, 3)[0], 0xFF);  // not reached: still frame 1's red
}

namespace {

// Where each image block of a GIF file starts: its descriptor, the colour
// table or code size after it, and its first sub-block.
struct ImageAt {
    size_t descriptor, afterDescriptor, data;
};

std::vector<ImageAt> imageBlocks(const Bytes& f) {
    std::vector<ImageAt> out;
    size_t at = 13 + ((f[10] & 0x80) ? 3u << ((f[10] & 7) + 1) : 0);
    auto skipBlocks = [&] {
        while (f.at(at)) at += f[at] + 1;
        ++at;
    };
    while (f.at(at) != 0x3B) {
        if (f[at] == 0x21) {
            at += 2;
            skipBlocks();
            continue;
        }
        EXPECT_EQ(f[at], 0x2C);
        ImageAt i{at, at + 10, 0};
        at += 10 + ((f[at + 9] & 0x80) ? 3u << ((f[at + 9] & 7) + 1) : 0);
        i.data = at + 1;
        ++at;
        skipBlocks();
        out.push_back(i);
    }
    return out;
}

}  // namespace

// An animation cut anywhere inside an image (descriptor, colour table, code
// size, data) is a partial load with the frames decoded so far. Cut inside
// the first image's descriptor it is not recognised: detection reads the
// whole first header. Only a file that merely lacks its trailer loads
// without a message.
TEST_F(GifRead, AnimationCutInsideAnImageIsAPartialLoad) {
    animate(true);
    const Bytes full = readFile(kData + "/../../samples/animation.gif");
    const Loaded whole = load(full);
    ASSERT_EQ(whole.message, 0u);
    ASSERT_TRUE(whole.doc.animation);
    ASSERT_EQ(whole.doc.animation->frames.size(), 3u);
    const std::vector<ImageAt> at = imageBlocks(full);
    ASSERT_EQ(at.size(), 3u);

    // The same file with the global table repeated as the second image's own.
    Bytes local(full.begin(), full.begin() + long(at[1].afterDescriptor));
    local.back() |= uint8_t(0x80 | (full[10] & 7));
    const size_t tableBytes = 3u << ((full[10] & 7) + 1);
    local.insert(local.end(), full.begin() + 13, full.begin() + 13 + long(tableBytes));
    local.insert(local.end(), full.begin() + long(at[1].afterDescriptor), full.end());
    ASSERT_EQ(load(local).message, 0u);

    struct Case {
        const char* what;
        const Bytes* file;
        size_t cut;
        uint32_t message;
        size_t frames;    // animation frames kept; 0: a single picture, or none
        size_t complete;  // frames (or the single picture) equal to the whole file's
    } cases[] = {
        {"inside the first image descriptor", &full, at[0].descriptor + 5, msg::UnrecognizedFormat, 0, 0},
        {"inside the 2nd image descriptor", &full, at[1].descriptor + 5, msg::UnexpectedEndOfFile, 0, 1},
        {"2nd image before its code size", &full, at[1].afterDescriptor, msg::UnexpectedEndOfFile, 1, 1},
        {"inside the 2nd image's local colour table", &local, at[1].afterDescriptor + 100, msg::UnexpectedEndOfFile,
         1, 1},
        {"inside the 2nd image's LZW data", &full, at[1].data + 40, msg::UnexpectedEndOfFile, 2, 1},
        {"inside the 3rd image descriptor", &full, at[2].descriptor + 3, msg::UnexpectedEndOfFile, 2, 2},
        {"before the last block terminator", &full, full.size() - 2, msg::UnexpectedEndOfFile, 3, 3},
        {"without the trailer", &full, full.size() - 1, 0, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes cut(c.file->begin(), c.file->begin() + long(c.cut));
        const Loaded l = load(cut);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        EXPECT_EQ(l.doc.animation ? l.doc.animation->frames.size() : 0, c.frames);
        if (c.complete == 0) {
            EXPECT_FALSE(l.doc.image().hasPixels());
            continue;
        }
        // Page 1 is shown, frames or not.
        ASSERT_TRUE(l.doc.image().hasPixels());
        EXPECT_EQ(differences(whole.frame(0), l.picture()), 0u);
        for (size_t k = 0; k < c.complete && k < c.frames; ++k)
            EXPECT_EQ(differences(whole.frame(k), l.frame(k)), 0u) << "frame " << k + 1;
    }
}

TEST_F(GifRead, LoopCountComesFromTheNetscapeExtension) {
    struct Case {
        const char* what;
        Bytes extension;
        uint32_t loops;
    } cases[] = {
        {"none", {}, 0},
        {"0 means for ever", netscape(0), AnimationInfo::kLoopForever},
        {"5", netscape(5), 5},
        {"a two-byte sub-block is ignored",
         Gif().u8(0x21).u8(0xFF).u8(11).text("NETSCAPE2.0").u8(2).u8(1).u8(9).u8(0).b, 0},
        {"another application", Gif().u8(0x21).u8(0xFF).u8(11).text("ANIMEXTS1.0").u8(3).u8(1).u16(4).u8(0).b, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageDef a{0, 0, 1, 1, {1}}, b{0, 0, 1, 1, {2}};
        const Loaded l = load(
            Gif().add(screen("GIF89a", 1, 1, kFour)).add(c.extension).add(imageBlock(a)).add(imageBlock(b)).u8(0x3B).b);
        ASSERT_EQ(l.message, 0u);
        ASSERT_TRUE(l.doc.animation);
        EXPECT_EQ(l.doc.animation->loopCount, c.loops);
    }
}

TEST_F(GifRead, InformationItemsDescribeTheFile) {
    ImageDef def{0, 0, 2, 2, {1, 2, 3, 0}};
    def.interlaced = true;
    const Bytes file = Gif()
                           .add(screen("GIF89a", 2, 2, kFour, 2))
                           .add(commentBlock(std::string(300, 'a') + "bc"))
                           .add(graphicControl(2, false, 7, 0))
                           .add(imageBlock(def))
                           .u8(0x3B)
                           .b;
    const Loaded l = load(file);
    ASSERT_EQ(l.message, 0u);
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& i : *l.doc.infoItems) items.emplace_back(i->label(), i->value());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"GIF Version", "89a"},
        {"Global Color Map", "4 indices"},
        {"Background Color Index", "2"},
        {"Background Color (R,G,B)", "0,255,0"},
        {"Comment", std::string(300, 'a') + "bc"},
        {"Interlaced", "Yes"},
        {"Local Color Map", "Not available"},
        {"Disposal", "Restore to background"},
        {"Delay", "70 ms"},
    };
    EXPECT_EQ(items, want);
    EXPECT_STREQ(l.doc.infoItems->at(4)->className(), "FileComment");
}

// Four passes starting at rows 0, 4, 2, 1 with steps 8, 8, 4, 2, for every
// height that leaves some pass empty.
TEST_F(GifRead, InterlacedRowsLandInPlace) {
    for (uint32_t h = 1; h <= 17; ++h) {
        SCOPED_TRACE(h);
        static constexpr uint32_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
        Bytes order;
        for (uint32_t pass = 0; pass < 4; ++pass)
            for (uint32_t y = kStart[pass]; y < h; y += kStep[pass]) order.push_back(uint8_t(y));
        ImageDef def{0, 0, 1, h, order, 5};
        def.interlaced = true;
        std::vector<uint32_t> grey;
        for (uint32_t i = 0; i < 32; ++i) grey.push_back(i * 0x010101);
        const Loaded l = load(Gif().add(screen("GIF87a", 1, h, grey)).add(imageBlock(def)).u8(0x3B).b);
        ASSERT_EQ(l.message, 0u);
        const Rgba got = l.picture();
        for (uint32_t y = 0; y < h; ++y) EXPECT_EQ(got.at(0, y)[0], y) << "row " << y;
    }
}

TEST_F(GifRead, TransparentIndexBecomesTheAlphaMask) {
    ImageDef def{0, 0, 3, 1, {1, 3, 2}};
    const Bytes withControl =
        Gif().add(screen("GIF89a", 3, 1, kFour)).add(graphicControl(0, true, 0, 3)).add(imageBlock(def)).u8(0x3B).b;
    const Loaded l = load(withControl);
    ASSERT_EQ(l.message, 0u);
    const Rgba got = l.picture();
    EXPECT_EQ(got.at(0, 0)[3], 255);
    EXPECT_EQ(got.at(1, 0)[3], 0);
    EXPECT_EQ(got.at(2, 0)[3], 255);
    // Without the flag, or when the control belongs to an earlier image, nothing is transparent.
    const Bytes flagOff =
        Gif().add(screen("GIF89a", 3, 1, kFour)).add(graphicControl(0, false, 0, 3)).add(imageBlock(def)).u8(0x3B).b;
    EXPECT_FALSE(load(flagOff).doc.alphaMask.hasPixels());
    animate(false);
    const Bytes earlier = Gif()
                              .add(screen("GIF89a", 3, 1, kFour))
                              .add(graphicControl(0, true, 0, 3))
                              .add(imageBlock(def))
                              .add(imageBlock(def))
                              .u8(0x3B)
                              .b;
    const Loaded second = load(earlier, 2);
    ASSERT_EQ(second.message, 0u);
    EXPECT_FALSE(second.doc.alphaMask.hasPixels());
}

// With composing off, each image is a page of its own descriptor's size.
TEST_F(GifRead, PagesWithoutComposing) {
    animate(false);
    ImageDef a{0, 0, 3, 2, Bytes(6, 1)}, b{5, 5, 2, 4, Bytes(8, 2)}, c{0, 0, 1, 1, {3}};
    const Bytes file = Gif()
                           .add(screen("GIF89a", 4, 4, kFour))
                           .add(imageBlock(a))
                           .add(commentBlock("between"))
                           .add(imageBlock(b))
                           .add(imageBlock(c))
                           .u8(0x3B)
                           .b;
    struct Case {
        uint32_t page, width, height;
        uint8_t green;
    } cases[] = {{1, 3, 2, 0}, {2, 2, 4, 0xFF}, {3, 1, 1, 0}};
    for (const Case& k : cases) {
        const Loaded l = load(file, k.page);
        ASSERT_EQ(l.message, 0u);
        EXPECT_EQ(l.doc.pageCount, 3u);
        EXPECT_FALSE(l.doc.animation);
        EXPECT_EQ(l.doc.image().width(), k.width);
        EXPECT_EQ(l.doc.image().height(), k.height);
        EXPECT_EQ(l.picture().at(0, 0)[1], k.green);
        EXPECT_EQ(l.item("Comment"), "between");  // read even after the chosen page
    }
    const Loaded none = load(file, 4);
    EXPECT_EQ(none.message, 0u);
    EXPECT_EQ(none.doc.pageCount, 3u);
    EXPECT_FALSE(none.doc.image().hasPixels());
}

// Three frames on a 4 x 1 canvas, white (index 4) the background:
//   1: red red (transparent) red, disposal 1
//   2: green green at x = 1, disposal d
//   3: blue at x = 3
TEST_F(GifRead, ComposingAppliesDisposalAndTransparency) {
    const std::vector<uint32_t> colours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    constexpr uint32_t R = 0xFF0000FF, G = 0x00FF00FF, B = 0x0000FFFF, W0 = 0xFFFFFF00, Y = 0xFFFF00FF;
    auto pixels = [](const Rgba& p) {
        std::vector<uint32_t> v;
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* c = p.at(x, 0);
            v.push_back(uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3]);
        }
        return v;
    };
    struct Case {
        uint32_t disposal;
        bool localTable;  // frame 3 brings its own table, where index 3 is yellow
        std::vector<uint32_t> third;
    } cases[] = {
        {0, false, {R, G, G, B}},  {1, false, {R, G, G, B}}, {2, false, {R, W0, W0, B}},
        {3, false, {R, R, W0, B}}, {3, true, {R, R, W0, Y}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposal);
        ImageDef one{0, 0, 4, 1, {1, 1, 3, 1}, 3}, two{1, 0, 2, 1, {2, 2}, 3}, three{3, 0, 1, 1, {3}, 3};
        if (c.localTable) three.local = {0, 0, 0, 0xFFFF00};
        const Bytes file = Gif()
                               .add(screen("GIF89a", 2, 1, colours, 4))
                               .add(graphicControl(1, true, 10, 3))
                               .add(imageBlock(one))
                               .add(graphicControl(c.disposal, false, 20, 0))
                               .add(imageBlock(two))
                               .add(imageBlock(three))
                               .u8(0x3B)
                               .b;
        for (uint32_t page : {1u, 3u}) {
            const Loaded l = load(file, page);
            ASSERT_EQ(l.message, 0u);
            ASSERT_TRUE(l.doc.animation);
            const auto& frames = l.doc.animation->frames;
            ASSERT_EQ(frames.size(), 3u);
            EXPECT_EQ(frames[0].image.bitsPerPixel(), c.localTable ? 24u : 8u);
            EXPECT_EQ(pixels(l.frame(0)), (std::vector<uint32_t>{R, R, W0, R}));
            EXPECT_EQ(pixels(l.frame(1)), (std::vector<uint32_t>{R, G, G, R}));
            EXPECT_EQ(pixels(l.frame(2)), c.third);
            EXPECT_EQ(frames[0].delayMs, 100u);
            EXPECT_EQ(frames[1].delayMs, 200u);
            EXPECT_EQ(frames[2].delayMs, 0u);
            // The frames hold their own pixels; the document shows the page's frame.
            EXPECT_FALSE(frames[0].image.sharesPixelsWith(frames[1].image));
            EXPECT_TRUE(l.doc.image().sharesPixelsWith(frames[page - 1].image));
            EXPECT_EQ(pixels(l.picture()), pixels(l.frame(page - 1)));
        }
    }
}

// Descriptors outside the logical screen: a single image keeps its own size;
// a composed canvas grows to cover every descriptor.
TEST_F(GifRead, DescriptorsOutsideTheScreen) {
    ImageDef far{100, 50, 3, 2, {1, 2, 3, 3, 2, 1}};
    const Loaded single = load(Gif().add(screen("GIF89a", 2, 2, kFour)).add(imageBlock(far)).u8(0x3B).b);
    ASSERT_EQ(single.message, 0u);
    EXPECT_EQ(single.doc.image().width(), 3u);
    EXPECT_EQ(single.doc.image().height(), 2u);
    EXPECT_EQ(single.picture().at(2, 1)[0], 0xFF);

    ImageDef origin{0, 0, 1, 1, {1}};
    const Loaded composed =
        load(Gif().add(screen("GIF89a", 2, 2, kFour)).add(imageBlock(origin)).add(imageBlock(far)).u8(0x3B).b);
    ASSERT_EQ(composed.message, 0u);
    const Rgba last = composed.frame(1);
    EXPECT_EQ(last.width, 103u);
    EXPECT_EQ(last.height, 52u);
    EXPECT_EQ(last.at(0, 0)[0], 0xFF);
    EXPECT_EQ(last.at(102, 51)[0], 0xFF);
    EXPECT_EQ(last.at(101, 51)[1], 0xFF);
    EXPECT_EQ(last.at(50, 20)[3], 0);  // never drawn
}

// Sizes come from the file; nothing is allocated before they are checked.
// (Run under AddressSanitizer too, which aborts on a 4 GiB allocation.)
TEST_F(GifRead, MemoryStaysBounded) {
    ImageDef huge{0, 0, 65535, 65535, {1, 2, 3}};
    const Bytes twoHuge =
        Gif().add(screen("GIF89a", 1, 1, kFour)).add(imageBlock(huge)).add(imageBlock(huge)).u8(0x3B).b;
    for (bool compose : {true, false}) {
        settings::clearOverrides();
        animate(compose);
        const Loaded l = load(twoHuge);
        EXPECT_EQ(l.message, msg::ImageTooLarge);
        EXPECT_FALSE(l.doc.image().hasPixels());
        EXPECT_FALSE(l.doc.animation);
    }
    settings::clearOverrides();

    // Within the 2 GiB image limit, but 20 bytes of data cannot fill 1.9 GiB.
    ImageDef tall{0, 0, 65535, 30000, {1, 2, 3}};
    const Loaded implausible = load(Gif().add(screen("GIF89a", 1, 1, kFour)).add(imageBlock(tall)).u8(0x3B).b);
    EXPECT_EQ(implausible.message, msg::UnexpectedEndOfFile);
    EXPECT_FALSE(implausible.doc.image().hasPixels());

    // Many 1 x 1 frames, one of them at (1023, 1023): every frame would be a
    // 1024 x 1024 picture with its mask, 2 MiB each, 1.2 GiB for 600.
    Gif many;
    many.add(screen("GIF89a", 1, 1, kFour));
    ImageDef dot{0, 0, 1, 1, {1}};
    for (int i = 0; i < 599; ++i) many.add(imageBlock(dot));
    many.add(imageBlock(ImageDef{1023, 1023, 1, 1, {2}})).u8(0x3B);
    const Loaded tooMany = load(many.b);
    EXPECT_EQ(tooMany.message, 0u);
    EXPECT_EQ(tooMany.doc.errorMessageId, msg::GifAnimationTooLarge);
    EXPECT_FALSE(tooMany.doc.animation);
    EXPECT_EQ(tooMany.doc.pageCount, 600u);
    EXPECT_EQ(tooMany.doc.image().width(), 1u);
    EXPECT_FALSE(loadString(msg::GifAnimationTooLarge).empty());

    // Thousands of small frames compose.
    Gif small;
    small.add(screen("GIF89a", 1, 1, kFour)).add(netscape(0));
    for (int i = 0; i < 3000; ++i)
        small.add(graphicControl(1, false, 2, 0)).add(imageBlock(ImageDef{0, 0, 1, 1, {uint8_t(1 + i % 3)}}));
    small.u8(0x3B);
    const Loaded thousands = load(small.b);
    ASSERT_EQ(thousands.message, 0u);
    ASSERT_TRUE(thousands.doc.animation);
    ASSERT_EQ(thousands.doc.animation->frames.size(), 3000u);
    EXPECT_EQ(thousands.doc.pageCount, 3000u);
    EXPECT_EQ(thousands.frame(2999).at(0, 0)[2], 0xFF);  // 1 + 2999 % 3 = 3, blue
    EXPECT_EQ(thousands.doc.animation->frames[2999].delayMs, 20u);
}

// The budget counts what composed frames really hold: a measured heap
// within the estimate and not far below it, and one palette for all frames.
TEST_F(GifRead, FrameCostIsWhatTheHeapHolds) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's heap is not glibc's";
    // Each frame transparent (so it keeps a mask) with disposal 2 (the long
    // disposal text): the four items and every buffer a frame can have.
    constexpr uint32_t kFrames = 20000;
    Gif g;
    g.add(screen("GIF89a", 1, 1, kFour));
    const Bytes frame = Gif().add(graphicControl(2, true, 1, 0)).add(imageBlock(ImageDef{0, 0, 1, 1, {0}})).b;
    for (uint32_t i = 0; i < kFrames; ++i) g.add(frame);
    g.u8(0x3B);

    auto heapInUse = [] {
        const struct mallinfo2 m = mallinfo2();
        return uint64_t(m.uordblks + m.hblkhd);
    };
    const uint64_t before = heapInUse();
    const Loaded l = load(g.b);
    const uint64_t used = heapInUse() - before;
    ASSERT_EQ(l.message, 0u);
    ASSERT_TRUE(l.doc.animation);
    const auto& frames = l.doc.animation->frames;
    ASSERT_EQ(frames.size(), kFrames);
    ASSERT_TRUE(frames.back().alphaMask.hasPixels());

    const uint64_t estimate = uint64_t(kFrames) * ReadGIF::frameCost(1, 1, 8);
    EXPECT_LE(used, estimate) << used / kFrames << " bytes a frame";
    EXPECT_GE(used, estimate * 85 / 100) << used / kFrames << " bytes a frame";

    EXPECT_TRUE(frames.front().image.palette().sharesEntriesWith(frames.back().image.palette()));
    EXPECT_TRUE(frames.back().alphaMask.palette().sharesEntriesWith(GreyPalette()));
}

namespace {

uint64_t statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

// Starts a new peak of resident memory (Linux 4.0 and later).
bool resetResidentPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

}  // namespace

// 60 MB of 1 x 1 frames: four million frames must not become gigabytes of
// bookkeeping. Counted honestly they exceed the budget, so the first page is
// shown alone with the warning.
TEST_F(GifRead, FourMillionFramesStayWithinTheBudget) {
    constexpr uint32_t kFrames = 4'000'000;
    const Bytes head = screen("GIF89a", 1, 1, kFour);
    const Bytes frame = imageBlock(ImageDef{0, 0, 1, 1, {1}});
    Bytes file;
    file.reserve(head.size() + size_t(kFrames) * frame.size() + 1);
    file.insert(file.end(), head.begin(), head.end());
    for (uint32_t i = 0; i < kFrames; ++i) file.insert(file.end(), frame.begin(), frame.end());
    file.push_back(0x3B);
    ASSERT_GE(file.size(), size_t(60'000'000));

    const bool measured = !kAddressSanitizer && resetResidentPeak() && statusKiB("VmHWM") != 0;
    const uint64_t base = statusKiB("VmRSS");
    const Loaded l = load(file);
    const uint64_t peak = statusKiB("VmHWM");
    EXPECT_EQ(l.message, 0u);
    EXPECT_EQ(l.doc.errorMessageId, msg::GifAnimationTooLarge);
    EXPECT_FALSE(l.doc.animation);
    EXPECT_EQ(l.doc.pageCount, kFrames);
    EXPECT_EQ(l.doc.image().width(), 1u);
    EXPECT_GT(uint64_t(kFrames) * ReadGIF::frameCost(1, 1, 8), ReadGIF::kAnimationBudget);
    if (measured) {
        // The counters behind both numbers lag a little: the peak may read below the start.
        EXPECT_LT(peak > base ? peak - base : 0, uint64_t(64) << 10) << "KiB above the start";
    }
}

// Images without columns or rows: nothing to draw, nothing to crash on (a
// canvas of no width once handed a null row to memset).
TEST_F(GifRead, EmptyImagesAndCanvases) {
    struct Case {
        const char* what;
        uint32_t width, height;
    } cases[] = {{"no columns", 0, 10}, {"no rows", 10, 0}, {"nothing", 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ImageDef empty{0, 0, c.width, c.height, {}};
        const Bytes one = Gif().add(screen("GIF89a", 2, 10, kFour)).add(imageBlock(empty)).u8(0x3B).b;
        const Bytes two = Gif()
                              .add(screen("GIF89a", 2, 10, kFour))
                              .add(graphicControl(2, true, 1, 0))
                              .add(imageBlock(empty))
                              .add(graphicControl(3, false, 1, 0))
                              .add(imageBlock(empty))
                              .add(imageBlock(empty))
                              .u8(0x3B)
                              .b;
        const Loaded single = load(one);
        EXPECT_EQ(single.message, 0u);
        EXPECT_EQ(single.doc.image().width(), c.width);
        EXPECT_FALSE(single.doc.image().hasPixels());
        const Loaded composed = load(two);
        EXPECT_EQ(composed.message, 0u);
        ASSERT_TRUE(composed.doc.animation);
        EXPECT_EQ(composed.doc.animation->frames.size(), 3u);
        EXPECT_FALSE(composed.doc.image().hasPixels());
    }
}

// A file cut short between blocks, once the asked-for picture is complete,
// loads without a message; the page count is what the scan found.
TEST_F(GifRead, MissingTrailerIsNotAnError) {
    ImageDef a{0, 0, 2, 1, {1, 2}}, b{0, 0, 2, 1, {2, 1}};
    const Bytes noTrailer = Gif().add(screen("GIF89a", 2, 1, kFour)).add(imageBlock(a)).add(imageBlock(b)).b;
    const Loaded composed = load(noTrailer);
    EXPECT_EQ(composed.message, 0u);
    EXPECT_EQ(composed.doc.animation->frames.size(), 2u);
    Bytes cutInExtension = Gif().add(screen("GIF89a", 2, 1, kFour)).add(imageBlock(a)).add(commentBlock("xyz")).b;
    cutInExtension.erase(cutInExtension.end() - 2, cutInExtension.end());
    animate(false);
    const Loaded single = load(cutInExtension);
    EXPECT_EQ(single.message, 0u);
    EXPECT_EQ(single.doc.pageCount, 1u);
    // But a page that was not reached is an error.
    EXPECT_EQ(load(cutInExtension, 2).message, msg::UnexpectedEndOfFile);
}

namespace {

class CountingProgress : public ReadProgress {
public:
    uint32_t steps = 0, lastDone = 0, lastTotal = 0, stopAt = UINT32_MAX;
    bool ready = false;
    void imageReady() override { ready = true; }
    bool step(uint32_t done, uint32_t total) override {
        lastDone = done;
        lastTotal = total;
        return ++steps >= stopAt;
    }
};

}  // namespace

TEST_F(GifRead, ProgressAndCancel) {
    const Bytes single = readFile(kData + "/corpus/gif/im-interlaced.gif");
    CountingProgress all;
    ASSERT_EQ(load(single, 1, 0, &all).message, 0u);
    EXPECT_TRUE(all.ready);
    EXPECT_EQ(all.steps, 67u);
    EXPECT_EQ(all.lastDone, 67u);
    EXPECT_EQ(all.lastTotal, 67u);

    CountingProgress frames;
    ASSERT_EQ(load(readFile(kData + "/corpus/gif/gifsicle-anim-none.gif"), 1, 0, &frames).message, 0u);
    EXPECT_EQ(frames.steps, 67u + 23u + 55u);
    EXPECT_EQ(frames.lastDone, frames.lastTotal);

    // A stop request ends the load without a message; the rows so far stay.
    CountingProgress stop;
    stop.stopAt = 1;
    const Loaded l = load(readFile(kData + "/corpus/gif/im-pal256.gif"), 1, 0, &stop);
    EXPECT_EQ(l.message, 0u);
    EXPECT_EQ(l.doc.errorMessageId, 0u);
    EXPECT_EQ(stop.steps, 1u);
    EXPECT_EQ(l.doc.image().width(), 101u);
}

// ---------------------------------------------------------------- writing

namespace {

Image indexed(uint32_t w, uint32_t h, uint32_t colours, uint32_t seed) {
    Palette p;
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < colours; ++i) p.append(rng() & 0xFFFFFF);
    Image img = Image::indexed(w, h, p);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.mutableRow(y)[x] = uint8_t(rng() % colours);
    return img;
}

ImageDocument document(const Image& image) {
    ImageDocument d;
    d.setImage(image);
    return d;
}

// Where the image descriptor starts, after the header, the table and any extensions.
size_t descriptorAt(const Bytes& f) {
    size_t at = 13 + ((f[10] & 0x80) ? 3u << ((f[10] & 7) + 1) : 0);
    while (at < f.size() && f[at] == 0x21) {
        at += 2;
        while (f[at]) at += f[at] + 1;
        ++at;
    }
    return at;
}

}  // namespace

TEST_F(GifWrite, TwoColoursMakeAOneBitTable) {
    const Image img = indexed(35, 21, 2, 1);
    const GifWritten w = saveGif(document(img));
    ASSERT_EQ(w.message, 0u);
    const Bytes& f = w.bytes;
    EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF87a");
    EXPECT_EQ(f[6] | f[7] << 8, 35);
    EXPECT_EQ(f[10], 0xF0);  // global table, colour resolution 7, 2 entries
    const size_t d = descriptorAt(f);
    EXPECT_EQ(d, 13u + 6u);
    EXPECT_EQ(f[d], 0x2C);
    EXPECT_EQ(f[d + 9], 0x00);
    EXPECT_EQ(f[d + 10], 2);  // LZW minimum code size
    EXPECT_EQ(f.back(), 0x3B);
    EXPECT_EQ(f[f.size() - 2], 0x00);
    const Loaded back = load(f);
    ASSERT_EQ(back.message, 0u);
    EXPECT_EQ(differences(toRgba(img, Image()), back.picture()), 0u);
}

TEST_F(GifWrite, MaskMakesGif89aWithGraphicControlBeforeTheImage) {
    struct Case {
        uint32_t colours;
        uint32_t transparentIndex, tableBits;
    } cases[] = {{5, 5, 3}, {8, 8, 4}, {256, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.colours);
        Image img = indexed(20, 9, c.colours, c.colours);
        // With a full palette index 0 doubles as the transparent one, so opaque
        // pixels of index 0 would turn transparent.
        if (c.transparentIndex == 0)
            for (uint32_t y = 0; y < 9; ++y)
                for (uint32_t x = 0; x < 20; ++x) img.mutableRow(y)[x] = std::max<uint8_t>(img.row(y)[x], 1);
        ImageDocument doc = document(img);
        doc.alphaMask = Image::indexed(20, 9, GreyPalette(), 255);
        for (uint32_t y = 0; y < 9; ++y) doc.alphaMask.mutableTopRow(y)[y] = 0;  // a diagonal
        const GifWritten w = saveGif(doc);
        ASSERT_EQ(w.message, 0u);
        const Bytes& f = w.bytes;
        EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "GIF89a");
        EXPECT_EQ(f[10], 0xF8 | (c.tableBits - 1));  // with the sort flag
        const size_t d = descriptorAt(f);
        ASSERT_EQ(f[d], 0x2C);
        const Bytes control(f.begin() + long(d) - 8, f.begin() + long(d));
        EXPECT_EQ(control, (Bytes{0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, uint8_t(c.transparentIndex), 0x00}));
        const Loaded back = load(f);
        ASSERT_EQ(back.message, 0u);
        EXPECT_EQ(differences(toRgba(img, doc.alphaMask), back.picture()), 0u);
        ASSERT_TRUE(back.doc.alphaMask.hasPixels());
        EXPECT_EQ(back.picture().at(3, 3)[3], 0);
    }
}

TEST_F(GifWrite, ImagesReadBackUnchanged) {
    struct Case {
        uint32_t width, height, colours;
        bool interlace, gif89a;
    } cases[] = {
        {1, 1, 2, false, false}, {33, 17, 16, false, true},     {101, 67, 256, false, false},
        {7, 13, 3, true, false}, {300, 200, 256, true, true},   {64, 1, 129, false, false},
        {1, 37, 4, true, false}, {500, 300, 200, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.colours);
        GifSaveOptions options;
        options.interlace = c.interlace;
        options.gif89a = c.gif89a;
        const Image img = indexed(c.width, c.height, c.colours, c.width);
        const GifWritten w = saveGif(document(img), options);
        ASSERT_EQ(w.message, 0u);
        EXPECT_EQ(w.bytes[4], c.gif89a ? '9' : '7');
        const size_t d = descriptorAt(w.bytes);
        EXPECT_EQ(d, 13u + 3u * (2u << (w.bytes[10] & 7)));  // no extension without mask or comment
        EXPECT_EQ((w.bytes[d + 9] & 0x40) != 0, c.interlace);
        const Loaded back = load(w.bytes);
        ASSERT_EQ(back.message, 0u);
        EXPECT_EQ(back.item("Interlaced"), c.interlace ? "Yes" : "No");
        EXPECT_EQ(differences(toRgba(img, Image()), back.picture()), 0u);
    }
}

TEST_F(GifWrite, CommentsRoundTrip) {
    struct Case {
        std::string text;
        std::vector<uint8_t> blockSizes;
    } cases[] = {{"x", {1}}, {std::string(255, 'c'), {255}}, {std::string(600, 'd'), {255, 255, 90}}, {"", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        ImageDocument doc = document(indexed(4, 4, 4, 9));
        doc.infoItems->push_back(std::make_shared<GeneralFileFormatInfo>("Other", "not a comment"));
        doc.infoItems->push_back(std::make_shared<FileComment>(c.text));
        const GifWritten w = saveGif(doc);
        ASSERT_EQ(w.message, 0u);
        EXPECT_EQ(w.bytes[4], '7');  // comments do not need 89a
        size_t at = 13 + 12;
        if (c.blockSizes.empty()) {
            EXPECT_EQ(w.bytes[at], 0x2C);
            continue;
        }
        ASSERT_EQ(w.bytes[at], 0x21);
        EXPECT_EQ(w.bytes[at + 1], 0xFE);
        std::vector<uint8_t> sizes;
        for (at += 2; w.bytes[at]; at += w.bytes[at] + 1) sizes.push_back(w.bytes[at]);
        EXPECT_EQ(sizes, c.blockSizes);
        const Loaded back = load(w.bytes);
        ASSERT_EQ(back.message, 0u);
        EXPECT_EQ(back.item("Comment"), c.text);
    }
}

// A true-colour picture of at most 256 colours is written without loss; one
// more colour and it is reduced (median cut with Floyd-Steinberg by default),
// close to the original.
TEST_F(GifWrite, TrueColourPictures) {
    Image few(30, 20, 24, 0);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 30; ++x) {
            const uint32_t i = (y * 30 + x) % 256;  // every one of 256 colours, told apart by red
            const uint32_t c = i << 16 | (255 - i) << 8 | ((i * 7) & 0xFF);
            uint8_t* p = few.mutableRow(y) + 3 * x;
            p[0] = Palette::blue(c), p[1] = Palette::green(c), p[2] = Palette::red(c);
        }
    const GifWritten ok = saveGif(document(few));
    ASSERT_EQ(ok.message, 0u);
    const Loaded back = load(ok.bytes);
    EXPECT_EQ(differences(toRgba(few, Image()), back.picture()), 0u);
    EXPECT_EQ(back.doc.image().palette().count(), 256u);

    Image many = few;
    many.mutableRow(0)[0] ^= 1;  // blue changed, red kept: a 257th colour
    const GifWritten reduced = saveGif(document(many));
    ASSERT_EQ(reduced.message, 0u);
    const Loaded again = load(reduced.bytes);
    ASSERT_EQ(again.message, 0u);
    const Rgba want = toRgba(many, Image()), got = again.picture();
    ASSERT_EQ(got.width, 30u);
    ASSERT_EQ(got.height, 20u);
    EXPECT_LE(again.doc.image().palette().count(), 256u);
    double error = 0;
    for (size_t i = 0; i < want.px.size(); ++i) error += std::abs(int(want.px[i]) - int(got.px[i]));
    EXPECT_LT(error / double(want.px.size()), 4.0) << "mean error per sample";
    EXPECT_GT(differences(want, got), 0u) << "257 colours cannot all survive";

    // With transparency the reduction leaves an index free for it: every
    // pixel keeps its opacity.
    ImageDocument masked = document(many);
    masked.alphaMask = maskOf(30, 20, true, 3);
    const GifWritten withMask = saveGif(masked);
    ASSERT_EQ(withMask.message, 0u);
    const Loaded maskBack = load(withMask.bytes);
    ASSERT_TRUE(maskBack.doc.alphaMask.hasPixels());
    EXPECT_LE(maskBack.doc.image().palette().count(), 256u);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 30; ++x)
            ASSERT_EQ(maskBack.doc.alphaMask.topRow(y)[x] != 0, masked.alphaMask.topRow(y)[x] != 0) << x << "," << y;
}

TEST_F(GifWrite, CancelStopsTheWriter) {
    class Stop : public Progress {
    public:
        bool step(uint32_t, uint32_t) override { return true; }
    } stop;
    MemoryOutFile out;
    WriteGIF writer(out, GifSaveOptions{});
    ImageDocument doc = document(indexed(8, 8, 4, 2));
    try {
        writer.write(doc, stop);
        FAIL() << "no exception";
    } catch (OUTFILEERROR e) {
        EXPECT_EQ(e, OUTFILEERROR::Cancelled);
    }
}

// ---------------------------------------------------------------- the command

namespace {

int runTabrix(const std::string& args, std::string& err) {
    char errPath[] = "/tmp/tabrix-gif-err-XXXXXX";
    close(mkstemp(errPath));
    const std::string cmd =
        "TABRIX_INI=/nonexistent-tabrix-test/Tabrix.INI " + std::string(TABRIX_BINARY) + " " + args + " 2>" + errPath;
    const int st = std::system(cmd.c_str());
    err = std::string(std::istreambuf_iterator<char>(std::ifstream(errPath).rdbuf()), {});
    std::filesystem::remove(errPath);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST_F(GifWrite, ConvertCommand) {
    char dir[] = "/tmp/tabrix-gif-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::string err;
    const std::string source = kData + "/corpus/gif/netpbm-comment.gif";
    EXPECT_EQ(runTabrix("--convert gif " + source + " -o " + d + "/out.gif", err), 0) << err;
    const Loaded original = load(readFile(source)), copy = load(readFile(d + "/out.gif"));
    ASSERT_EQ(copy.message, 0u);
    EXPECT_EQ(differences(original.picture(), copy.picture()), 0u);
    EXPECT_EQ(copy.item("Comment"), "Tabrix corpus comment");

    // Two frames with their own colour tables compose to 24 bits: the second
    // frame's picture has 511 colours, but only the 256 of its own rectangle
    // changed, so the animation is written whole whichever page is shown.
    std::vector<uint32_t> low, high;
    for (uint32_t i = 0; i < 256; ++i) low.push_back(i), high.push_back(i << 16 | 0xFF);
    Bytes all(512);
    for (uint32_t i = 0; i < 512; ++i) all[i] = uint8_t(i);
    ImageDef a{0, 0, 32, 16, all, 8, false, low}, b{0, 8, 32, 8, Bytes(all.begin(), all.begin() + 256), 8, false, high};
    const Bytes file = Gif().add(screen("GIF89a", 32, 16, {})).add(imageBlock(a)).add(imageBlock(b)).u8(0x3B).b;
    std::ofstream(d + "/many.gif", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), long(file.size()));
    EXPECT_EQ(runTabrix("--convert gif --page 2 " + d + "/many.gif -o " + d + "/two.gif", err), 0) << err;
    const Loaded two = load(file), twoBack = load(readFile(d + "/two.gif"));
    ASSERT_EQ(twoBack.message, 0u);
    ASSERT_TRUE(twoBack.doc.animation);
    ASSERT_EQ(twoBack.doc.animation->frames.size(), 2u);
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(differences(two.frame(k), twoBack.frame(k)), 0u) << k;

    // Restoring the first frame's rows under the second, while a third adds
    // one colour elsewhere, changes 257 colours at once: no table holds them,
    // so that frame is reduced and the others stay exact.
    ImageDef c{0, 0, 1, 1, Bytes{0}, 2, false, {0xFEFEFE, 0}};
    const Bytes three = Gif()
                            .add(screen("GIF89a", 32, 16, {}))
                            .add(imageBlock(a))
                            .add(graphicControl(3, false, 0, 0))
                            .add(imageBlock(b))
                            .add(imageBlock(c))
                            .u8(0x3B)
                            .b;
    std::ofstream(d + "/three.gif", std::ios::binary)
        .write(reinterpret_cast<const char*>(three.data()), long(three.size()));
    EXPECT_EQ(runTabrix("--convert gif " + d + "/three.gif -o " + d + "/reduced.gif", err), 0) << err;
    const Loaded threeIn = load(three), threeBack = load(readFile(d + "/reduced.gif"));
    ASSERT_EQ(threeBack.message, 0u);
    ASSERT_TRUE(threeBack.doc.animation);
    ASSERT_EQ(threeBack.doc.animation->frames.size(), 3u);
    for (size_t k = 0; k < 2; ++k) EXPECT_EQ(differences(threeIn.frame(k), threeBack.frame(k)), 0u) << k;
    EXPECT_GT(differences(threeIn.frame(2), threeBack.frame(2)), 0u) << "the third frame is reduced";
    std::filesystem::remove_all(d);
}

// The command reports an animation cut inside its third image's descriptor as
// a partial load and still writes the frames it got; cut in the first image's
// descriptor, it is an error with nothing to write.
TEST_F(GifWrite, DecodeCommandReportsACutAnimation) {
    const Bytes full = readFile(kData + "/../../samples/animation.gif");
    const std::vector<ImageAt> at = imageBlocks(full);
    ASSERT_EQ(at.size(), 3u);
    testsupport::ScratchDir dir("gif-cut");
    const struct {
        size_t cut;
        int status;
        uint32_t message;
    } cases[] = {{at[2].descriptor + 3, 2, msg::UnexpectedEndOfFile}, {at[0].descriptor + 5, 1, msg::UnrecognizedFormat}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cut);
        dir.save("cut.gif", Bytes(full.begin(), full.begin() + long(c.cut)));
        std::filesystem::remove(dir.path() + "/out.pam");
        std::string err;
        EXPECT_EQ(runTabrix("--decode " + dir.path() + "/cut.gif --frame 2 -o " + dir.path() + "/out.pam", err),
                  c.status);
        EXPECT_NE(err.find(loadString(c.message)), std::string::npos) << err;
        EXPECT_EQ(std::filesystem::exists(dir.path() + "/out.pam"), c.status == 2);
    }
}
