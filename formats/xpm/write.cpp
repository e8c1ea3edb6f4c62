// Writes XPM3 or XPM1 with one or two characters per pixel; pictures of more
// than 256 colours are reduced first.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/image.h"
#include "core/settings.h"
#include "formats/xpm/xpm.h"
#include "processing/colour_settings.h"

namespace tabrix {

namespace {

constinit const NumericSetting kSaveType{"SaveOptions\\XPM\\Type"};

// Printable characters that need no escape inside a C string.
constexpr std::string_view kKeyChars =
    " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^()_`'][{}|";

// The same picture indexed: exactly when it has at most 256 colours, else
// through the reduction the options name.
Image indexedPicture(const Image& image, const XpmSaveOptions& options, Progress& progress) {
    if (image.bitsPerPixel() == 8) return image;
    const uint32_t w = image.width(), h = image.height();
    std::unordered_map<uint32_t, uint8_t> index;
    Palette palette;
    for (uint32_t y = 0; y < h && index.size() <= 256; ++y) {
        const uint8_t* p = image.row(y);
        for (uint32_t x = 0; x < w; ++x, p += 3) {
            const uint32_t rgb = Palette::makeColor(p[2], p[1], p[0]);
            if (index.contains(rgb)) continue;
            if (!palette.append(rgb)) {
                index.emplace(rgb, 0);  // the 257th: too many
                break;
            }
            index.emplace(rgb, uint8_t(palette.count() - 1));
        }
    }
    if (index.size() > 256) {
        ImageDocument reduced;
        reduced.setImage(image);
        if (!reduceColors(reduced, &progress, std::clamp<uint32_t>(options.colourCount, 2, 256), options.reduce))
            throw OUTFILEERROR::Cancelled;
        return reduced.image();
    }
    Image out = Image::indexed(w, h, palette);
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.row(y);
        uint8_t* q = out.mutableRow(y);
        for (uint32_t x = 0; x < w; ++x, p += 3) q[x] = index.at(Palette::makeColor(p[2], p[1], p[0]));
    }
    return out;
}

std::string hexColour(uint32_t rgb) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s = "#";
    for (int shift = 20; shift >= 0; shift -= 4) s += kDigits[(rgb >> shift) & 15];
    return s;
}

}  // namespace

XpmSaveOptions XpmSaveOptions::fromSettings() {
    XpmSaveOptions o;
    o.type = kSaveType.get();
    const ColourReduction reduction = colourConvert256FromSettings();
    o.colourCount = reduction.count;
    o.reduce = reduction.options;
    return o;
}

void WriteXPM::write(ImageDocument& document, Progress& progress) {
    if (document.image().isEmpty()) throw std::invalid_argument("no picture to write");
    const Image image = indexedPicture(document.image(), options_, progress);
    const uint32_t w = image.width(), h = image.height();
    const Image& mask = document.alphaMask;
    const bool masked = mask.hasPixels() && mask.width() == w && mask.height() == h && mask.bitsPerPixel() == 8;
    const uint32_t entries = std::max<uint32_t>(image.palette().count(), 1);

    // Only the colours that show get a key; a transparent pixel takes None.
    constexpr int32_t kNone = 256;
    std::vector<int32_t> code(257, -1);
    uint32_t used = 0;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.row(y);
        const uint8_t* a = masked ? mask.row(y) : nullptr;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t entry = a && a[x] < 128 ? kNone : std::min<uint32_t>(p[x], entries - 1);
            if (code[entry] < 0) code[entry] = int32_t(used++);
        }
    }
    const uint32_t cpp = used <= kKeyChars.size() ? 1 : 2;
    auto keyOf = [&](uint32_t n) {
        std::string k;
        if (cpp == 2) k += kKeyChars[n / kKeyChars.size()];
        k += kKeyChars[n % kKeyChars.size()];
        return k;
    };
    std::vector<std::string> keys(257);
    for (uint32_t e = 0; e < 257; ++e)
        if (code[e] >= 0) keys[e] = keyOf(uint32_t(code[e]));
    // Entries in the order their keys were given.
    std::vector<uint32_t> order(used);
    for (uint32_t e = 0; e < 257; ++e)
        if (code[e] >= 0) order[uint32_t(code[e])] = e;
    auto colourOf = [&](uint32_t e) {
        return e == uint32_t(kNone) ? std::string("None")
                                     : hexColour(e < image.palette().count() ? image.palette()[e] : 0);
    };

    const bool xpm1 = options_.type != 0;
    const std::string sizes = std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(used) + " " +
                              std::to_string(cpp);
    std::string text;
    if (xpm1) {
        text = "#define image_format 1\n#define image_width " + std::to_string(w) + "\n#define image_height " +
               std::to_string(h) + "\n#define image_ncolors " + std::to_string(used) +
               "\n#define image_chars_per_pixel " + std::to_string(cpp) + "\nstatic char *image_colors[] = {\n";
        for (uint32_t i = 0; i < used; ++i)
            text += "\"" + keys[order[i]] + "\", \"" + colourOf(order[i]) + (i + 1 < used ? "\",\n" : "\"\n");
        text += "};\nstatic char *image_pixels[] = {\n";
    } else {
        text = "/* XPM */\nstatic char *image[] = {\n/* columns rows colors chars-per-pixel */\n\"" + sizes + "\",\n";
        for (uint32_t i = 0; i < used; ++i) text += "\"" + keys[order[i]] + " c " + colourOf(order[i]) + "\",\n";
        text += "/* pixels */\n";
    }
    stream_.writeText(text);

    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t* p = image.topRow(y);
        const uint8_t* a = masked ? mask.topRow(y) : nullptr;
        text = "\"";
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t entry = a && a[x] < 128 ? kNone : std::min<uint32_t>(p[x], entries - 1);
            text += keys[entry];
        }
        text += y + 1 < h ? "\",\n" : "\"\n};\n";
        stream_.writeText(text);
        if (progress.step(y + 1, h)) throw OUTFILEERROR::Cancelled;
    }
    document.formatCode = "XPM ";
}

}  // namespace tabrix
