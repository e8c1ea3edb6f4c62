#include "formats/fits/fits_header.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace tabrix {

namespace {

using Card = char[kFitsCardSize];

// The keyword occupies columns 1-8, padded with spaces.
bool hasKeyword(const Card& card, std::string_view keyword) {
    if (std::memcmp(card, keyword.data(), keyword.size()) != 0) return false;
    for (size_t i = keyword.size(); i < 8; ++i)
        if (card[i] != ' ') return false;
    return true;
}

// The value field after "= ", up to a comment ('/') and without surrounding spaces.
std::optional<std::string_view> valueOf(const Card& card) {
    if (card[8] != '=' || card[9] != ' ') return std::nullopt;
    std::string_view v(card + 10, kFitsCardSize - 10);
    v = v.substr(0, v.find('/'));
    const size_t first = v.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    v.remove_prefix(first);
    v = v.substr(0, v.find_last_not_of(' ') + 1);
    return v;
}

std::optional<int64_t> integerValue(const Card& card) {
    const auto v = valueOf(card);
    if (!v) return std::nullopt;
    std::string_view s = *v;
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    int64_t value;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<double> realValue(const Card& card) {
    const auto v = valueOf(card);
    if (!v) return std::nullopt;
    // FITS writes double-precision exponents with 'D'.
    char text[kFitsCardSize];
    size_t n = 0;
    for (char c : *v) text[n++] = (c == 'D' || c == 'd') ? 'E' : c;
    const char* begin = text;
    if (n > 0 && text[0] == '+') ++begin;
    double value;
    const auto [end, ec] = std::from_chars(begin, text + n, value);
    if (ec != std::errc() || end != text + n) return std::nullopt;
    return value;
}

}  // namespace

std::optional<FitsHeader> readFitsHeader(InStream& stream) {
    FitsHeader header;
    std::optional<int64_t> bitpix, naxis;
    std::optional<int64_t> axis[3];
    Card card;
    for (int n = 0; n < kFitsMaxHeaderBlocks * (kFitsBlockSize / kFitsCardSize); ++n) {
        stream.read(card, sizeof card);
        if (n == 0) {
            const auto v = valueOf(card);
            if (!hasKeyword(card, "SIMPLE") || !v || *v != "T") return std::nullopt;
            continue;
        }
        if (hasKeyword(card, "END")) {
            if (!bitpix || !naxis || *naxis < 0) return std::nullopt;
            header.bitpix = int32_t(*bitpix);
            header.naxis = uint32_t(*naxis);
            for (uint32_t i = 0; i < 3 && i < header.naxis; ++i) {
                if (!axis[i]) return std::nullopt;
                header.axis[i] = uint32_t(*axis[i]);
            }
            const int blocks = (n + 1 + kFitsBlockSize / kFitsCardSize - 1) / (kFitsBlockSize / kFitsCardSize);
            header.dataOffset = int64_t(blocks) * kFitsBlockSize;
            return header;
        }
        if (hasKeyword(card, "BITPIX")) {
            bitpix = integerValue(card);
            if (!bitpix || *bitpix < INT32_MIN || *bitpix > INT32_MAX) return std::nullopt;
        } else if (hasKeyword(card, "NAXIS")) {
            naxis = integerValue(card);
            if (!naxis || *naxis > UINT32_MAX) return std::nullopt;
        } else if (hasKeyword(card, "BZERO")) {
            const auto v = realValue(card);
            if (!v) return std::nullopt;
            header.bzero = *v;
        } else if (hasKeyword(card, "BSCALE")) {
            const auto v = realValue(card);
            if (!v) return std::nullopt;
            header.bscale = *v;
        } else if (hasKeyword(card, "DATAMIN")) {
            header.dataMin = realValue(card);  // a range it cannot read is no range
        } else if (hasKeyword(card, "DATAMAX")) {
            header.dataMax = realValue(card);
        } else {
            for (int i = 0; i < 3; ++i) {
                const char name[7] = {'N', 'A', 'X', 'I', 'S', char('1' + i), 0};
                if (!hasKeyword(card, name)) continue;
                axis[i] = integerValue(card);
                if (!axis[i] || *axis[i] < 0 || *axis[i] > UINT32_MAX) return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace tabrix
