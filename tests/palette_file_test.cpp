// Palette files: both forms written and read back identically, what other
// writers produce taken, and every defect refused with PALERROR without
// reading more than the palette's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/image.h"
#include "core/streams.h"
#include "core/strings.h"
#include "processing/palette_file.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

// A bufferSize of 0 reads with the stream's default buffer. A small size such as 7 makes lines
// straddle refills.
Palette readText(const std::string& text, uint32_t bufferSize = 0) {
    MemoryInStream in(reinterpret_cast<const uint8_t*>(text.data()), text.size(), bufferSize);
    return readPalette(in);
}

// Writes into memory and returns the written bytes unchanged, line ends included.
std::string writeText(const Palette& p, PaletteFileForm form) {
    MemoryOutFile out;
    writePalette(p, out, form);
    const std::vector<uint8_t>& b = out.data();
    return std::string(b.begin(), b.end());
}

// Entries are packed as 0xRRGGBB, as the expectations below show: 1 2 3 becomes 0x010203.
std::vector<uint32_t> entriesOf(const Palette& p) { return std::vector<uint32_t>(p.entries(), p.entries() + p.count()); }

}  // namespace

TEST(PaletteFile, WrittenTextIsExact) {
    Palette p;
    p.append(255, 0, 16);
    p.append(7, 128, 200);
    // In the JASC form each value is right-aligned in three places, so 7 becomes two spaces and 7.
    // The Tabrix form writes Colors = n and values separated by single spaces. Both forms end
    // lines with CR LF.
    EXPECT_EQ(writeText(p, PaletteFileForm::Jasc), "JASC-PAL\r\n0100\r\n2\r\n255   0  16\r\n  7 128 200\r\n");
    EXPECT_EQ(writeText(p, PaletteFileForm::Tabrix), "Tabrix Palette\r\nColors = 2\r\n255 0 16\r\n7 128 200\r\n");
    // An empty palette cannot be written.
    EXPECT_THROW(writeText(Palette(), PaletteFileForm::Jasc), std::invalid_argument);
}

// Written and read back, through memory and through files, in small and
// default buffers: the same entries in the same order.
TEST(PaletteFile, RoundTrip) {
    ScratchDir dir("palette");
    for (uint32_t n : {1u, 2u, 16u, 255u, 256u})
        for (PaletteFileForm form : {PaletteFileForm::Jasc, PaletteFileForm::Tabrix}) {
            SCOPED_TRACE(std::to_string(n) + (form == PaletteFileForm::Jasc ? " JASC" : " Tabrix"));
            const Palette p = colours(n, n);
            const std::string text = writeText(p, form);
            EXPECT_EQ(entriesOf(readText(text)), entriesOf(p));
            // A buffer of 7 bytes is shorter than most lines, so each line is read across several
            // refills.
            EXPECT_EQ(entriesOf(readText(text, 7)), entriesOf(p));
            const std::string path = dir.path() + "/p.pal";
            writePaletteFile(p, path, form);
            // Writing to a file gives exactly the bytes written to memory.
            EXPECT_EQ(slurp(path), text);
            EXPECT_EQ(entriesOf(readPaletteFile(path)), entriesOf(p));
        }
}

// Files from other writers: "\n" line ends, spaces and tabs, no line end at
// the end, more colours than 256 (the first 256 taken), lines after the last
// colour.
TEST(PaletteFile, ForgivingWhereTheFormAllows) {
    EXPECT_EQ(entriesOf(readText("JASC-PAL\n0100\n2\n1 2 3\n4 5 6")), (std::vector<uint32_t>{0x010203, 0x040506}));
    // Text after JASC-PAL and any second line are accepted, and the count and values may carry
    // spaces and tabs: 10 20 30 becomes 0x0A141E.
    EXPECT_EQ(entriesOf(readText("JASC-PAL extra\r\nanything\r\n 1 \r\n\t10\t20  30 \r\n")), std::vector<uint32_t>{0x0A141E});
    // Colors=1 needs no spaces, and the blank line and anything after the last colour are not
    // read.
    EXPECT_EQ(entriesOf(readText("Tabrix Palette\r\nColors=1\r\n0 0 255\r\n\r\nnot read\r\n")), std::vector<uint32_t>{0xFF});
    std::string many = "JASC-PAL\r\n0100\r\n300\r\n";
    for (uint32_t i = 0; i < 300; ++i) many += std::to_string(i % 256) + " 0 0\r\n";
    const Palette p = readText(many);
    ASSERT_EQ(p.count(), 256u);
    EXPECT_EQ(p[255], 0xFF0000u);
    // A count above 256 needs only the 256 colours that are taken.
    std::string cut = "JASC-PAL\r\n0100\r\n1000\r\n";
    for (uint32_t i = 0; i < 256; ++i) cut += "1 2 3\r\n";
    // Reading stops after 256 colours, so the 744 lines the count promises but the text lacks are
    // never needed.
    EXPECT_EQ(readText(cut).count(), 256u);
}

// The fault mended: every defect is refused, none gives a palette.
TEST(PaletteFile, DefectsAreRefused) {
    // 300 digits on one line, for the case of a line too long.
    const std::string longLine(300, '1');
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another first line", "GIMP Palette\r\nName: x\r\n"},
        {"a header alone", "JASC-PAL\r\n"},
        {"no count", "JASC-PAL\r\n0100\r\n"},
        {"a count of 0", "JASC-PAL\r\n0100\r\n0\r\n"},
        {"a negative count", "JASC-PAL\r\n0100\r\n-2\r\n1 2 3\r\n4 5 6\r\n"},
        {"a text count", "JASC-PAL\r\n0100\r\ntwo\r\n1 2 3\r\n4 5 6\r\n"},
        {"a count past 32 bits", "JASC-PAL\r\n0100\r\n99999999999\r\n1 2 3\r\n"},
        {"a count larger than the lines", "JASC-PAL\r\n0100\r\n3\r\n1 2 3\r\n4 5 6\r\n"},
        {"an empty line for a colour", "JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n\r\n"},
        {"a value over 255", "JASC-PAL\r\n0100\r\n1\r\n1 256 3\r\n"},
        {"a value far over 255", "JASC-PAL\r\n0100\r\n1\r\n1 2 4294967299\r\n"},
        {"a negative value", "JASC-PAL\r\n0100\r\n1\r\n1 -2 3\r\n"},
        {"a text value", "JASC-PAL\r\n0100\r\n1\r\nred 0 0\r\n"},
        {"two values", "JASC-PAL\r\n0100\r\n1\r\n1 2\r\n"},
        {"four values", "JASC-PAL\r\n0100\r\n1\r\n1 2 3 4\r\n"},
        {"values run together", "JASC-PAL\r\n0100\r\n1\r\n1,2,3\r\n"},
        {"a fraction", "JASC-PAL\r\n0100\r\n1\r\n1.5 2 3\r\n"},
        {"a line too long", "JASC-PAL\r\n0100\r\n1\r\n" + longLine + "\r\n"},
        {"Tabrix form without Colors", "Tabrix Palette\r\n1\r\n1 2 3\r\n"},
        {"Tabrix form with a colon", "Tabrix Palette\r\nColors: 1\r\n1 2 3\r\n"},
        {"Tabrix form with 0 colours", "Tabrix Palette\r\nColors = 0\r\n"},
        {"Tabrix form with too few lines", "Tabrix Palette\r\nColors = 2\r\n1 2 3\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            readText(c.text);
            // Reached only when readText returns a palette.
            ADD_FAILURE() << "accepted";
        } catch (PALERROR e) {
            // Every defect gives the same error, NotAPalette. An exception of any other type is
            // not caught here and fails the test.
            EXPECT_EQ(e, PALERROR::NotAPalette);
        }
    }
    EXPECT_EQ(loadString(messageForPaletteError(PALERROR::NotAPalette)),
              "The file is not a palette file, or its colour count or colour values are wrong");
}

// 200 MB behind a palette: only the palette's lines are read; 200 MB without
// a line end is refused after the first overlong line.
TEST(PaletteFile, HugeInputIsNotReadWhole) {
    constexpr uint64_t k200MB = 200ull << 20;
    EndlessStream tail("JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n4 5 6\r\n", '7', k200MB);
    EXPECT_EQ(readPalette(tail).count(), 2u);
    // The reader took no more than one default buffer, although 200 MB followed.
    EXPECT_LE(tail.handedOut, uint64_t(InStream::kDefaultBufferSize));

    EndlessStream endless("JASC-PAL", 'x', k200MB);
    // After JASC-PAL the stream never has a line end, and the reader gives up with PALERROR within
    // one buffer.
    EXPECT_THROW(readPalette(endless), PALERROR);
    EXPECT_LE(endless.handedOut, uint64_t(InStream::kDefaultBufferSize));

    // The same from a file: 200 MB that take no disk space.
    ScratchDir dir("palette");
    const std::string path = dir.path() + "/huge.pal";
    const std::string head = "JASC-PAL\r\n0100\r\n1\r\n9 8 7\r\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
    // ftruncate extends the file to 200 MB with zero bytes after the head, which the reader must
    // not need to reach.
    ASSERT_EQ(::ftruncate(fd, off_t(k200MB)), 0);
    ::close(fd);
    EXPECT_EQ(entriesOf(readPaletteFile(path)), std::vector<uint32_t>{0x090807});
}

TEST(PaletteFile, FilesThatCannotBeOpenedOrWritten) {
    ScratchDir dir("palette");
    // A missing file and a directory both fail to open as palettes, with CannotOpen.
    for (const std::string& path : {dir.path() + "/missing.pal", dir.path()}) {
        try {
            readPaletteFile(path);
            ADD_FAILURE() << path << " was read";
        } catch (PALERROR e) {
            EXPECT_EQ(e, PALERROR::CannotOpen) << path;
        }
    }
    const Palette p = colours(4, 1);
    // Writing into a folder that does not exist, or over a directory, throws OUTFILEERROR.
    EXPECT_THROW(writePaletteFile(p, dir.path() + "/no/such/folder.pal"), OUTFILEERROR);
    EXPECT_THROW(writePaletteFile(p, dir.path()), OUTFILEERROR);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << "a failed write removes nothing it did not make";
}
