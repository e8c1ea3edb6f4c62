/*
 * Turns "/" command-line arguments into start-up options in two passes. parseSlashOption
 * recognises an argument by the upper-cased first three letters of its keyword, looked up in
 * string 10007, and splits off the value after the first "=" or ":". applyStartupOptions then
 * walks the parsed options in order, so a later one overwrites an earlier. It converts values with
 * startupInteger or startupNumber and collects refused values as warnings. readLoadingSettings
 * reads the settings store, so it belongs after the settings file is known.
 */
#include "app/startup.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/settings_keys.h"
#include "core/strings.h"

namespace tabrix::app {

namespace {

// The text from the first sign or digit on.
std::string_view numberPart(std::string_view value) {
    // "x-12" gives "-12", and "=2.5" gives "2.5"; a value with no sign or digit gives an empty
    // view.
    const size_t at = value.find_first_of("+-0123456789");
    return at == std::string_view::npos ? std::string_view() : value.substr(at);
}

// A decimal number from the first sign or digit; none when there is none
// or it is not a finite number.
std::optional<double> startupNumber(std::string_view value) {
    const std::string text(numberPart(value));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // A lone "+" or "-" parses nothing, so end stays at the start and the value is refused;
    // "1e999" overflows to infinity and is refused by the finiteness test.
    if (end == text.c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// The list holds three-letter entries every four characters, and the result is the entry's slot
// number: a match at offset 32 gives 32 / 4 = 8. Only the word's first three characters are
// compared, lower-case letters upper-cased, so "gamma" and "GAMxyz" match the same entry. A
// shorter word is padded with zero bytes. Returns -1 when nothing matches.
int keywordIndex(std::string_view list, std::string_view word) {
    char key[3];
    for (int i = 0; i < 3; ++i) {
        const char c = word.size() > size_t(i) ? word[size_t(i)] : 0;
        key[i] = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
    }
    for (size_t pos = 0; pos + 3 <= list.size(); pos += 4)
        if (list.compare(pos, 3, std::string_view(key, 3)) == 0) return int(pos / 4);
    return -1;
}

}  // namespace

int32_t startupInteger(std::string_view value) {
    const std::string_view text = numberPart(value);
    if (text.empty()) return 0;
    // Digits past any 32-bit number clamp like a large one.
    int64_t v = 0;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '+' || text[0] == '-') ++i;
    // Capping the running value at 1000 on every digit keeps long digit strings from overflowing:
    // "-99999999999" stops at 1000 and clamps to -100. A "." ends the digits, so "12.7" gives 12.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (text[i] - '0'), 1000);
    return int32_t(std::clamp<int64_t>(negative ? -v : v, -100, 100));
}

std::optional<SlashOption> parseSlashOption(std::string_view arg) {
    if (arg.size() < 4 || arg[0] != '/') return std::nullopt;
    const size_t valueAt = arg.find_first_of("=:");
    // The head runs from after the slash to just before the first separator: "/gamma=2.2" gives
    // the head "gamma" and the value "2.2".
    const std::string_view head = arg.substr(1, valueAt == std::string_view::npos ? std::string_view::npos : valueAt - 1);
    // "/photos/a.png" has no separator, so its head is "photos/a.png", which contains "/" and is
    // left as a file.
    if (head.size() < 3 || head.find_first_of("/.") != std::string_view::npos) return std::nullopt;
    const int index = keywordIndex(loadString(10007), head);
    if (index < 0) return std::nullopt;
    SlashOption o;
    o.keyword = StartupKeyword(index);
    o.hasValue = valueAt != std::string_view::npos;
    if (o.hasValue) o.value = std::string(arg.substr(valueAt + 1));
    o.text = std::string(arg);
    return o;
}

StartupOptions applyStartupOptions(const std::vector<SlashOption>& options) {
    StartupOptions s;
    // The adjustment record is made only on the first colour option, so adjust stays empty when
    // none is given.
    auto record = [&s]() -> AdjustParams& {
        if (!s.adjust) s.adjust = AdjustParams{};
        return *s.adjust;
    };
    for (const SlashOption& o : options) {
        switch (o.keyword) {
            case StartupKeyword::Ini: s.ini = o.value; break;
            case StartupKeyword::Log: s.log = o.value; break;
            case StartupKeyword::Red: record().red = startupInteger(o.value); break;
            case StartupKeyword::Green: record().green = startupInteger(o.value); break;
            case StartupKeyword::Blue: record().blue = startupInteger(o.value); break;
            case StartupKeyword::Brightness: record().brightness = startupInteger(o.value); break;
            case StartupKeyword::Contrast: record().contrast = startupInteger(o.value); break;
            case StartupKeyword::Colour: record().colour = startupInteger(o.value); break;
            // Grey is the colour value at its lowest clamp, so a later /COL overrides it.
            case StartupKeyword::Grey: record().colour = -100; break;
            case StartupKeyword::Negative: record().negate = true; break;
            case StartupKeyword::Gamma: {
                // Outside 0.1 ... 10 a gamma table is black, white or nonsense.
                const std::optional<double> g = startupNumber(o.value);
                if (g && *g >= 0.1 && *g <= 10) record().gamma = *g;
                else s.warnings.push_back(o.text + ": a gamma from 0.1 to 10 is needed; ignored");
                break;
            }
            case StartupKeyword::WindowPlacement: {
                // The slot found in string 10008 is cast straight to WindowPlacement, so that
                // string's order must match the enum's. Every /WPO is appended in order.
                const int i = keywordIndex(loadString(10008), o.value);
                if (i >= 0) s.placements.push_back(WindowPlacement(i));
                else s.warnings.push_back(o.text + ": MIN, MAX, RES, FOR or ACT is needed; ignored");
                break;
            }
            case StartupKeyword::Show:
                s.show = true;
                // Only a value with a digit sets the number, so a bare /SHO keeps a number from an
                // earlier /SHO.
                if (!numberPart(o.value).empty()) s.showNumber = startupInteger(o.value);
                break;
            case StartupKeyword::Zoom: {
                const std::optional<double> z = startupNumber(o.value);
                // Out-of-range zooms are clamped, not refused: 5000 becomes 2000.
                if (z) s.zoom = std::clamp(*z, 0.0, 2000.0);
                else s.warnings.push_back(o.text + ": a zoom in percent is needed; ignored");
                break;
            }
            case StartupKeyword::Print:
                s.print = true;
                // True only when the value's first three letters are "NOD" in any case; each /PRI
                // sets it afresh.
                s.printWithoutDialog = keywordIndex("NOD", o.value) == 0;
                break;
            // Without a value, script and instance become present but empty strings.
            case StartupKeyword::Script: s.script = o.value; break;
            case StartupKeyword::SingleInstance: s.instance = o.value; break;
            case StartupKeyword::NewWindow: s.newWindow = true; break;
        }
    }
    return s;
}

void readLoadingSettings(StartupOptions& options) {
    options.startupMode = keys::kLoadingStartupMode.get();
    options.wildcardBehavior = keys::kLoadingWildcardBehavior.get();
    // /SIN turns single-instance mode on even when the Loading setting is off.
    options.singleInstance = options.instance.has_value() || keys::kLoadingSingleInstance.enabled();
}

}  // namespace tabrix::app
