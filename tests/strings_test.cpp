// String table: ordering the binary search depends on, lookups, and texts that
// other code composes or fills in.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string_view>

#include "core/strings.h"

using namespace tabrix;

TEST(StringTable, IdsStrictlyIncreasingAndTextsPresent) {
    const auto all = allStrings();
    ASSERT_GT(all.size(), 300u);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_NE(all[i].text, nullptr) << "id " << all[i].id;
        EXPECT_FALSE(std::string_view(all[i].text).empty()) << "id " << all[i].id;
        if (i > 0) {
            EXPECT_LT(all[i - 1].id, all[i].id) << "entry " << i << " is out of order or repeats its id";
        }
    }
}

TEST(StringTable, LookupFindsExactlyTheTableEntries) {
    const auto all = allStrings();
    std::set<uint32_t> ids;
    for (const StringEntry& e : all) {
        ids.insert(e.id);
        EXPECT_TRUE(hasString(e.id)) << e.id;
        // The view must point at this entry's own text, not at a neighbour's.
        EXPECT_EQ(loadString(e.id).data(), e.text) << e.id;
    }
    // Every id up to just past the last one: present exactly when listed.
    const uint32_t last = all.back().id;
    for (uint32_t id = 0; id <= last + 2; ++id) {
        const bool listed = ids.count(id) != 0;
        ASSERT_EQ(hasString(id), listed) << id;
        if (!listed) {
            ASSERT_TRUE(loadString(id).empty()) << id;
        }
    }
}

TEST(StringTable, UnknownIdsGiveEmptyView) {
    for (uint32_t id : {0u, 1u, 999u, 1001u, 10216u, 10386u, 12002u, 12004u, 12078u, 12259u, 20000u,
                        0xFFFFFFFFu}) {
        EXPECT_FALSE(hasString(id)) << id;
        EXPECT_TRUE(loadString(id).empty()) << id;
        EXPECT_EQ(loadString(id).size(), 0u) << id;
    }
}

TEST(StringTable, DistinctiveEntriesReadBackExactly) {
    struct Case {
        uint32_t id;
        std::string_view text;
    } cases[] = {
        {1000, "Create a new image"},
        {1103, "Increase magnification by scale (1:1, 1:2, 1:3, ... 1:n)"},
        {10007, "INI LOG RED GRE BLU BRI CON COL GAM GRA NEG WPO SHO ZOO PRI SCR SIN NEW"},
        {10118, "Convert to Black&White"},
        {10185, "Include on &Quick Script menu"},
        {10217, "Unknown"},
        // The Targa strings sit before TIFF's although TIFF's row comes first.
        {10253, "Truevision Targa"},
        {10254, "Tagged Interchange File Format"},
        {10453, "Animating..."},
        {12016, "Premature end of data blocks. Image data incomplete."},
        {12033, "Unsupported data: Samples per pixel is 0 or >256"},
        {12131, "Not an EA'85 IFF file"},
        {12169, "Error in ZIP compressed data: Compression flag modulo check failed"},
        {12176, "Error in ZIP compressed data: Image data incomplete"},
        {12214, "Filter dimensions must be odd (Filter has dimensions %ux%u)"},
        {12247, "Unable to create temporary file %s (Check the setting of the TMP environment variable)."},
        {12254,
         "Warning: The file name does not match the file format.\n\nThe name of the file you are saving "
         "ends in \"%s\".\nThe file format you are saving is \"%s\".\n\n"},
        {12255,
         "Please verify that this is correct, as the \"%s\" extension\ngenerally is used for saving "
         "\"%s\".\n\nPress OK to save the file or Cancel to correct the error."},
        {12258, "Insufficient memory"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(hasString(c.id)) << c.id;
        EXPECT_EQ(loadString(c.id), c.text) << c.id;
    }
}

TEST(StringTable, ErrorRangesAreComplete) {
    // Readers map an error value v to first + v, so each run must be gap-free.
    struct Range {
        uint32_t first, last;
        std::string_view prefix;
    } ranges[] = {
        {12019, 12027, ""},  // Photo CD
        {12110, 12128, ""},  // PNG
        {12131, 12142, ""},  // IFF
        {12151, 12167, ""},  // SGI, XPM, XWD
        {12169, 12176, "Error in ZIP compressed data: "},
        {12031, 12041, ""},  // TIFF
    };
    for (const Range& r : ranges) {
        for (uint32_t id = r.first; id <= r.last; ++id) {
            ASSERT_TRUE(hasString(id)) << id;
            const std::string_view text = loadString(id);
            EXPECT_TRUE(text.starts_with(r.prefix)) << id << ": " << text;
            EXPECT_GT(text.size(), r.prefix.size()) << id;
        }
    }
}

TEST(StringTable, MessageConstantsHaveTexts) {
    struct Case {
        uint32_t id;
        std::string_view text;
    } cases[] = {
        {msg::UnrecognizedFormat, "Unrecognized file format"},
        {msg::DiskFull, "Disk is full"},
        {msg::FileIOError, "File I/O error"},
        {msg::UnexpectedEndOfFile, "Unexpected end of file"},
        {msg::UnexpectedBinaryData, "Unexpected binary data encountered in file"},
        {msg::UnknownError, "An unknown error occurred"},
        {msg::ImageTooLarge, "Image dimension exceeds maximum supported size"},
        {msg::InsufficientMemory, "Insufficient memory"},
    };
    for (const Case& c : cases) EXPECT_EQ(loadString(c.id), c.text) << c.id;
}
