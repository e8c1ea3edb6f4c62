// What the JPEG writer and transformation tests share: pictures with detail
// in every channel, their PPM form for the command-line tools, and the
// marker segments of a datastream read without libjpeg.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/image.h"
#include "tests/test_support.h"

namespace jpegtest {

using Bytes = std::vector<uint8_t>;

// Every channel varies on its own, so a red-blue swap or a mirrored axis
// shows in the decoded pixels.
inline tabrix::Image colourPicture(uint32_t w, uint32_t h, uint32_t seed = 1) {
    tabrix::Image image(w, h, 24, 0);
    uint32_t s = seed;
    for (uint32_t y = 0; y < h; ++y) {
        uint8_t* p = image.mutableTopRow(y);
        for (uint32_t x = 0; x < w; ++x) {
            s = s * 1103515245u + 12345u;
            p[3 * x] = uint8_t(x * 255 / (w > 1 ? w - 1 : 1));          // blue: left to right
            p[3 * x + 1] = uint8_t((s >> 16) & 0x3F) + uint8_t(y * 3);  // green: noise
            p[3 * x + 2] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));      // red: top to bottom
        }
    }
    return image;
}

// Binary PPM (P6), top row first, RGB.
inline Bytes ppmOf(const tabrix::Image& image) {
    const std::string header =
        "P6\n" + std::to_string(image.width()) + " " + std::to_string(image.height()) + "\n255\n";
    Bytes out(header.begin(), header.end());
    for (uint32_t y = 0; y < image.height(); ++y) {
        const uint8_t* p = image.topRow(y);
        for (uint32_t x = 0; x < image.width(); ++x) {
            out.push_back(p[3 * x + 2]);
            out.push_back(p[3 * x + 1]);
            out.push_back(p[3 * x]);
        }
    }
    return out;
}

struct Segment {
    uint8_t marker = 0;
    Bytes data;  // after the length field
    bool operator==(const Segment&) const = default;
};

// The segments from SOI up to the first start of frame (that one included,
// so the frame's size can be read from it).
inline std::vector<Segment> headerSegments(const Bytes& jpeg) {
    std::vector<Segment> out;
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return out;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t m = jpeg[at + 1];
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) break;
        out.push_back({m, Bytes(jpeg.begin() + long(at + 4), jpeg.begin() + long(at + 2 + length))});
        if ((m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xDA) break;
        at += 2 + length;
    }
    return out;
}

// The APPn and COM segments, in order.
inline std::vector<Segment> appAndComments(const Bytes& jpeg) {
    std::vector<Segment> out;
    for (Segment& s : headerSegments(jpeg))
        if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) out.push_back(std::move(s));
    return out;
}

struct Frame {
    uint32_t width = 0, height = 0, components = 0;
    bool progressive = false;
};

inline Frame frameOf(const Bytes& jpeg) {
    Frame f;
    for (const Segment& s : headerSegments(jpeg))
        if (s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC &&
            s.data.size() >= 6) {
            f.height = uint32_t(s.data[1]) << 8 | s.data[2];
            f.width = uint32_t(s.data[3]) << 8 | s.data[4];
            f.components = s.data[5];
            f.progressive = s.marker == 0xC2 || s.marker == 0xC6 || s.marker == 0xCA || s.marker == 0xCE;
        }
    return f;
}

// djpeg's decoding of a file (PNM), empty when it failed or warned.
inline std::string djpeg(const std::string& path) {
    const testsupport::CliRun r = testsupport::runCommand("djpeg -pnm '" + path + "'");
    return r.status == 0 && r.err.empty() ? r.out : std::string();
}

}  // namespace jpegtest
