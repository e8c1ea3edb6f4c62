// Layered paint documents: the corpus and Pillow's samples against their
// references, crafted documents for every mode, depth and coding, the bad
// headers and sections, and the writer read back by itself, Pillow and
// ImageMagick.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/image.h"
#include "core/pipeline.h"
#include "core/strings.h"
#include "formats/psd/psd.h"
#include "formats/registry.h"
#include "tests/load_support.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// PackBits written here rather than by the codec under test: runs of two or
// more, literals of the rest.
Bytes packBits(const uint8_t* p, size_t n) {
    Bytes out;
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && p[i + run] == p[i]) ++run;
        if (run >= 2) {
            out.push_back(uint8_t(257 - run));
            out.push_back(p[i]);
            i += run;
            continue;
        }
        size_t lit = 1;
        while (i + lit < n && lit < 128 && !(i + lit + 1 < n && p[i + lit] == p[i + lit + 1])) ++lit;
        out.push_back(uint8_t(lit - 1));
        out.insert(out.end(), p + i, p + i + lit);
        i += lit;
    }
    return out;
}

// A document; planes hold rows of rowBytes each, coded as `compression` says.
struct Doc {
    uint32_t channels = 1, width = 1, height = 1, depth = 8, mode = 1;
    Bytes colourMode, resources, layers;
    uint32_t compression = 0;
    std::vector<Bytes> planes;
    // When set, these replace the coded image data after the compression code.
    std::optional<Bytes> data;
    // When set, the count table replaces the one worked out.
    std::optional<std::vector<uint16_t>> counts;

    uint32_t rowBytes() const { return depth == 1 ? (width + 7) / 8 : width * depth / 8; }
};

Bytes psd(const Doc& d) {
    Bytes b = {'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0};
    put16(b, d.channels);
    put32(b, d.height);
    put32(b, d.width);
    put16(b, d.depth);
    put16(b, d.mode);
    put32(b, uint32_t(d.colourMode.size()));
    append(b, d.colourMode);
    put32(b, uint32_t(d.resources.size()));
    append(b, d.resources);
    put32(b, uint32_t(d.layers.size()));
    append(b, d.layers);
    put16(b, d.compression);
    if (d.data) {
        append(b, *d.data);
        return b;
    }
    const uint32_t rb = d.rowBytes();
    if (d.compression == 1) {
        std::vector<uint16_t> counts;
        Bytes rows;
        for (const Bytes& plane : d.planes)
            for (uint32_t y = 0; y < d.height; ++y) {
                const Bytes row = packBits(plane.data() + size_t(y) * rb, rb);
                counts.push_back(uint16_t(row.size()));
                append(rows, row);
            }
        for (uint16_t c : d.counts.value_or(counts)) put16(b, c);
        append(b, rows);
    } else {
        for (const Bytes& plane : d.planes) append(b, plane);
    }
    return b;
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    // Runs as well as noise, so both packet kinds occur.
    for (size_t i = 0; i < n; ++i) b[i] = (rng() % 3 == 0 && i > 0) ? b[i - 1] : uint8_t(rng());
    return b;
}

Bytes resourceBlock(uint16_t id, const std::string& name, const Bytes& body) {
    Bytes b = {'8', 'B', 'I', 'M'};
    put16(b, id);
    b.push_back(uint8_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    if (b.size() % 2) b.push_back(0);
    put32(b, uint32_t(body.size()));
    append(b, body);
    if (body.size() % 2) b.push_back(0);
    return b;
}

Bytes resolutionBody(uint32_t x, uint32_t y, uint16_t unit) {
    Bytes b;
    put32(b, x);
    put16(b, unit);
    put16(b, unit);
    put32(b, y);
    put16(b, unit);
    put16(b, unit);
    return b;
}

template <typename Error>
std::optional<Error> readDirect(const Bytes& bytes, ImageDocument& doc) {
    MemoryInStream s(bytes.data(), bytes.size());
    ReadProgress quiet;
    try {
        ReadPSD(s).read(doc, quiet);
    } catch (Error e) {
        return e;
    }
    return std::nullopt;
}

Bytes save(const Image& image, Resolution resolution = {}, uint32_t* message = nullptr) {
    ImageDocument doc;
    doc.setImage(image);
    doc.setResolution(resolution.x, resolution.y, resolution.unit);
    Saved s = saveToMemory(std::move(doc), "PSD ");
    if (message) *message = s.message;
    return std::move(s.bytes);
}

// The header and section fields of a written document.
struct Written {
    uint32_t channels, height, width, depth, mode, colourModeLength, compression;
};

Written fields(const Bytes& b) {
    auto at16 = [&](size_t i) { return uint32_t(b[i] << 8 | b[i + 1]); };
    auto at32 = [&](size_t i) { return at16(i) << 16 | at16(i + 2); };
    const uint32_t cm = at32(26);
    const size_t resources = 30 + cm;
    const size_t layers = resources + 4 + at32(resources);
    return {at16(12), at32(14), at32(18), at16(22), at16(24), cm, at16(layers + 4 + at32(layers))};
}

class PsdTest : public SettingsTest {};

}  // namespace

// ---------------------------------------------------------------- reference files

TEST_F(PsdTest, CorpusAndPillowFilesMatchTheirReferences) {
    struct File {
        std::string path, ref;
    };
    std::vector<File> files;
    for (const ManifestRow& row : readManifest(kData + "/corpus/manifest.tsv"))
        if (row.code == "PSD " && row.expect == "ok") files.push_back({"/corpus/" + row.path, "/corpus/" + row.ref});
    ASSERT_EQ(files.size(), 7u) << "the corpus PSD rows moved";
    // A document with layers, one whose layers have five channels, and one
    // whose layer count is negative (its composite is whole all the same).
    files.push_back({"/psd/hopper.psd", "/psd/hopper-735315ea.pam"});
    files.push_back({"/psd/five_channels.psd", "/psd/five_channels-31fb5a22.pam"});
    files.push_back({"/psd/negative_layer_count.psd", "/psd/negative_layer_count-7a5fd903.pam"});
    for (const File& f : files) {
        SCOPED_TRACE(f.path);
        const Loaded l = loadFile(kData + f.path);
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.doc.formatCode, FormatCode("PSD "));
        const Rgba ref = readPam(kData + f.ref);
        ASSERT_GT(ref.width, 0u) << "reference missing";
        EXPECT_EQ(differences(ref, l.picture()), 0u);
    }
}

// ---------------------------------------------------------------- modes

// Each mode and depth the reader takes, raw and run-length coded, against
// pixels worked out here from the planes.
TEST_F(PsdTest, EveryModeAndDepthRawAndRunLength) {
    struct Case {
        const char* name;
        uint32_t mode, depth, channels;
        bool alpha;  // the first extra channel is transparency
    } cases[] = {
        {"bitmap", 0, 1, 1, false},         {"grey", 1, 8, 1, false},          {"grey 16", 1, 16, 1, false},
        {"grey and alpha", 1, 8, 2, true},  {"indexed", 2, 8, 1, false},       {"RGB", 3, 8, 3, false},
        {"RGB 16", 3, 16, 3, false},        {"RGB and two extra", 3, 8, 5, true}, {"RGBA 16", 3, 16, 4, true},
        {"CMYK", 4, 8, 4, false},           {"CMYK and alpha", 4, 8, 5, true}, {"multichannel", 7, 8, 3, false},
        {"duotone", 8, 8, 1, false},        {"duotone and alpha", 8, 16, 2, true},
    };
    const uint32_t w = 37, h = 5;  // odd width: bitmap rows end inside a byte
    uint32_t seed = 1;
    for (const Case& c : cases) {
        for (uint32_t compression : {0u, 1u}) {
            SCOPED_TRACE(std::string(c.name) + (compression ? " RLE" : " raw"));
            Doc d;
            d.channels = c.channels, d.width = w, d.height = h, d.depth = c.depth, d.mode = c.mode;
            d.compression = compression;
            for (uint32_t p = 0; p < c.channels; ++p) d.planes.push_back(randomBytes(size_t(d.rowBytes()) * h, ++seed));
            Bytes palette(768);
            if (c.mode == 2) {
                palette = randomBytes(768, ++seed);
                d.colourMode = palette;
            }
            if (c.mode == 8) d.colourMode = randomBytes(40, ++seed);  // the duotone inks, not read

            // The high byte of each sample, or the bit.
            auto sample = [&](uint32_t p, uint32_t x, uint32_t y) -> uint32_t {
                const uint8_t* row = d.planes[p].data() + size_t(y) * d.rowBytes();
                if (c.depth == 1) return (row[x / 8] >> (7 - x % 8)) & 1;
                return row[x * (c.depth / 8)];
            };
            Rgba want{w, h, Bytes(size_t(w) * h * 4)};
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint8_t* px = &want.px[(size_t(y) * w + x) * 4];
                    uint32_t r, g, b;
                    const uint32_t s0 = sample(0, x, y);
                    if (c.mode == 0) {
                        r = g = b = s0 ? 0 : 255;  // 1 is black
                    } else if (c.mode == 2) {
                        r = palette[s0], g = palette[256 + s0], b = palette[512 + s0];
                    } else if (c.mode == 3) {
                        r = s0, g = sample(1, x, y), b = sample(2, x, y);
                    } else if (c.mode == 4) {
                        const uint32_t k = sample(3, x, y);
                        r = s0 * k / 255, g = sample(1, x, y) * k / 255, b = sample(2, x, y) * k / 255;
                    } else {
                        r = g = b = s0;
                    }
                    const uint32_t colourPlanes = c.mode == 3 ? 3 : c.mode == 4 ? 4 : 1;
                    px[0] = uint8_t(r), px[1] = uint8_t(g), px[2] = uint8_t(b);
                    px[3] = c.alpha ? uint8_t(sample(colourPlanes, x, y)) : 255;
                }
            const Loaded l = load(psd(d));
            ASSERT_EQ(l.message, 0u) << loadString(l.message);
            EXPECT_EQ(l.doc.alphaMask.hasPixels(), c.alpha);
            const Rgba got = l.picture();
            ASSERT_EQ(got.width, w);
            ASSERT_EQ(got.height, h);
            // Transparent pixels keep their colour here: compare all four bytes.
            size_t wrong = 0;
            for (size_t i = 0; i < want.px.size(); ++i) wrong += want.px[i] != got.px[i];
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// L*a*b* (D65) to sRGB: the neutral axis to within a level, and the sRGB
// primaries and secondaries from their published L*a*b* values. Rounded to
// the file's 8 bits these land a little off the cube's corners, and the
// steep start of the sRGB curve turns that into a few levels above 0.
// ImageMagick is no oracle here: it takes 127.5, not 128, as a* and b* zero.
TEST_F(PsdTest, LabBecomesSrgb) {
    struct Anchor {
        double l, a, b;
        uint8_t r, g, bl;
    } anchors[] = {{53.2408, 80.0925, 67.2032, 255, 0, 0},    {87.7347, -86.1827, 83.1793, 0, 255, 0},
                   {32.2970, 79.1875, -107.8602, 0, 0, 255},  {91.1132, -48.0875, -14.1312, 0, 255, 255},
                   {60.3242, 98.2343, -60.8249, 255, 0, 255}, {97.1393, -21.5537, 94.4780, 255, 255, 0}};
    const uint32_t n = sizeof anchors / sizeof anchors[0];
    Doc d;
    d.channels = 3, d.width = 64, d.height = 2, d.mode = 9;
    d.planes.assign(3, Bytes(128, 128));
    // The first row: L from 0 to 252, no colour.
    for (uint32_t x = 0; x < 64; ++x) d.planes[0][x] = uint8_t(x * 4);
    for (uint32_t i = 0; i < n; ++i) {
        d.planes[0][64 + i] = uint8_t(std::lround(anchors[i].l * 255 / 100));
        d.planes[1][64 + i] = uint8_t(std::lround(anchors[i].a + 128));
        d.planes[2][64 + i] = uint8_t(std::lround(anchors[i].b + 128));
    }
    for (uint32_t compression : {0u, 1u}) {
        SCOPED_TRACE(compression ? "RLE" : "raw");
        d.compression = compression;
        const Loaded l = load(psd(d));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        const Rgba got = l.picture();
        for (uint32_t x = 0; x < 64; ++x) {
            // Y from L, then the sRGB curve.
            const double L = x * 4 * 100.0 / 255, fy = (L + 16) / 116;
            const double Y = fy > 6.0 / 29 ? fy * fy * fy : 3 * (6.0 / 29) * (6.0 / 29) * (fy - 4.0 / 29);
            const double s = Y <= 0.0031308 ? 12.92 * Y : 1.055 * std::pow(Y, 1 / 2.4) - 0.055;
            SCOPED_TRACE(x);
            for (uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(got.at(x, 0)[c], s * 255, 1);
        }
        for (uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            const uint8_t want[3] = {anchors[i].r, anchors[i].g, anchors[i].bl};
            for (uint32_t c = 0; c < 3; ++c) EXPECT_NEAR(got.at(i, 1)[c], want[c], want[c] ? 3 : 12);
        }
    }
}

// ---------------------------------------------------------------- resources

TEST_F(PsdTest, ResolutionComesFromItsResource) {
    struct Case {
        const char* name;
        Bytes resources;
        std::optional<double> dpi;
    } cases[] = {
        // Shown in centimetres, stored in inches all the same.
        {"after a block with an odd name and size",
         [] {
             Bytes r = resourceBlock(1000, "abc", {1, 2, 3});
             append(r, resourceBlock(1005, "", resolutionBody(300 << 16, 150 << 16, 2)));
             return r;
         }(),
         300},
        {"a block claiming more than the section", [] {
             Bytes r = resourceBlock(1000, "", Bytes(10));
             r[11] = 200;  // size 200 in a 22-byte section
             append(r, resourceBlock(1005, "", resolutionBody(300 << 16, 300 << 16, 1)));
             return r;
         }(), std::nullopt},
        {"not 8BIM", [] {
             Bytes r = resourceBlock(1005, "", resolutionBody(300 << 16, 300 << 16, 1));
             r[0] = 'X';
             return r;
         }(), std::nullopt},
        {"resolution of the wrong size", resourceBlock(1005, "", Bytes(14, 1)), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc d;
        d.resources = c.resources;
        d.planes = {{77}};
        const Loaded l = load(psd(d));
        ASSERT_EQ(l.message, 0u) << loadString(l.message);
        EXPECT_EQ(l.picture().at(0, 0)[0], 77) << "the image data was not found after the resources";
        if (c.dpi) {
            EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::Inch);
            EXPECT_DOUBLE_EQ(l.doc.resolution().x, *c.dpi);
            EXPECT_DOUBLE_EQ(l.doc.resolution().y, *c.dpi / 2);
        } else {
            EXPECT_EQ(l.doc.resolution().unit, ResolutionUnit::None);
        }
    }
}

// ---------------------------------------------------------------- bad input

TEST_F(PsdTest, BadDocumentsGiveTheirMessage) {
    auto grey = [](auto change) {
        Doc d;
        d.width = 4, d.height = 3;
        d.planes = {Bytes(12, 9)};
        change(d);
        return psd(d);
    };
    struct Case {
        const char* name;
        Bytes file;
        uint32_t message;
    } cases[] = {
        {"57 channels", grey([](Doc& d) { d.channels = 57; }), msg::DataIntegrityError},
        {"depth 32", grey([](Doc& d) { d.depth = 32; }), msg::PsdUnsupportedBitCount},
        {"depth 4", grey([](Doc& d) { d.depth = 4; }), msg::PsdUnsupportedBitCount},
        {"one bit in grey mode", grey([](Doc& d) { d.depth = 1; }), msg::PsdUnsupportedBitCount},
        {"bitmap mode at 8 bits", grey([](Doc& d) { d.mode = 0; }), msg::PsdUnsupportedBitCount},
        {"mode 5", grey([](Doc& d) { d.mode = 5; }), msg::PsdUnsupportedColorMode},
        {"mode 6", grey([](Doc& d) { d.mode = 6; }), msg::PsdUnsupportedColorMode},
        {"mode 10", grey([](Doc& d) { d.mode = 10; }), msg::PsdUnsupportedColorMode},
        {"compression 2", grey([](Doc& d) { d.compression = 2; }), msg::PsdUnsupportedCompression},
        {"compression 3", grey([](Doc& d) { d.compression = 3; }), msg::PsdUnsupportedCompression},
        {"indexed without a palette", grey([](Doc& d) { d.mode = 2; }), msg::DataIntegrityError},
        {"indexed with 769 palette bytes", grey([](Doc& d) { d.mode = 2, d.colourMode = Bytes(769); }),
         msg::DataIntegrityError},
        {"RGB with two channels", grey([](Doc& d) { d.mode = 3, d.channels = 2; }), msg::DataIntegrityError},
        {"CMYK with three channels", grey([](Doc& d) { d.mode = 4, d.channels = 3; }), msg::DataIntegrityError},
        {"Lab with one channel", grey([](Doc& d) { d.mode = 9; }), msg::DataIntegrityError},
        {"width 2^31", grey([](Doc& d) { d.width = 0x80000000u; }), msg::ImageTooLarge},
        {"height 2^31", grey([](Doc& d) { d.height = 0x80000000u; }), msg::ImageTooLarge},
        {"cut inside the header", [&] { Bytes b = grey([](Doc&) {}); b.resize(20); return b; }(),
         msg::UnrecognizedFormat},
        {"cut before the compression code", [&] { Bytes b = grey([](Doc&) {}); b.resize(39); return b; }(),
         msg::UnexpectedEndOfFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Loaded l = load(c.file);
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
    }
}

// Sides and channels of 0 never reach the reader through detection; on its
// own it refuses them too.
TEST_F(PsdTest, ReaderRefusesEmptyDocuments) {
    for (auto change : {+[](Doc& d) { d.width = 0; }, +[](Doc& d) { d.height = 0; }, +[](Doc& d) { d.channels = 0; },
                        +[](Doc& d) { d.depth = 0; }}) {
        Doc d;
        d.planes = {{1}};
        change(d);
        ImageDocument doc;
        EXPECT_EQ(readDirect<PSDERROR>(psd(d), doc), PSDERROR::DataIntegrity);
        EXPECT_FALSE(doc.image().hasPixels());
    }
}

namespace {

uint64_t addressSpaceInUse() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) << 10;
    return 0;
}

// The message of a load run in a child with 64 MiB of address space to
// spare, and whether it kept a picture.
std::optional<std::pair<uint32_t, bool>> loadWithLittleMemory(const Bytes& file) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        close(fds[0]);
        const rlim_t limit = addressSpaceInUse() + (rlim_t(64) << 20);
        const rlimit rl{limit, limit};
        uint32_t result[2] = {0, 1};
        if (setrlimit(RLIMIT_AS, &rl) == 0) {
            const Loaded l = load(file);
            result[0] = l.message;
            result[1] = l.doc.image().hasPixels();
        }
        _exit(write(fds[1], result, sizeof result) == ssize_t(sizeof result) ? 0 : 1);
    }
    close(fds[1]);
    uint32_t result[2];
    const bool got = read(fds[0], result, sizeof result) == ssize_t(sizeof result);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::make_pair(result[0], result[1] != 0);
}

}  // namespace

// Section lengths and headers that claim more than the file holds end the
// load with a message before the memory they claim is taken (a load that
// tried would run out of it and say so instead).
TEST_F(PsdTest, ClaimsBeyondTheFileAllocateNothing) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer needs terabytes of address space";
    auto doc = [](auto change) {
        Doc d;
        d.width = 20000, d.height = 20000, d.channels = 3, d.mode = 3;
        d.data = Bytes(64, 0x80);
        change(d);
        return psd(d);
    };
    struct Case {
        const char* name;
        Bytes file;
    } cases[] = {
        {"20000 x 20000 RGB raw", doc([](Doc&) {})},
        {"20000 x 20000 RGB run-length", doc([](Doc& d) { d.compression = 1; })},
        {"56 channels of 20000 x 20000 run-length", doc([](Doc& d) { d.compression = 1, d.channels = 56; })},
        {"a 4 GB colour-mode section", [] {
             Doc d;
             d.width = 2, d.height = 2;
             d.planes = {Bytes(4)};
             Bytes b = psd(d);
             const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xF0};
             std::memcpy(&b[26], huge, 4);
             return b;
         }()},
        {"a 4 GB resource section", [] {
             Doc d;
             d.width = 2, d.height = 2;
             d.resources = resourceBlock(1005, "", resolutionBody(72 << 16, 72 << 16, 1));
             d.planes = {Bytes(4)};
             Bytes b = psd(d);
             const uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xF0};
             std::memcpy(&b[30], huge, 4);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = loadWithLittleMemory(c.file);
        ASSERT_TRUE(r) << "the child did not report";
        EXPECT_EQ(r->first, msg::UnexpectedEndOfFile) << loadString(r->first);
        EXPECT_FALSE(r->second) << "a picture the file cannot fill was allocated";
    }
}

// A cut file keeps the rows before the cut; a count table that is wrong
// spoils only its rows, and says so.
TEST_F(PsdTest, TruncatedAndMiscountedDataKeepWhatDecoded) {
    Doc d;
    d.width = 300, d.height = 8;  // rows of three packets
    d.planes = {randomBytes(300 * 8, 5)};
    const Rgba whole = [&] {
        Doc full = d;
        return load(psd(full)).picture();
    }();
    auto rowsMatch = [&](const Rgba& got, uint32_t rows) {
        return got.width == whole.width && std::memcmp(got.px.data(), whole.px.data(), size_t(rows) * 300 * 4) == 0;
    };
    for (uint32_t compression : {0u, 1u}) {
        SCOPED_TRACE(compression ? "RLE" : "raw");
        d.compression = compression;
        Bytes file = psd(d);
        file.resize(file.size() - 400);  // into the sixth row at the latest
        const Loaded l = load(file);
        EXPECT_EQ(l.message, msg::UnexpectedEndOfFile) << loadString(l.message);
        ASSERT_TRUE(l.doc.image().hasPixels());
        EXPECT_TRUE(rowsMatch(l.picture(), 5));
    }

    d.compression = 1;
    const Bytes good = psd(d);
    std::vector<uint16_t> counts;
    for (uint32_t y = 0; y < 8; ++y) counts.push_back(uint16_t(good[40 + 2 * y] << 8 | good[41 + 2 * y]));
    struct Case {
        const char* name;
        std::vector<uint16_t> counts;
        uint32_t goodRows, message;
    } cases[] = {
        {"the fourth row one byte short", [&] { auto c = counts; --c[3]; return c; }(), 3, msg::DataIntegrityError},
        {"every count 0", std::vector<uint16_t>(8, 0), 0, msg::DataIntegrityError},
        {"the last row's count too large", [&] { auto c = counts; c[7] += 1000; return c; }(), 7,
         msg::UnexpectedEndOfFile},
        {"counts of 65535", std::vector<uint16_t>(8, 65535), 0, msg::UnexpectedEndOfFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Doc bad = d;
        bad.counts = c.counts;
        const Loaded l = load(psd(bad));
        EXPECT_EQ(l.message, c.message) << loadString(l.message);
        ASSERT_TRUE(l.doc.image().hasPixels());
        EXPECT_TRUE(rowsMatch(l.picture(), c.goodRows));
    }
    // Bytes left after a row's packets are passed over.
    Doc padded = d;
    padded.compression = 1;
    Bytes rows;
    std::vector<uint16_t> padCounts;
    for (uint32_t y = 0; y < 8; ++y) {
        Bytes row = packBits(d.planes[0].data() + 300 * y, 300);
        row.push_back(0x80);  // a no-op packet
        row.push_back(0x7F);  // and a stray byte the row does not need
        padCounts.push_back(uint16_t(row.size()));
        append(rows, row);
    }
    padded.data = Bytes();
    for (uint16_t c : padCounts) put16(*padded.data, c);
    append(*padded.data, rows);
    const Loaded l = load(psd(padded));
    EXPECT_EQ(l.message, 0u) << loadString(l.message);
    EXPECT_TRUE(rowsMatch(l.picture(), 8));
}

TEST_F(PsdTest, CancelStopsTheReader) {
    struct Cancel : ReadProgress {
        uint32_t calls = 0;
        bool step(uint32_t, uint32_t) override { return ++calls == 3; }
    } cancel;
    Doc d;
    d.width = 4, d.height = 6;
    d.planes = {Bytes(24, 1)};
    const Bytes file = psd(d);
    MemoryInStream s(file.data(), file.size());
    ImageDocument doc;
    try {
        ReadPSD(s).read(doc, cancel);
        FAIL() << "not cancelled";
    } catch (INFILEERROR e) {
        EXPECT_EQ(e, INFILEERROR::Cancelled);
    }
    EXPECT_EQ(cancel.calls, 3u);
}

// ---------------------------------------------------------------- writing

namespace {

struct Picture {
    const char* name;
    Image image;
    uint32_t mode, depth, channels;
};

// The same picture with every palette entry inverted.
Image negative(const Image& image) {
    Image n = image.clone();
    for (uint32_t i = 0; i < n.palette().count(); ++i) n.palette().setEntry(i, ~n.palette()[i] & 0xFFFFFF);
    return n;
}

std::vector<Picture> writerPictures() {
    Palette whiteBlack, blackWhite;
    whiteBlack.append(0xFFFFFF), whiteBlack.append(0);
    blackWhite.append(0), blackWhite.append(0xFFFFFF);
    return {
        {"bilevel, white first", indexed(37, 9, whiteBlack, 1), 0, 1, 1},
        {"bilevel, black first", indexed(37, 9, blackWhite, 2), 0, 1, 1},
        {"256 greys", indexed(40, 9, GreyPalette(), 3), 1, 8, 1},
        {"16 uneven greys", indexed(33, 7, greys({0, 3, 40, 41, 99, 100, 128, 130, 200, 201, 250, 251, 252, 253, 254, 255}), 4), 1, 8, 1},
        {"40 colours", indexed(35, 11, colours(40, 5), 6), 2, 8, 1},
        {"true colour", trueColour(31, 13, 7), 3, 8, 3},
        {"a photo", shadedPhoto(300, 40, 8), 3, 8, 3},
    };
}

}  // namespace

TEST_F(PsdTest, WriterChoosesTheModeAndReadsBack) {
    for (const char* encode : {"SaveOptions\\PSD\\Encode=0", "SaveOptions\\PSD\\Encode=1", ""}) {
        settings::clearOverrides();
        if (*encode) {
            ASSERT_TRUE(settings::addOverride(encode));
        }
        for (const Picture& p : writerPictures()) {
            SCOPED_TRACE(std::string(p.name) + " " + encode);
            uint32_t message = 1;
            const Bytes file = save(p.image, {}, &message);
            ASSERT_EQ(message, 0u) << loadString(message);
            const Written f = fields(file);
            EXPECT_EQ(f.mode, p.mode);
            EXPECT_EQ(f.depth, p.depth);
            EXPECT_EQ(f.channels, p.channels);
            EXPECT_EQ(f.width, p.image.width());
            EXPECT_EQ(f.height, p.image.height());
            EXPECT_EQ(f.colourModeLength, p.mode == 2 ? 768u : 0u);
            // Run-length coding unless the setting says otherwise.
            const std::string e = encode;
            EXPECT_EQ(f.compression, !e.empty() && e.back() == '0' ? 0u : 1u);
            const Loaded back = load(file);
            ASSERT_EQ(back.message, 0u) << loadString(back.message);
            EXPECT_EQ(differences(toRgba(p.image, Image()), back.picture()), 0u);
        }
    }
}

TEST_F(PsdTest, WriterStoresResolutionInDotsPerInch) {
    struct Case {
        Resolution r;
        uint32_t x, y;
    } cases[] = {
        {{300, 300, ResolutionUnit::Inch}, 19660800, 19660800},
        {{72.5, 150, ResolutionUnit::Inch}, 4751360, 9830400},
        {{11811, 3937, ResolutionUnit::Metre}, uint32_t(std::lround(11811 * 0.0254 * 65536)),
         uint32_t(std::lround(3937 * 0.0254 * 65536))},
        {{1, 1, ResolutionUnit::None}, 72 << 16, 72 << 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        const Bytes file = save(trueColour(3, 2, 1), c.r);
        // The only resource, right after the empty colour-mode section.
        const Bytes want = [&] {
            Bytes b;
            put32(b, 28);
            append(b, resourceBlock(1005, "", resolutionBody(c.x, c.y, 1)));
            return b;
        }();
        ASSERT_GE(file.size(), 30 + want.size());
        EXPECT_EQ(Bytes(file.begin() + 30, file.begin() + 30 + long(want.size())), want);
        const Loaded back = load(file);
        ASSERT_EQ(back.message, 0u);
        EXPECT_NEAR(back.doc.resolution().x, c.x / 65536.0, 1e-9);
        EXPECT_NEAR(back.doc.resolution().y, c.y / 65536.0, 1e-9);
    }
}

// Sides past the format's limit are refused, not written with wrapped or
// overflowing fields; the limit itself is written.
TEST_F(PsdTest, WriterRefusesSidesAbove30000) {
    struct Case {
        uint32_t w, h, message;
    } cases[] = {{30001, 1, msg::ImageTooLarge}, {1, 30001, msg::ImageTooLarge}, {30000, 2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        uint32_t message = 1;
        const Bytes file = save(trueColour(c.w, c.h, 3), {}, &message);
        EXPECT_EQ(message, c.message) << loadString(message);
        if (c.message == 0) {
            EXPECT_EQ(load(file).doc.image().width(), c.w);
        }
    }
}

TEST_F(PsdTest, CancelStopsTheWriter) {
    struct Cancel : Progress {
        uint32_t calls = 0;
        bool step(uint32_t, uint32_t) override { return ++calls == 4; }
    } cancel;
    ImageDocument doc;
    doc.setImage(trueColour(10, 10, 1));
    MemoryOutFile out;
    try {
        WritePSD(out, PsdSaveOptions{}).write(doc, cancel);
        FAIL() << "not cancelled";
    } catch (OUTFILEERROR e) {
        EXPECT_EQ(e, OUTFILEERROR::Cancelled);
    }
    EXPECT_EQ(cancel.calls, 4u);
    EXPECT_NE(doc.formatCode, FormatCode("PSD "));
}

// What the writer makes, read by Pillow and by ImageMagick.
TEST_F(PsdTest, IndependentReadersAgreeWithTheWriter) {
    const bool pillow = run("/usr/bin/python3 -c 'import PIL'");
    const bool magick = installed("convert");
    if (!pillow && !magick) GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
    ScratchDir dir("psd-write");
    ASSERT_FALSE(dir.path().empty());
    for (const char* encode : {"SaveOptions\\PSD\\Encode=0", "SaveOptions\\PSD\\Encode=1"}) {
        settings::clearOverrides();
        ASSERT_TRUE(settings::addOverride(encode));
        for (const Picture& p : writerPictures()) {
            SCOPED_TRACE(std::string(p.name) + " " + encode);
            dir.save("x.psd", save(p.image));
            const std::string file = dir.path() + "/x.psd";
            const std::string ppm = dir.path() + "/want.ppm";
            writePpm(ppm, p.image);
            if (pillow) {
                // Pillow reads a set bit of a bitmap document as white, where
                // ImageMagick and the format's own convention have black.
                if (p.mode == 0) writePpm(ppm, negative(p.image));
                EXPECT_TRUE(run("/usr/bin/python3 -c \"from PIL import Image; import sys; "
                                "a = Image.open(sys.argv[1]); a.load(); "
                                "sys.exit(a.convert('RGB').tobytes() != Image.open(sys.argv[2]).tobytes())\" " +
                                file + " " + ppm))
                    << "Pillow";
            }
            // ImageMagick 6.9.11 refuses every indexed document, its own too
            // ("improper image header").
            if (magick && p.mode != 2) {
                writePpm(ppm, p.image);
                bool ok = false;
                const std::string got = output("convert '" + file + "[0]' -depth 8 rgb:-", ok);
                const std::string want = output("convert " + ppm + " -depth 8 rgb:-", ok);
                EXPECT_TRUE(ok);
                EXPECT_TRUE(!want.empty() && got == want) << "ImageMagick";
            }
        }
    }
}

TEST_F(PsdTest, CommandLineConvertsToPsd) {
    ScratchDir dir("psd-cli");
    const std::string at = dir.path() + "/";
    {
        ImageDocument doc;
        doc.setImage(trueColour(20, 10, 4));
        MemoryOutFile png;
        Progress quiet;
        ASSERT_EQ(saveDocument(builtinFormats(), doc, "PNG ", png, quiet, SaveOptions{}), 0u);
        dir.save("in.png", png.data());
    }
    const CliRun r = runCommand(std::string(TABRIX_BINARY) + " --convert psd " + at + "in.png -o " + at + "out.psd");
    ASSERT_EQ(r.status, 0) << r.err;
    const Loaded back = loadFile(at + "out.psd");
    ASSERT_EQ(back.message, 0u) << loadString(back.message);
    EXPECT_EQ(back.doc.formatCode, FormatCode("PSD "));
    EXPECT_EQ(differences(toRgba(trueColour(20, 10, 4), Image()), back.picture()), 0u);
}
