// PNG files written by Tabrix, read by independent programs: pngcheck must
// find every file valid, and ImageMagick must decode the same pixels. Skipped
// when those programs are not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/settings.h"
#include "formats/png/png.h"
#include "platform/settings_file.h"
#include "tests/test_support.h"

using namespace tabrix;

namespace {

using testsupport::installed;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string output(const std::string& command, bool& ok) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ok = pclose(p) == 0;
    return out;
}

// RGBA top row first, from a PAM of 8-bit samples with 1 to 4 channels.
std::vector<uint8_t> pamPixels(const std::string& data, uint32_t& w, uint32_t& h) {
    w = h = 0;
    const size_t end = data.find("ENDHDR\n");
    if (data.compare(0, 3, "P7\n") != 0 || end == std::string::npos) return {};
    std::istringstream header(data.substr(3, end - 3));
    uint32_t depth = 0, maxval = 0;
    std::string key;
    while (header >> key) {
        if (key == "WIDTH") header >> w;
        else if (key == "HEIGHT") header >> h;
        else if (key == "DEPTH") header >> depth;
        else if (key == "MAXVAL") header >> maxval;
        else header >> key;
    }
    if (maxval != 255 || depth < 1 || depth > 4 || data.size() < end + 7 + size_t(w) * h * depth) return {};
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < size_t(w) * h; ++i) {
        const auto* s = reinterpret_cast<const uint8_t*>(&data[end + 7 + i * depth]);
        const bool grey = depth < 3;
        px[i * 4] = s[0];
        px[i * 4 + 1] = grey ? s[0] : s[1];
        px[i * 4 + 2] = grey ? s[0] : s[2];
        px[i * 4 + 3] = (depth == 2 || depth == 4) ? s[depth - 1] : 255;
    }
    return px;
}

std::vector<uint8_t> rgbaOf(const Image& image, const Image& mask) {
    std::vector<uint8_t> px(size_t(image.width()) * image.height() * 4);
    for (uint32_t y = 0; y < image.height(); ++y)
        for (uint32_t x = 0; x < image.width(); ++x) {
            uint8_t* d = &px[(size_t(y) * image.width() + x) * 4];
            const uint8_t* p = image.topRow(y);
            const uint32_t c = image.bitsPerPixel() == 8 ? image.palette()[p[x]]
                                                         : Palette::makeColor(p[3 * x + 2], p[3 * x + 1], p[3 * x]);
            d[0] = Palette::red(c), d[1] = Palette::green(c), d[2] = Palette::blue(c);
            d[3] = mask.hasPixels() ? mask.topRow(y)[x] : 255;
        }
    return px;
}

Palette greys(std::initializer_list<uint8_t> values) {
    Palette p;
    for (uint8_t v : values) p.append(v, v, v);
    return p;
}

Image indexed(uint32_t w, uint32_t h, const Palette& p, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(w, h, p, nullptr, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) img.row(y)[x] = uint8_t(rng() % p.count());
    return img;
}

Palette colours(uint32_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Palette p;
    for (uint32_t i = 0; i < n; ++i) p.append(rng() & 0xFFFFFF);
    return p;
}

Image trueColour(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Image img(w, h, 24, 0);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w * 3; ++x) img.row(y)[x] = uint8_t(rng());
    return img;
}

Image maskOf(uint32_t w, uint32_t h, bool binary, uint32_t seed) {
    std::mt19937 rng(seed);
    Image m(w, h, GreyPalette(), nullptr, 255);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) m.row(y)[x] = binary ? (rng() % 3 == 0 ? 0 : 255) : uint8_t(rng());
    return m;
}

class PngInterop : public ::testing::Test {
protected:
    void SetUp() override {
        // Other suites install stand-in writers for "PNG " and clear them afterwards.
        registerWriter(FormatCode("PNG "), &createWritePNG);
        settings::setFilePath("/nonexistent-tabrix-test/Tabrix.INI");
        settings::resetCachesForTesting();
        char dir[] = "/tmp/tabrix-png-interop-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        settings::clearOverrides();
        settings::resetCachesForTesting();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
};

}  // namespace

// One picture for every colour type and depth the writer chooses, plain and
// interlaced, with tRNS, hIST, tIME and tEXt along.
TEST_F(PngInterop, WrittenFilesPassPngcheckAndDecodeAlikeInImageMagick) {
    if (!installed("pngcheck") || !installed("convert")) GTEST_SKIP() << "needs pngcheck and ImageMagick (convert)";
    struct Case {
        const char* name;
        Image image, mask;
        const char* type;  // IHDR colour type and depth as bytes 8-9
    } cases[] = {
        {"grey1", indexed(35, 21, greys({0, 255}), 1), {}, "\x01\x00"},
        {"grey2", indexed(35, 21, greys({0, 85, 170, 255}), 2), {}, "\x02\x00"},
        {"grey4", indexed(37, 19, greys({0, 17, 34, 51, 68, 85, 102, 119, 136, 153, 170, 187, 204, 221, 238, 255}), 3), {},
         "\x04\x00"},
        {"grey8", indexed(40, 40, GreyPalette(), 4), {}, "\x08\x00"},
        {"grey-trns", indexed(35, 21, greys({0, 255}), 5), maskOf(35, 21, true, 5), "\x02\x00"},
        {"palette1", indexed(35, 21, colours(2, 6), 6), {}, "\x01\x03"},
        {"palette2", indexed(35, 21, colours(3, 7), 7), {}, "\x02\x03"},
        {"palette4", indexed(35, 21, colours(16, 8), 8), {}, "\x04\x03"},
        {"palette8", indexed(64, 64, colours(256, 9), 9), {}, "\x08\x03"},
        {"palette-trns", indexed(35, 21, colours(5, 10), 10), maskOf(35, 21, true, 10), "\x04\x03"},
        {"rgb", trueColour(33, 17, 11), {}, "\x08\x02"},
        {"rgb-trns", trueColour(33, 17, 12), maskOf(33, 17, true, 12), "\x08\x02"},
        {"grey-alpha", indexed(35, 21, greys({0, 85, 255}), 13), maskOf(35, 21, false, 13), "\x08\x04"},
        {"rgba", trueColour(33, 17, 14), maskOf(33, 17, false, 14), "\x08\x06"},
    };
    settings::addOverride("SaveOptions\\PNG\\Histogram=1");
    settings::addOverride("SaveOptions\\PNG\\Time=1");
    for (const char* interlace : {"0", "1"}) {
        settings::addOverride(std::string("SaveOptions\\PNG\\Interlace=") + interlace);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " interlace " + interlace);
            ImageDocument doc;
            doc.setImage(c.image);
            doc.alphaMask = c.mask;
            MemoryOutFile out;
            Progress progress;
            ASSERT_EQ(saveDocument(doc, FormatCode("PNG "), out, progress), 0u);
            const std::vector<uint8_t>& bytes = out.data();
            ASSERT_GT(bytes.size(), 33u);
            EXPECT_EQ(bytes[24], uint8_t(c.type[0]));
            EXPECT_EQ(bytes[25], uint8_t(c.type[1]));
            const std::string png = dir_ + "/" + c.name + ".png", pam = dir_ + "/" + c.name + ".pam";
            std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

            bool ok = false;
            const std::string check = output("pngcheck -v '" + png + "' 2>&1", ok);
            EXPECT_TRUE(ok) << check;
            ok = false;
            output("convert '" + png + "' -depth 8 'pam:" + pam + "' 2>&1", ok);
            ASSERT_TRUE(ok);
            uint32_t w = 0, h = 0;
            const std::vector<uint8_t> theirs = pamPixels(slurp(pam), w, h);
            ASSERT_EQ(w, c.image.width());
            ASSERT_EQ(h, c.image.height());
            const std::vector<uint8_t> ours = rgbaOf(c.image, c.mask);
            size_t differ = 0;
            for (size_t i = 0; i < ours.size(); i += 4) {
                if (ours[i + 3] == 0 && theirs[i + 3] == 0) continue;
                differ += std::memcmp(&ours[i], &theirs[i], 4) != 0;
            }
            EXPECT_EQ(differ, 0u);
        }
    }
}
