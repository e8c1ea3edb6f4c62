/*
 * Builds one 256-entry table of per-channel output levels from an AdjustParams record and applies
 * it, both for colour adjustment and as the first pass of black-and-white conversion.
 */
#include "processing/adjust.h"

#include <algorithm>
#include <cmath>

namespace tabrix {

namespace {

int32_t percent(int32_t v) { return std::clamp(v, -100, 100); }

}  // namespace

ColorLut buildColorLut(const AdjustParams& params) {
    const bool gammaOn = std::isfinite(params.gamma) && params.gamma > 0;
    uint8_t g[256];
    if (gammaOn) {
        const double exponent = 1.0 / params.gamma;
        for (int i = 0; i < 256; ++i) {
            const double v = std::floor(255.0 * std::pow(i / 255.0, exponent) + 0.5);
            g[i] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
    }
    const int32_t brightness = percent(params.brightness);
    const int32_t offR = (percent(params.red) + brightness) * 255 / 100;
    const int32_t offG = (percent(params.green) + brightness) * 255 / 100;
    const int32_t offB = (percent(params.blue) + brightness) * 255 / 100;
    const int32_t c = percent(params.contrast) * 255 / 100;
    auto level = [&](int32_t v) {
        // Contrast 100 gives c = 255, so v = (v - 127) * 255: level 127 maps to 0 and 128 to 255.
        // Negative c pulls levels toward 128, and at -100 every level becomes 128.
        if (c > 0) v = (v - c / 2) * 255 / (256 - c);
        else if (c < 0) v = v + (v - 128) * c / 255;
        v = std::clamp(v, 0, 255);
        return gammaOn ? g[v] : uint32_t(v);
    };
    ColorLut table;
    for (int32_t i = 0; i < 256; ++i) {
        // Levels below solarize are inverted before negation, so solarize 0 or less changes none.
        int32_t x = i < params.solarize ? 255 - i : i;
        if (params.negate) x = 255 - x;
        table[size_t(i)] = level(x + offR) << 16 | level(x + offG) << 8 | level(x + offB);
    }
    return table;
}

bool adjustColours(ImageDocument& doc, const AdjustParams& params, Progress* progress) {
    const ColorLut table = buildColorLut(params);
    // A negative percentage goes out as its 16-bit two's complement, e.g. -50 becomes 65486.
    const uint32_t amount = uint16_t(int16_t(percent(params.colour)));
    return applyLookupTable(doc, table.data(), amount, progress);
}

AdjustParams blackWhiteParams(int32_t threshold) {
    AdjustParams p;
    // Threshold 0 gives zero offsets and a table split between 127 and 128; brightness is clamped
    // to 100, so thresholds above 201 act like 200.
    p.brightness = threshold / 2;
    p.contrast = 100;
    return p;
}

bool toBlackWhite(ImageDocument& doc, int32_t threshold, Progress* progress) {
    // Two passes: the document changes only when both are done.
    ImageDocument work = doc;
    const ColorLut table = buildColorLut(blackWhiteParams(threshold));
    if (!applyLookupTable(work, table.data(), 0, progress) || !thresholdToBlackWhite(work, progress)) return false;
    doc = std::move(work);
    return true;
}

}  // namespace tabrix
