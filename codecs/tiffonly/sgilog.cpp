#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/tiffonly/tiffonly.h"

namespace tabrix {

namespace {

// The LogLuv u'v' grid: rows of square cells 0.0035 wide, starting at
// v' = 0.01694; each row gives the u' where its first cell starts and how many
// cells it holds. Cells are numbered row by row from 0.
constexpr double kCellSize = 0.0035;
constexpr double kVStart = 0.01694;
constexpr uint32_t kGridCells = 16289;
struct GridRow {
    double uStart;
    uint32_t cells;
};
constexpr GridRow kGrid[] = {
    {0.247663, 4}, {0.243779, 6}, {0.241684, 7}, {0.237874, 9},
    {0.235906, 10}, {0.232153, 12}, {0.228352, 14}, {0.226259, 15},
    {0.222371, 17}, {0.220410, 18}, {0.214710, 21}, {0.212714, 22},
    {0.210721, 23}, {0.204976, 26}, {0.202986, 27}, {0.199245, 29},
    {0.195525, 31}, {0.193560, 32}, {0.189878, 34}, {0.186216, 36},
    {0.186216, 36}, {0.182592, 38}, {0.179003, 40}, {0.175466, 42},
    {0.172001, 44}, {0.172001, 44}, {0.168612, 46}, {0.168612, 46},
    {0.163575, 49}, {0.158642, 52}, {0.158642, 52}, {0.158642, 52},
    {0.153815, 55}, {0.153815, 55}, {0.149097, 58}, {0.149097, 58},
    {0.142746, 62}, {0.142746, 62}, {0.142746, 62}, {0.138270, 65},
    {0.138270, 65}, {0.138270, 65}, {0.132166, 69}, {0.132166, 69},
    {0.126204, 73}, {0.126204, 73}, {0.126204, 73}, {0.120381, 77},
    {0.120381, 77}, {0.120381, 77}, {0.120381, 77}, {0.112962, 82},
    {0.112962, 82}, {0.112962, 82}, {0.107450, 86}, {0.107450, 86},
    {0.107450, 86}, {0.107450, 86}, {0.100343, 91}, {0.100343, 91},
    {0.100343, 91}, {0.095126, 95}, {0.095126, 95}, {0.095126, 95},
    {0.095126, 95}, {0.088276, 100}, {0.088276, 100}, {0.088276, 100},
    {0.088276, 100}, {0.081523, 105}, {0.081523, 105}, {0.081523, 105},
    {0.081523, 105}, {0.074861, 110}, {0.074861, 110}, {0.074861, 110},
    {0.074861, 110}, {0.068290, 115}, {0.068290, 115}, {0.068290, 115},
    {0.068290, 115}, {0.063573, 119}, {0.063573, 119}, {0.063573, 119},
    {0.063573, 119}, {0.057219, 124}, {0.057219, 124}, {0.057219, 124},
    {0.057219, 124}, {0.050985, 129}, {0.050985, 129}, {0.050985, 129},
    {0.050985, 129}, {0.050985, 129}, {0.044859, 134}, {0.044859, 134},
    {0.044859, 134}, {0.044859, 134}, {0.040571, 138}, {0.040571, 138},
    {0.040571, 138}, {0.040571, 138}, {0.036339, 142}, {0.036339, 142},
    {0.036339, 142}, {0.036339, 142}, {0.032139, 146}, {0.032139, 146},
    {0.032139, 146}, {0.032139, 146}, {0.027947, 150}, {0.027947, 150},
    {0.027947, 150}, {0.023739, 154}, {0.023739, 154}, {0.023739, 154},
    {0.023739, 154}, {0.019504, 158}, {0.019504, 158}, {0.019504, 158},
    {0.016976, 161}, {0.016976, 161}, {0.016976, 161}, {0.016976, 161},
    {0.012639, 165}, {0.012639, 165}, {0.012639, 165}, {0.009991, 168},
    {0.009991, 168}, {0.009991, 168}, {0.009016, 170}, {0.009016, 170},
    {0.009016, 170}, {0.006217, 173}, {0.006217, 173}, {0.005097, 175},
    {0.005097, 175}, {0.005097, 175}, {0.003909, 177}, {0.003909, 177},
    {0.002340, 177}, {0.002389, 170}, {0.001068, 164}, {0.001653, 157},
    {0.000717, 150}, {0.001614, 143}, {0.000270, 136}, {0.000484, 129},
    {0.001103, 123}, {0.001242, 115}, {0.001188, 109}, {0.001011, 103},
    {0.000709, 97}, {0.000301, 89}, {0.002416, 82}, {0.003251, 76},
    {0.003246, 69}, {0.004141, 62}, {0.005963, 55}, {0.008839, 47},
    {0.010490, 40}, {0.016994, 31}, {0.023659, 21},
};
constexpr size_t kGridRows = std::size(kGrid);
static_assert(kGridRows == 163);

// First cell index of every row.
constexpr std::array<uint32_t, kGridRows + 1> makeFirstCells() {
    std::array<uint32_t, kGridRows + 1> first{};
    for (size_t i = 0; i < kGridRows; ++i) first[i + 1] = first[i] + kGrid[i].cells;
    return first;
}
constexpr auto kFirstCell = makeFirstCells();
static_assert(kFirstCell[kGridRows] == kGridCells);

// The equal-energy white point; a pixel off the grid is shown neutral.
constexpr double kNeutralU = 4.0 / 19.0;
constexpr double kNeutralV = 9.0 / 19.0;
// LogLuv32 stores u' and v' as (value * 410) truncated to a byte.
constexpr double kUVScale = 410.0;

const std::array<uint8_t, 32768>& logL16Bytes() {
    static const auto table = [] {
        std::array<uint8_t, 32768> t{};
        for (uint32_t m = 0; m < 32768; ++m) t[m] = SGILogDecode::toByte(SGILogDecode::luminance16(m));
        return t;
    }();
    return table;
}

}  // namespace

SGILogDecode::SGILogDecode(uint32_t bitsPerPixel) : bits_(bitsPerPixel == 24 || bitsPerPixel == 32 ? bitsPerPixel : 16) {}

uint8_t SGILogDecode::toByte(double v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 255;
    return uint8_t(std::min(255.0, std::floor(256.0 * std::sqrt(v))));
}

double SGILogDecode::luminance16(uint32_t logL) {
    const uint32_t magnitude = logL & 0x7FFF;
    if (magnitude == 0) return 0;
    const double y = std::exp2((magnitude + 0.5) / 256.0 - 64.0);
    return logL & 0x8000 ? -y : y;
}

double SGILogDecode::luminance10(uint32_t logL) {
    logL &= 0x3FF;
    if (logL == 0) return 0;
    return std::exp2((logL + 0.5) / 64.0 - 12.0);
}

bool SGILogDecode::uvFromIndex(uint32_t index, double& u, double& v) {
    if (index >= kGridCells) return false;
    // The last row whose first cell is at or before index.
    const size_t row = size_t(std::upper_bound(kFirstCell.begin(), kFirstCell.begin() + kGridRows, index) -
                              kFirstCell.begin()) - 1;
    const uint32_t column = index - kFirstCell[row];
    u = kGrid[row].uStart + (column + 0.5) * kCellSize;
    v = kVStart + (row + 0.5) * kCellSize;
    return true;
}

void SGILogDecode::xyzToRgb(double X, double Y, double Z, uint8_t* rgb) {
    // Linear sRGB primaries (IEC 61966-2-1).
    rgb[0] = toByte(3.2406 * X - 1.5372 * Y - 0.4986 * Z);
    rgb[1] = toByte(-0.9689 * X + 1.8758 * Y + 0.0415 * Z);
    rgb[2] = toByte(0.0557 * X - 0.2040 * Y + 1.0570 * Z);
}

void SGILogDecode::yuvToRgb(double Y, double u, double v, uint8_t* rgb) {
    if (!(Y > 0)) {
        rgb[0] = rgb[1] = rgb[2] = 0;
        return;
    }
    // u'v' to xy chromaticity, then XYZ at luminance Y.
    const double s = 1.0 / (6.0 * u - 16.0 * v + 12.0);
    const double x = 9.0 * u * s;
    const double y = 4.0 * v * s;
    xyzToRgb(x / y * Y, Y, (1.0 - x - y) / y * Y, rgb);
}

void SGILogDecode::readPlane(uint8_t* plane, uint32_t count, uint32_t stride) {
    DataSource& src = *source_;
    uint32_t i = 0;
    while (i < count) {
        const uint32_t c = src.getByte();
        if (c >= 128) {
            const uint8_t value = src.getByte();
            const uint32_t n = std::min(c - 126, count - i);
            for (uint32_t k = 0; k < n; ++k, ++i) plane[size_t(i) * stride] = value;
        } else {
            // A literal is read whole even where it overruns the row, so the
            // next row starts at a control byte.
            for (uint32_t k = 0; k < c; ++k, ++i) {
                const uint8_t value = src.getByte();
                if (i < count) plane[size_t(i) * stride] = value;
            }
        }
    }
}

void SGILogDecode::decode(uint8_t* out, uint32_t count) {
    if (count == 0) return;
    if (bits_ == 16) {
        // Two planes (high bytes, then low bytes) interleaved into big-endian
        // pairs, then mapped through the 8-bit table.
        std::vector<uint8_t> values(size_t(count) * 2);
        readPlane(values.data(), count, 2);
        readPlane(values.data() + 1, count, 2);
        const auto& table = logL16Bytes();
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t l = uint32_t(values[2 * i]) << 8 | values[2 * i + 1];
            out[i] = l & 0x8000 ? 0 : table[l];
        }
        return;
    }
    const uint32_t pixels = count / 3;
    std::memset(out + size_t(pixels) * 3, 0, count - pixels * 3);
    if (pixels == 0) return;
    if (bits_ == 24) {
        std::vector<uint8_t> raw(size_t(pixels) * 3);
        DecompressionMethod::decode(raw.data(), uint32_t(raw.size()));
        for (uint32_t i = 0; i < pixels; ++i) {
            const uint8_t* p = &raw[size_t(i) * 3];
            const uint32_t bits = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
            double u, v;
            if (!uvFromIndex(bits & 0x3FFF, u, v)) {
                u = kNeutralU;
                v = kNeutralV;
            }
            yuvToRgb(luminance10(bits >> 14), u, v, out + size_t(i) * 3);
        }
        return;
    }
    std::vector<uint8_t> planes(size_t(pixels) * 4);
    for (uint32_t k = 0; k < 4; ++k) readPlane(planes.data() + k, pixels, 4);
    for (uint32_t i = 0; i < pixels; ++i) {
        const uint8_t* p = &planes[size_t(i) * 4];
        const double y = luminance16(uint32_t(p[0]) << 8 | p[1]);
        yuvToRgb(y, (p[2] + 0.5) / kUVScale, (p[3] + 0.5) / kUVScale, out + size_t(i) * 3);
    }
}

}  // namespace tabrix
