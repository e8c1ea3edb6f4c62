// Every file of the conformance corpus is recognised as the format, size and
// depth independent tools gave it, and the files nobody should recognise are
// refused.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "formats/registry.h"
#include "core/registry.h"
#include "platform/files.h"

using namespace tabrix;

namespace {

struct Row {
    std::string path, code;
    uint32_t width = 0, height = 0, outWidth = 0, outHeight = 0;
    std::string expect, notes;
};

std::vector<Row> readManifest(const std::string& file) {
    std::ifstream in(file);
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() < 14) continue;
        Row r;
        r.path = f[0];
        r.code = f[1];
        auto num = [](const std::string& s) { return s.empty() || s == "-" ? 0u : uint32_t(std::stoul(s)); };
        r.width = num(f[2]);
        r.height = num(f[3]);
        r.outWidth = num(f[4]);
        r.outHeight = num(f[5]);
        r.expect = f[12];
        r.notes = f[13];
        rows.push_back(r);
    }
    return rows;
}

// The number right before a marker ("24 bpp") or right after one ("depth 8").
uint32_t numberBefore(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    return start == at ? 0 : uint32_t(std::stoul(text.substr(start, at - start)));
}

uint32_t numberAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    at += marker.size();
    size_t end = at;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return end == at ? 0 : uint32_t(std::stoul(text.substr(at, end - at)));
}

// The depth the notes state, when they state one plainly; 0 otherwise.
uint32_t bitsFromNotes(const Row& r) {
    if (uint32_t bpp = numberBefore(r.notes, " bpp")) return bpp;
    if (r.code == "PNG ") {
        uint32_t type = numberAfter(r.notes, "colour type "), depth = numberAfter(r.notes, ", depth ");
        if (r.notes.find("colour type ") != std::string::npos && depth)
            return (type == 2 || type == 6) ? depth * 3 : depth;
    }
    return 0;
}

// Rows whose bytes contradict the manifest's code: the content decides.
const std::map<std::string, std::string> kContentSays = {
    // Written as a cursor, but its directory type field is 1 (icon).
    {"cur/im-cursor32.cur", "ICOW"},
};

}  // namespace

TEST(CorpusDetect, EveryFileHasItsFormatAndSize) {
    const std::string base = std::string(TABRIX_TEST_DATA) + "/corpus/";
    auto rows = readManifest(base + "manifest.tsv");
    ASSERT_FALSE(rows.empty()) << "manifest missing";
    int checked = 0, bitsChecked = 0;
    for (const Row& r : rows) {
        // Pages and frames of a file are decode checks; text-wrapped images
        // are the pipeline's.
        if (r.path.find('#') != std::string::npos || r.path.find('@') != std::string::npos) continue;
        if (r.path.rfind("encoded/", 0) == 0) continue;
        if (r.expect == "unspecified") continue;
        SCOPED_TRACE(r.path);
        InFile stream(base + r.path, InStream::kDefaultBufferSize);
        DetectResult result;
        const FileDetector* found = detectFormat(builtinFormats(), stream, &result);
        ++checked;
        if (r.expect == "unrecognised" || r.code == "-") {
            EXPECT_EQ(found, nullptr) << "recognised as " << result.formatCode.str();
            continue;
        }
        if (!found) {
            ADD_FAILURE() << "not recognised, expected " << r.code;
            continue;
        }
        auto override = kContentSays.find(r.path);
        EXPECT_EQ(result.formatCode.str(), override != kContentSays.end() ? override->second : r.code);
        bool sizeOk = (result.width == r.width && result.height == r.height) ||
                      (result.width == r.outWidth && result.height == r.outHeight);
        EXPECT_TRUE(sizeOk) << result.width << "x" << result.height << ", expected " << r.width << "x"
                            << r.height;
        if (uint32_t bits = bitsFromNotes(r)) {
            EXPECT_EQ(result.bitsPerPixel, bits);
            ++bitsChecked;
        }
    }
    EXPECT_GT(checked, 200);
    EXPECT_GT(bitsChecked, 30);
}
