// Decoders for three compressions found only in TIFF files: ThunderScan
// 4-bit, NeXT 2-bit and SGI LogLuv (reduced to 8 bits). Each is called once
// per row, delivers one byte per output sample and never writes past the
// count asked for; asked for 0 bytes, each returns without reading. Running
// out of data is the source's error.
#pragma once
#include <cstdint>

#include "codecs/codec.h"

namespace tabrix {

// One byte per pixel, 0-15.
class ThunderScanDecode : public DecompressionMethod {
public:
    void decode(uint8_t* out, uint32_t count) override;
};

// One byte per pixel, 0-3 (3 is white).
class NextDecode : public DecompressionMethod {
public:
    void decode(uint8_t* out, uint32_t count) override;
};

// 16: LogL16, count pixels of one grey byte each. 24 (LogLuv24) and 32
// (LogLuv32): count / 3 pixels of red, green, blue bytes; a count that is not
// a multiple of 3 leaves its last bytes 0. Other bit counts are taken as 16.
class SGILogDecode : public DecompressionMethod {
public:
    explicit SGILogDecode(uint32_t bitsPerPixel);
    void decode(uint8_t* out, uint32_t count) override;

    // The 8-bit tone mapping of a linear value: 0 at or below 0, 255 at or
    // above 1, floor(256 * sqrt(v)) between.
    static uint8_t toByte(double v);
    // Luminance of a LogL16 value (bit 15 sign, 14-0 magnitude).
    static double luminance16(uint32_t logL);
    // Luminance of a 10-bit LogLuv24 value.
    static double luminance10(uint32_t logL);
    // u'v' of a LogLuv24 chromaticity index; false for an index off the grid.
    static bool uvFromIndex(uint32_t index, double& u, double& v);
    // Linear XYZ to red, green, blue bytes.
    static void xyzToRgb(double X, double Y, double Z, uint8_t* rgb);
    // Y and u'v' to red, green, blue bytes.
    static void yuvToRgb(double Y, double u, double v, uint8_t* rgb);

private:
    // Fills count bytes of one run-length coded byte plane into every
    // `stride`-th byte of plane.
    void readPlane(uint8_t* plane, uint32_t count, uint32_t stride);

    uint32_t bits_;
};

}  // namespace tabrix
