#include <algorithm>
#include <iterator>
#include <string>

#include "formats/xpm/xpm.h"

namespace tabrix::xpm {

namespace {

// The name held in the entry, not pointed to: a table of pointers would be
// relocated, and its pages copied, at every start of the program.
struct NamedColour {
    char name[24];
    uint32_t rgb;
};

constexpr NamedColour kNames[] = {
#include "formats/xpm/x11_colours.inc"
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<uint32_t> parseColour(std::string_view text) {
    if (text.starts_with('#')) {
        text.remove_prefix(1);
        const size_t n = text.size();
        if (n == 0 || n % 3 != 0 || n > 12) return std::nullopt;
        const size_t digits = n / 3;
        uint32_t rgb = 0;
        for (size_t c = 0; c < 3; ++c) {
            uint32_t v = 0;
            for (size_t i = 0; i < digits; ++i) {
                const int d = hexDigit(text[c * digits + i]);
                if (d < 0) return std::nullopt;
                v = v << 4 | uint32_t(d);
            }
            // The top eight bits; a single digit stands for itself twice.
            const uint32_t byte = digits == 1 ? v * 17 : digits == 2 ? v : v >> (4 * (digits - 2));
            rgb = rgb << 8 | byte;
        }
        return rgb;
    }
    std::string key;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        key += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    const auto* end = std::end(kNames);
    const auto* at = std::lower_bound(std::begin(kNames), end, key,
                                      [](const NamedColour& e, const std::string& k) { return k.compare(e.name) > 0; });
    if (at == end || key != at->name) return std::nullopt;
    return at->rgb;
}

}  // namespace tabrix::xpm
