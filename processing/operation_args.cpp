#include "processing/operation_args.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <vector>

#include "core/settings.h"
#include "processing/convolution.h"
#include "processing/filter_file.h"
#include "processing/palette_file.h"
#include "processing/resample.h"

namespace tabrix {

namespace {

constinit const NumericSetting kResizeResample{"Resize\\Resample"};
constinit const NumericSetting kRotateResample{"Rotate\\Resample"};
constinit const NumericSetting kBackgroundColour{"Window\\BackgroundColor"};

uint32_t settingBackground() { return kBackgroundColour.getColour(); }

std::vector<std::string_view> splitArgs(std::string_view args) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        const size_t comma = args.find(',', start);
        out.push_back(args.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

bool parseUnsigned(std::string_view s, uint32_t& out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseSigned(std::string_view s, int32_t& out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseNumber(std::string_view s, double& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(out);
}

bool parseColour(std::string_view s, uint32_t& out) {
    if (!s.empty() && s[0] == '#') s.remove_prefix(1);
    if (s.size() != 6) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

[[noreturn]] void fail(std::string_view name, const std::string& why) {
    throw OperationSyntaxError(std::string(name) + ": " + why);
}

void noArguments(std::string_view name, bool hasArgs) {
    if (hasArgs) fail(name, "takes no arguments");
}

ImageOperation parseResize(std::string_view name, const std::vector<std::string_view>& args) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Resize;
    const std::string_view size = args[0];
    const size_t x = size.find_first_of("xX");
    if (x == std::string_view::npos || !parseUnsigned(size.substr(0, x), op.width) ||
        !parseUnsigned(size.substr(x + 1), op.height))
        fail(name, "the size must be WIDTHxHEIGHT, for example 800x600");
    if (op.width == 0 || op.height == 0) fail(name, "width and height must be at least 1");
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "mitchell") {
            op.point = false;
        } else if (a == "point") {
            op.point = true;
        } else if (a == "fit") {
            op.fit = ImageOperation::Fit::Fit;
        } else if (a == "pad") {
            op.fit = ImageOperation::Fit::Pad;
        } else if (a.substr(0, 3) == "bg=") {
            uint32_t c;
            if (!parseColour(a.substr(3), c)) fail(name, "bg takes a colour RRGGBB in hexadecimal");
            op.background = c;
        } else {
            fail(name, "unknown argument '" + std::string(a) + "' (mitchell, point, fit, pad, bg=RRGGBB)");
        }
    }
    return op;
}

ImageOperation parseRotate(std::string_view name, const std::vector<std::string_view>& args) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Rotate;
    if (!parseNumber(args[0], op.degrees)) fail(name, "the angle must be a number of degrees");
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "bilinear") {
            op.bilinear = true;
        } else if (a == "nearest") {
            op.bilinear = false;
        } else if (a.substr(0, 3) == "bg=") {
            uint32_t c;
            if (!parseColour(a.substr(3), c)) fail(name, "bg takes a colour RRGGBB in hexadecimal");
            op.background = c;
        } else {
            fail(name, "unknown argument '" + std::string(a) + "' (bilinear, nearest, bg=RRGGBB)");
        }
    }
    return op;
}

ImageOperation parseCrop(std::string_view name, const std::vector<std::string_view>& args) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Crop;
    int32_t v[4];
    if (args.size() != 4) fail(name, "takes LEFT,TOP,WIDTH,HEIGHT");
    for (int i = 0; i < 4; ++i)
        if (!parseSigned(args[size_t(i)], v[i])) fail(name, "takes LEFT,TOP,WIDTH,HEIGHT as whole numbers");
    if (v[0] < 0 || v[1] < 0) fail(name, "left and top must not be negative");
    if (v[2] <= 0 || v[3] <= 0) fail(name, "width and height must be at least 1");
    if (int64_t(v[0]) + v[2] > INT32_MAX || int64_t(v[1]) + v[3] > INT32_MAX) fail(name, "the rectangle is too large");
    op.crop = {v[0], v[1], v[0] + v[2], v[1] + v[3]};
    return op;
}

ImageOperation parseColors(std::string_view name, const std::vector<std::string_view>& args) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Colors;
    if (!parseUnsigned(args[0], op.count) || op.count < 2 || op.count > 256)
        fail(name, "the colour count must be a number from 2 to 256");
    static const std::pair<std::string_view, PaletteType> kPalettes[] = {
        {"adaptive", PaletteType::Adaptive}, {"system", PaletteType::System}, {"222", PaletteType::Cube222},
        {"884", PaletteType::Cube884},       {"676", PaletteType::Cube676},   {"666", PaletteType::Cube666}};
    static const std::pair<std::string_view, DitherType> kDithers[] = {
        {"none", DitherType::None}, {"ordered", DitherType::Ordered}, {"fs", DitherType::Diffusion}};
    bool paletteGiven = false, ditherGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        bool known = false;
        for (const auto& [word, type] : kPalettes)
            if (args[i] == word) {
                if (paletteGiven) fail(name, "give one palette type");
                op.reduce.palette = type;
                known = paletteGiven = true;
            }
        for (const auto& [word, type] : kDithers)
            if (args[i] == word) {
                if (ditherGiven) fail(name, "give one dither type");
                op.reduce.dither = type;
                known = ditherGiven = true;
            }
        if (!known)
            fail(name, "unknown argument '" + std::string(args[i]) +
                           "' (adaptive, system, 884, 676, 666, 222; none, ordered, fs)");
    }
    return op;
}

ImageOperation parseResolution(std::string_view name, const std::vector<std::string_view>& args) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Resolution;
    std::vector<double> values;
    double scale = 1;
    op.resolution.unit = ResolutionUnit::Inch;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        double v;
        if (values.size() < 2 && i == values.size() && parseNumber(a, v)) {
            if (!(v > 0) || v > 4294967295.0) fail(name, "a resolution must be a positive number");
            values.push_back(v);
        } else if (i > 0 && i == args.size() - 1 && (a == "inch" || a == "metric" || a == "cm" || a == "none")) {
            if (a == "inch") op.resolution.unit = ResolutionUnit::Inch;
            if (a == "metric") op.resolution.unit = ResolutionUnit::Metre;
            if (a == "cm") op.resolution.unit = ResolutionUnit::Metre, scale = 100;
            if (a == "none") op.resolution.unit = ResolutionUnit::None;
        } else {
            fail(name, "takes X[,Y][,inch|cm|metric|none] with positive numbers");
        }
    }
    if (values.empty()) fail(name, "takes X[,Y][,inch|cm|metric|none] with positive numbers");
    op.resolution.x = values[0] * scale;
    op.resolution.y = (values.size() > 1 ? values[1] : values[0]) * scale;
    return op;
}

// Whole numbers in -LIMIT ... LIMIT, one per argument.
std::vector<int32_t> parseWholeNumbers(std::string_view name, const std::vector<std::string_view>& args, size_t count,
                                       int32_t limit, const std::string& usage) {
    if (args.size() != count) fail(name, usage);
    std::vector<int32_t> v(count);
    for (size_t i = 0; i < count; ++i) {
        std::string_view a = args[i];
        if (!a.empty() && a[0] == '+') a.remove_prefix(1);
        if (!parseSigned(a, v[i]) || v[i] < -limit || v[i] > limit) fail(name, usage);
    }
    return v;
}

ImageOperation parseFilter(std::string_view name, std::string_view arg) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Filter;
    // A number names a built-in filter; anything else is a filter file.
    if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string_view::npos) {
        if (!parseUnsigned(arg, op.filterNumber) || op.filterNumber > kMosaicFilter)
            fail(name, "a filter number runs from 0 to 22 (tabrix --help ops lists them)");
    } else {
        op.filterFile = std::string(arg);
    }
    return op;
}

// blur, soften and sharpen: strength 1 to 4, the built-in filters from first.
ImageOperation parseStrength(std::string_view name, const std::vector<std::string_view>& args, uint32_t first) {
    ImageOperation op;
    op.kind = ImageOperation::Kind::Filter;
    uint32_t strength = 0;
    if (args.size() != 1 || !parseUnsigned(args[0], strength) || strength < 1 || strength > 4)
        fail(name, "the strength must be 1, 2, 3 or 4");
    op.filterNumber = first + strength - 1;
    return op;
}

}  // namespace

ImageOperation parseOperation(std::string_view text) {
    const size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    const bool hasArgs = eq != std::string_view::npos;
    const std::vector<std::string_view> args = splitArgs(hasArgs ? text.substr(eq + 1) : std::string_view());
    auto needArgs = [&] {
        if (!hasArgs || args[0].empty()) fail(name, "needs arguments (see tabrix --help ops)");
    };
    ImageOperation op;
    if (name == "resize") {
        needArgs();
        op = parseResize(name, args);
    } else if (name == "rotate") {
        needArgs();
        op = parseRotate(name, args);
    } else if (name == "crop") {
        needArgs();
        op = parseCrop(name, args);
    } else if (name == "colors" || name == "colours") {
        needArgs();
        op = parseColors(name, args);
    } else if (name == "palette") {
        needArgs();
        op.kind = ImageOperation::Kind::Palette;
        // The file name may hold commas; only a last ",fs" or ",none" is an option.
        std::string_view file = text.substr(eq + 1);
        const size_t comma = file.rfind(',');
        if (comma != std::string_view::npos && (file.substr(comma + 1) == "fs" || file.substr(comma + 1) == "none")) {
            op.diffuse = file.substr(comma + 1) == "fs";
            file = file.substr(0, comma);
        }
        if (file.empty()) fail(name, "needs a palette file");
        op.paletteFile = std::string(file);
    } else if (name == "resolution") {
        needArgs();
        op = parseResolution(name, args);
    } else if (name == "filter") {
        needArgs();
        op = parseFilter(name, text.substr(eq + 1));
    } else if (name == "blur" || name == "soften" || name == "sharpen") {
        needArgs();
        op = parseStrength(name, args, name == "blur" ? 0 : name == "soften" ? 4 : 8);
    } else if (name == "bcc") {
        needArgs();
        // Values past the ends are taken as the ends, as the dialogs offer them.
        const auto v = parseWholeNumbers(name, args, 3, 1000000, "takes BRIGHTNESS,CONTRAST,COLOR, whole numbers");
        op.kind = ImageOperation::Kind::Adjust;
        op.adjust.brightness = std::clamp(v[0], -100, 100);
        op.adjust.contrast = std::clamp(v[1], -100, 100);
        op.adjust.colour = std::clamp(v[2], -100, 100);
    } else if (name == "rgb") {
        needArgs();
        const auto v = parseWholeNumbers(name, args, 3, 1000000, "takes RED,GREEN,BLUE, whole numbers");
        op.kind = ImageOperation::Kind::Adjust;
        op.adjust.red = std::clamp(v[0], -100, 100);
        op.adjust.green = std::clamp(v[1], -100, 100);
        op.adjust.blue = std::clamp(v[2], -100, 100);
    } else if (name == "gamma") {
        needArgs();
        op.kind = ImageOperation::Kind::Adjust;
        if (args.size() != 1 || !parseNumber(args[0], op.adjust.gamma) || !(op.adjust.gamma > 0))
            fail(name, "the gamma must be a number greater than 0");
    } else if (name == "solarize") {
        needArgs();
        op.kind = ImageOperation::Kind::Adjust;
        op.adjust.solarize = parseWholeNumbers(name, args, 1, 256, "the level must be a whole number from 0 to 256")[0];
        if (op.adjust.solarize < 0) fail(name, "the level must be a whole number from 0 to 256");
    } else if (name == "bw") {
        needArgs();
        op.kind = ImageOperation::Kind::BlackWhite;
        op.threshold = parseWholeNumbers(name, args, 1, 255, "the threshold must be a whole number from -255 to 255")[0];
    } else {
        static const std::pair<std::string_view, ImageOperation::Kind> kPlain[] = {
            {"rot90", ImageOperation::Kind::Rot90}, {"rot180", ImageOperation::Kind::Rot180},
            {"rot270", ImageOperation::Kind::Rot270}, {"flip", ImageOperation::Kind::Flip},
            {"mirror", ImageOperation::Kind::Mirror}, {"truecolor", ImageOperation::Kind::TrueColor},
            {"truecolour", ImageOperation::Kind::TrueColor}, {"negative", ImageOperation::Kind::Adjust},
            {"grey", ImageOperation::Kind::Grey},           {"gray", ImageOperation::Kind::Grey}};
        bool found = false;
        for (const auto& [word, kind] : kPlain)
            if (name == word) {
                noArguments(name, hasArgs);
                op.kind = kind;
                op.adjust.negate = kind == ImageOperation::Kind::Adjust;
                found = true;
            }
        if (!found)
            throw OperationSyntaxError("'" + std::string(name) +
                                       "' is not an operation (tabrix --help ops lists them)");
    }
    op.text = std::string(text);
    return op;
}

bool applyOperation(ImageDocument& doc, const ImageOperation& op, Progress* progress) {
    using Kind = ImageOperation::Kind;
    const uint32_t background = op.background ? *op.background : settingBackground();
    switch (op.kind) {
        case Kind::Resize: {
            const bool point = op.point ? *op.point : !kResizeResample.enabled();
            uint32_t w = op.width, h = op.height, flags = 0;
            const uint32_t sw = doc.image().width(), sh = doc.image().height();
            if (op.fit == ImageOperation::Fit::Fit && sw && sh) {
                // The largest size of the picture's proportions inside w x h.
                const uint64_t a = uint64_t(sw) * h, b = uint64_t(sh) * w;
                if (a < b) w = uint32_t(std::max<uint64_t>(1, (a + sh - 1) / sh));
                if (a > b) h = uint32_t(std::max<uint64_t>(1, (b + sw - 1) / sw));
            } else if (op.fit == ImageOperation::Fit::Pad) {
                flags = resizeflags::Proportional | resizeflags::CentreX | resizeflags::CentreY;
            }
            return point ? resizePoint(doc, progress, w, h, flags, background)
                         : resizeFiltered(doc, progress, w, h, flags, background);
        }
        case Kind::Rotate:
            return rotateAngle(doc, progress, op.degrees, op.bilinear ? *op.bilinear : kRotateResample.enabled(),
                               background);
        case Kind::Rot90: return rotateQuarter(doc, progress, 1);
        case Kind::Rot180: return rotateQuarter(doc, progress, 2);
        case Kind::Rot270: return rotateQuarter(doc, progress, 3);
        case Kind::Flip: return flipVertical(doc, progress);
        case Kind::Mirror: return mirrorHorizontal(doc, progress);
        case Kind::Crop: {
            const SelectionRect& r = op.crop;
            if (uint32_t(r.left) >= doc.image().width() || uint32_t(r.top) >= doc.image().height())
                throw std::invalid_argument("the rectangle lies outside the picture (" +
                                            std::to_string(doc.image().width()) + "x" +
                                            std::to_string(doc.image().height()) + ")");
            return cropSelection(doc, progress, r);
        }
        case Kind::Colors: return reduceColors(doc, progress, op.count, op.reduce);
        case Kind::Palette: return mapToPalette(doc, readPaletteFile(op.paletteFile), op.diffuse, progress);
        case Kind::TrueColor: return toTrueColor(doc, progress);
        case Kind::Resolution: setResolution(doc, op.resolution, true); return true;
        case Kind::Filter: {
            if (!op.filterFile.empty()) return convolve(doc, progress, readFilterFile(op.filterFile));
            if (op.filterNumber == kMosaicFilter) return applyMosaic(doc, progress, background);
            return convolve(doc, progress, *builtinKernel(op.filterNumber));
        }
        case Kind::Adjust: return adjustColours(doc, op.adjust, progress);
        case Kind::Grey: return convertToGrey(doc, progress);
        case Kind::BlackWhite: return toBlackWhite(doc, op.threshold, progress);
    }
    return true;
}

namespace {

std::string filterList() {
    std::string text;
    for (uint32_t n = 0; n <= kMosaicFilter; ++n) {
        char line[96];
        std::snprintf(line, sizeof line, "                        %2u  %s\n", n,
                      n == kMosaicFilter ? "Apply the Mosaic effect" : builtinKernelName(n).c_str());
        text += line;
    }
    return text;
}

}  // namespace

std::string operationsHelp() {
    return std::string("Operations for --op NAME[=ARGS] (repeatable; applied in the order given):\n"
           "  resize=WxH[,mitchell|point][,fit|pad][,bg=RRGGBB]\n"
           "                      resize to W x H pixels; mitchell (filtered) or point\n"
           "                      (nearest); by default Resize\\Resample decides (mitchell).\n"
           "                      fit keeps the proportions inside W x H; pad keeps them,\n"
           "                      centred in exactly W x H with bands of the background\n"
           "  rotate=DEG[,bilinear|nearest][,bg=RRGGBB]\n"
           "                      turn by DEG degrees clockwise (negative: counter-\n"
           "                      clockwise) into the bounding box; the corners take the\n"
           "                      background (default Window\\BackgroundColor); by default\n"
           "                      Rotate\\Resample decides (bilinear)\n"
           "  rot90, rot180, rot270  exact quarter turns clockwise\n"
           "  flip                top to bottom\n"
           "  mirror              left to right\n"
           "  crop=L,T,W,H        keep W x H pixels from column L, row T (counted from\n"
           "                      the top left); cut to the picture\n"
           "  colors=N[,adaptive|system|884|676|666|222][,none|ordered|fs]\n"
           "                      reduce to at most N colours (2 to 256) with the palette\n"
           "                      (default adaptive) and dithering (default fs,\n"
           "                      Floyd-Steinberg)\n"
           "  palette=FILE.PAL[,fs]  map onto the colours of a palette file (JASC-PAL or\n"
           "                      Tabrix Palette), with Floyd-Steinberg when fs is given\n"
           "  truecolor           widen an indexed picture to 24-bit colour\n"
           "  resolution=X[,Y][,inch|cm|metric|none]\n"
           "                      set the resolution (dots per inch by default; metric is\n"
           "                      dots per metre)\n"
           "  filter=N|FILE.FLT   a built-in filter by number, or a filter file (a bare\n"
           "                      name is also looked for in the filter folder):\n") +
           filterList() +
           "  blur=1..4           the blurring filters 0 to 3, mild to very strong\n"
           "  soften=1..4         the softening filters 4 to 7\n"
           "  sharpen=1..4        the sharpening filters 8 to 11\n"
           "  bcc=B,C,K           brightness, contrast and colour (saturation) in percent,\n"
           "                      each -100 to 100 (values past the ends count as the end)\n"
           "  rgb=R,G,B           add R, G and B percent of full scale to each channel,\n"
           "                      -100 to 100\n"
           "  gamma=G             gamma correction, G greater than 0 (above 1 brightens)\n"
           "  solarize=T          invert the levels below T (0 to 256)\n"
           "  negative            invert every colour\n"
           "  grey, gray          8-bit grey levels from the luminance\n"
           "  bw=T                black and white: levels raised by T/2 percent (-255 to\n"
           "                      255), then cut at mid-grey; 0 cuts the picture as it is\n";
}

}  // namespace tabrix
