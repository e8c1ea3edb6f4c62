// PAM output of decoded pictures: orientation, palette expansion, alpha.
#include <gtest/gtest.h>

#include <string>

#include "app/pam.h"

using namespace tabrix;

namespace {
std::string pam(const Image& image, const Image& alpha) {
    MemoryOutFile out;
    writePam(out, image, alpha);
    const auto& d = out.data();
    return std::string(d.begin(), d.end());
}
}  // namespace

TEST(Pam, TrueColourTopRowFirstAsRGB) {
    Image img(2, 2, 24, 0);
    // Memory row 1 is the top row: blue, green, red order in memory.
    uint8_t* top = img.mutableRow(1);
    top[0] = 1; top[1] = 2; top[2] = 3;   // r=3 g=2 b=1
    uint8_t* bottom = img.mutableRow(0);
    bottom[3] = 9;                          // second pixel, blue 9
    std::string s = pam(img, Image());
    const std::string header = "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    ASSERT_EQ(s.substr(0, header.size()), header);
    std::string px = s.substr(header.size());
    ASSERT_EQ(px.size(), 12u);
    EXPECT_EQ(px.substr(0, 3), std::string("\3\2\1", 3));
    EXPECT_EQ(px.substr(9, 3), std::string("\0\0\x09", 3));
}

TEST(Pam, IndexedExpandsPaletteAndAddsAlpha) {
    Palette pal;
    pal.append(10, 20, 30);
    pal.append(200, 100, 50);
    Image img = Image::indexed(3, 1, pal);
    img.mutableRow(0)[1] = 1;
    img.mutableRow(0)[2] = 7;  // beyond the palette: black
    Image alpha = Image::indexed(3, 1, GreyPalette(), 255);
    alpha.mutableRow(0)[0] = 0;
    std::string s = pam(img, alpha);
    size_t at = s.find("ENDHDR\n");
    ASSERT_NE(s.find("DEPTH 4"), std::string::npos);
    ASSERT_NE(s.find("TUPLTYPE RGB_ALPHA"), std::string::npos);
    std::string px = s.substr(at + 7);
    EXPECT_EQ(px, std::string("\x0a\x14\x1e\x00\xc8\x64\x32\xff\x00\x00\x00\xff", 12));
    // A mask of another size is ignored rather than misread.
    EXPECT_NE(pam(img, Image::indexed(2, 1, GreyPalette(), 255)).find("DEPTH 3"), std::string::npos);
}
