#include "formats/pnm/pnm.h"

#include <algorithm>
#include <bit>

#include "formats/pnm/pnm_header.h"

namespace tabrix {

namespace {

bool isPam(InStream& stream) {
    uint8_t magic[2];
    stream.seek(0);
    stream.read(magic, 2);
    stream.seek(0);
    return magic[0] == 'P' && magic[1] == '7';
}

// A PAM file is reported as the member of the family its tuple type matches;
// a type Tabrix does not read goes by its depth.
bool detectPam(InStream& stream, DetectResult* result) {
    const auto header = readPamHeader(stream);
    if (!header) return false;
    FormatCode code;
    switch (header->tuple) {
        case PamTuple::BlackAndWhite: code = FormatCode("PBM "); break;
        case PamTuple::Grayscale: code = FormatCode("PGM "); break;
        case PamTuple::Rgb: code = FormatCode("PPM "); break;
        case PamTuple::Other: code = FormatCode(header->depth < 3 ? "PGM " : "PPM "); break;
    }
    const uint64_t bits = uint64_t(header->depth) * uint32_t(std::bit_width(header->maxValue));
    if (result) *result = {header->width, header->height, uint32_t(std::min<uint64_t>(bits, UINT32_MAX)), code};
    return true;
}

}  // namespace

std::unique_ptr<FileReader> DetectPNM::createReader(InStream& stream) const {
    try {
        if (isPam(stream)) return std::make_unique<ReadPAM>(stream);
    } catch (...) {
        // Too short for a magic number: the reader says so.
    }
    return std::make_unique<ReadPNM>(stream);
}

[[gnu::hot]] bool DetectPNM::detect(InStream& stream, DetectResult* result) const {
    if (isPam(stream)) return detectPam(stream, result);
    const auto header = readPnmHeader(stream);
    if (!header || header->width == 0 || header->height == 0) return false;
    // 65535 is the largest maximum the format allows (two bytes per sample).
    if (header->maxValue == 0 || header->maxValue > 65535) return false;
    uint32_t bits;
    FormatCode code;
    switch (header->type) {
        case '1': case '4':
            bits = 1;
            code = FormatCode("PBM ");
            break;
        case '2': case '5':
            bits = uint32_t(std::bit_width(header->maxValue));
            code = FormatCode("PGM ");
            break;
        default:
            bits = 3 * uint32_t(std::bit_width(header->maxValue));
            code = FormatCode("PPM ");
            break;
    }
    if (result) *result = {header->width, header->height, bits, code};
    return true;
}

}  // namespace tabrix
