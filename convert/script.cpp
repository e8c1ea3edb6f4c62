// Conversion scripts read line by line with a bound on every line, written
// through a temporary file, and applied with the image operations.
#include "convert/script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include "core/settings.h"
#include "core/strings.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/user_folders.h"
#include "processing/adjust.h"
#include "processing/convolution.h"
#include "processing/filter_file.h"
#include "processing/geometry.h"
#include "processing/lookup.h"
#include "processing/resample.h"
#include "processing/text_in_file.h"

namespace tabrix {

namespace ConvertOperation {

namespace {

// Each operation's script name, paired with the message id of its display name.
struct OperationInfo {
    std::string_view name;
    uint32_t displayId;
};

// scriptName and displayNameId index this table by uint32_t(code), and codeForName returns Code(i)
// for the entry at position i. An entry's position is therefore its code, and reordering the table
// changes which names scripts read and write.
constexpr OperationInfo kOperations[kCount] = {
    {"Mirror", 10110},     {"Rotate", 10111},       {"Resize", 10112},     {"Crop", 10113},
    {"BCC", 10114},        {"RGB", 10115},          {"Gamma", 10116},      {"Negative", 10117},
    {"BlackWhite", 10118}, {"Grayscale", 10119},    {"IndexedColor", 10120}, {"DeepColor", 10121},
    {"Blur", 10122},       {"Soften", 10123},       {"Sharpen", 10124},    {"Filter", 10125},
    {"FileFormat", 10126}, {"OutputDir", 10127},    {"Resolution", 10128},
};

// Lowers ASCII letters only and does not depend on the locale; every byte outside A–Z passes
// through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Returns a pointer into the map, valid while the map is unchanged, or null when the key is
// absent. On null the readers below leave their value as it was.
const std::string* find(const ScriptKeyMap& keys, const char* key) {
    const auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
}

// A finite real; "1e999", "nan" and "inf" do not parse.
bool parseReal(std::string_view s, double& out) {
    // from_chars rejects a leading '+', so it is stripped first. A lone "+" becomes empty and
    // fails. Whitespace is not skipped, so " 1" fails, and the whole text must be consumed, so
    // "1.5x" fails.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double v;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // An overflowing "1e999" fails through ec. "nan" and "inf" parse but fail the isfinite test.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Follows the same rules as parseReal, for 64-bit integers. "1.0" fails because the parse stops at
// '.' before the end, and a value beyond int64 fails with result_out_of_range.
bool parseWhole(std::string_view s, int64_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    int64_t v;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    out = v;
    return true;
}

// The value of key when it is a whole number in min ... max.
template <class T>
void readWhole(const ScriptKeyMap& keys, const char* key, T& value, int64_t min, int64_t max) {
    int64_t v;
    // A missing key, text that does not parse, or a value outside [min, max] leaves value
    // untouched, so the defaults survive. For example, colors=300 with a maximum of 256 keeps the
    // previous count. Because the range is checked before T(v), the cast only sees values in the
    // caller's range.
    if (const std::string* s = find(keys, key); s && parseWhole(*s, v) && v >= min && v <= max) value = T(v);
}

// The value of key when it is a real above 0 (positive) or any finite real.
void readReal(const ScriptKeyMap& keys, const char* key, double& value, bool positive) {
    double v;
    // With positive set, "0" and "-2" are ignored. Without it, any finite value, negative or zero,
    // is taken.
    if (const std::string* s = find(keys, key); s && parseReal(*s, v) && (!positive || v > 0)) value = v;
}

// Matches exactly and with case: "Yes" or "1" leaves value as it was.
void readYesNo(const ScriptKeyMap& keys, const char* key, bool& value) {
    if (const std::string* s = find(keys, key)) {
        if (*s == "yes") value = true;
        if (*s == "no") value = false;
    }
}

// One of the words; the value becomes its partner.
template <class T, size_t N>
void readWord(const ScriptKeyMap& keys, const char* key, T& value, const std::pair<std::string_view, T> (&words)[N]) {
    // Matches words exactly and with case. A word not in the table leaves value unchanged.
    if (const std::string* s = find(keys, key))
        for (const auto& [word, v] : words)
            if (*s == word) value = v;
}

template <class T, size_t N>
std::string wordOf(T value, const std::pair<std::string_view, T> (&words)[N]) {
    // The inverse of readWord. A value missing from the table is written as the table's first
    // word; an unlisted direction, for example, comes out as "horizontal" and reads back as that.
    for (const auto& [word, v] : words)
        if (v == value) return std::string(word);
    return std::string(words[0].first);
}

// The shortest decimal that reads back to exactly this value.
std::string realText(double v) {
    // std::to_chars without a format gives the round-trip form. Its longest output for a double,
    // such as -2.2250738585072014e-308, is far under 64 characters, so ec is not checked.
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

const char* yesNo(bool v) { return v ? "yes" : "no"; }

// These word tables are what scripts contain. read and write use the same table for each key, so a
// written value reads back, and each table's first entry is wordOf's fallback.
constexpr std::pair<std::string_view, MirrorParams::Direction> kDirections[] = {
    {"horizontal", MirrorParams::Horizontal}, {"vertical", MirrorParams::Vertical}};
constexpr std::pair<std::string_view, ResizeParams::Unit> kResizeUnits[] = {
    {"px", ResizeParams::Pixels}, {"in", ResizeParams::Inches}, {"mm", ResizeParams::Millimetres},
    {"pc", ResizeParams::Percent}};
constexpr std::pair<std::string_view, PaletteType> kPalettes[] = {
    {"adaptive", PaletteType::Adaptive}, {"system", PaletteType::System}, {"884", PaletteType::Cube884},
    {"676", PaletteType::Cube676}, {"666", PaletteType::Cube666}};
constexpr std::pair<std::string_view, DitherType> kDithers[] = {
    {"none", DitherType::None}, {"ordered", DitherType::Ordered}, {"diffusion", DitherType::Diffusion}};
constexpr std::pair<std::string_view, ResolutionParams::Unit> kResolutionUnits[] = {
    {"english", ResolutionParams::English}, {"metric", ResolutionParams::Metric}};

constexpr int64_t kInt32Max = INT32_MAX;

}  // namespace

// A code outside the table gives an empty name. writeScript rejects such codes before it builds a
// line.
std::string_view scriptName(Code code) {
    return uint32_t(code) < kCount ? kOperations[uint32_t(code)].name : std::string_view();
}

// 0 stands for no display name, for codes outside the table.
uint32_t displayNameId(Code code) { return uint32_t(code) < kCount ? kOperations[uint32_t(code)].displayId : 0; }

// A linear, case-insensitive search. Checking the length first keeps std::equal from reading past
// name. "mirror" and "MIRROR" both give Code::Mirror.
std::optional<Code> codeForName(std::string_view name) {
    for (uint32_t i = 0; i < kCount; ++i) {
        const std::string_view known = kOperations[i].name;
        if (known.size() == name.size() &&
            std::equal(known.begin(), known.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); }))
            return Code(i);
    }
    return std::nullopt;
}

// Mirror's read and write share kDirections, so a written direction reads back.
void MirrorParams::read(const ScriptKeyMap& keys) { readWord(keys, "direction", direction, kDirections); }
void MirrorParams::write(ScriptKeyMap& keys) const { keys["direction"] = wordOf(direction, kDirections); }

void RotateParams::read(const ScriptKeyMap& keys) {
    // Any finite angle is accepted here, negative and zero included.
    readReal(keys, "angle", angle, false);
    readYesNo(keys, "resample", resample);
}
void RotateParams::write(ScriptKeyMap& keys) const {
    keys["angle"] = realText(angle);
    keys["resample"] = yesNo(resample);
}

void ResizeParams::read(const ScriptKeyMap& keys) {
    // Width and height must be above 0; a zero or negative value keeps the previous one.
    readReal(keys, "width", width, true);
    readReal(keys, "height", height, true);
    readWord(keys, "unit", unit, kResizeUnits);
    readYesNo(keys, "letterbox", letterbox);
    readYesNo(keys, "proportional", proportional);
    readYesNo(keys, "resample", resample);
}
void ResizeParams::write(ScriptKeyMap& keys) const {
    keys["width"] = realText(width);
    keys["height"] = realText(height);
    keys["unit"] = wordOf(unit, kResizeUnits);
    keys["letterbox"] = yesNo(letterbox);
    keys["proportional"] = yesNo(proportional);
    keys["resample"] = yesNo(resample);
}

void CropParams::read(const ScriptKeyMap& keys) {
    // left and bottom may be 0, but width and height start at 1. For example, width=0 is ignored.
    readWhole(keys, "left", left, 0, kInt32Max);
    readWhole(keys, "bottom", bottom, 0, kInt32Max);
    readWhole(keys, "width", width, 1, kInt32Max);
    readWhole(keys, "height", height, 1, kInt32Max);
}
void CropParams::write(ScriptKeyMap& keys) const {
    keys["left"] = std::to_string(left);
    keys["bottom"] = std::to_string(bottom);
    keys["width"] = std::to_string(width);
    keys["height"] = std::to_string(height);
}

void BCCParams::read(const ScriptKeyMap& keys) {
    // Any value in the 32-bit signed range is taken as given. "3000000000" keeps the default.
    readWhole(keys, "brightness", brightness, INT32_MIN, INT32_MAX);
    readWhole(keys, "contrast", contrast, INT32_MIN, INT32_MAX);
    readWhole(keys, "color", color, INT32_MIN, INT32_MAX);
}
void BCCParams::write(ScriptKeyMap& keys) const {
    keys["brightness"] = std::to_string(brightness);
    keys["contrast"] = std::to_string(contrast);
    keys["color"] = std::to_string(color);
}

void RGBParams::read(const ScriptKeyMap& keys) {
    readWhole(keys, "red", red, INT32_MIN, INT32_MAX);
    readWhole(keys, "green", green, INT32_MIN, INT32_MAX);
    readWhole(keys, "blue", blue, INT32_MIN, INT32_MAX);
}
void RGBParams::write(ScriptKeyMap& keys) const {
    keys["red"] = std::to_string(red);
    keys["green"] = std::to_string(green);
    keys["blue"] = std::to_string(blue);
}

// Gamma must be above 0.
void GammaParams::read(const ScriptKeyMap& keys) { readReal(keys, "gamma", gamma, true); }
void GammaParams::write(ScriptKeyMap& keys) const { keys["gamma"] = realText(gamma); }

void BlackWhiteParams::read(const ScriptKeyMap& keys) {
    readWhole(keys, "threshold", threshold, INT32_MIN, INT32_MAX);
}
void BlackWhiteParams::write(ScriptKeyMap& keys) const { keys["threshold"] = std::to_string(threshold); }

void IndexedColorParams::read(const ScriptKeyMap& keys) {
    readWord(keys, "palette", palette, kPalettes);
    readWord(keys, "dither", dither, kDithers);
    // colors must be 2 to 256. applyScriptOperation clamps the count again for parameters that
    // were not read from a script.
    readWhole(keys, "colors", colors, 2, 256);
}
void IndexedColorParams::write(ScriptKeyMap& keys) const {
    keys["palette"] = wordOf(palette, kPalettes);
    keys["dither"] = wordOf(dither, kDithers);
    keys["colors"] = std::to_string(colors);
}

// 1 to 4 is also the range simpleFilter clamps to, so each strength picks one of four kernels.
void SimpleFilterParams::read(const ScriptKeyMap& keys) { readWhole(keys, "strength", strength, 1, 4); }
void SimpleFilterParams::write(ScriptKeyMap& keys) const { keys["strength"] = std::to_string(strength); }

void FilterParams::read(const ScriptKeyMap& keys) {
    // Taken verbatim, even when empty; an empty filename makes the Filter operation do nothing.
    if (const std::string* s = find(keys, "filename")) filename = *s;
}
void FilterParams::write(ScriptKeyMap& keys) const { keys["filename"] = filename; }

void FileFormatParams::read(const ScriptKeyMap& keys) {
    // Only text of exactly four characters sets filetype; anything else keeps it. write emits the
    // four bytes of filetype.c.
    if (const std::string* s = find(keys, "filetype"); s && s->size() == 4) filetype = FormatCode::fromString(*s);
    readYesNo(keys, "savemask", savemask);
}
void FileFormatParams::write(ScriptKeyMap& keys) const {
    keys["filetype"] = std::string(filetype.c.data(), 4);
    keys["savemask"] = yesNo(savemask);
}

void TargetDirParams::read(const ScriptKeyMap& keys) {
    // Taken verbatim; scriptProblems flags a folder with a drive letter or backslashes.
    if (const std::string* s = find(keys, "dirname")) dirname = *s;
    readYesNo(keys, "useoriginaldir", useoriginaldir);
}
void TargetDirParams::write(ScriptKeyMap& keys) const {
    keys["dirname"] = dirname;
    keys["useoriginaldir"] = yesNo(useoriginaldir);
}

void ResolutionParams::read(const ScriptKeyMap& keys) {
    // Each axis must be 1 or more.
    readWhole(keys, "horizontal", horizontal, 1, kInt32Max);
    readWhole(keys, "vertical", vertical, 1, kInt32Max);
    readWord(keys, "unit", unit, kResolutionUnits);
}
void ResolutionParams::write(ScriptKeyMap& keys) const {
    keys["horizontal"] = std::to_string(horizontal);
    keys["vertical"] = std::to_string(vertical);
    keys["unit"] = wordOf(unit, kResolutionUnits);
}

// Blur, Soften and Sharpen share SimpleFilterParams. Negative, Grayscale and DeepColor have no
// parameters and get null, as does any code outside the enum. Reading and writing skip operations
// with null params.
std::unique_ptr<Parameters> createParameters(Code code) {
    switch (code) {
        case Code::Mirror: return std::make_unique<MirrorParams>();
        case Code::Rotate: return std::make_unique<RotateParams>();
        case Code::Resize: return std::make_unique<ResizeParams>();
        case Code::Crop: return std::make_unique<CropParams>();
        case Code::BCC: return std::make_unique<BCCParams>();
        case Code::RGB: return std::make_unique<RGBParams>();
        case Code::Gamma: return std::make_unique<GammaParams>();
        case Code::BlackWhite: return std::make_unique<BlackWhiteParams>();
        case Code::IndexedColor: return std::make_unique<IndexedColorParams>();
        case Code::Blur:
        case Code::Soften:
        case Code::Sharpen: return std::make_unique<SimpleFilterParams>();
        case Code::Filter: return std::make_unique<FilterParams>();
        case Code::FileFormat: return std::make_unique<FileFormatParams>();
        case Code::OutputDir: return std::make_unique<TargetDirParams>();
        case Code::Resolution: return std::make_unique<ResolutionParams>();
        case Code::Negative:
        case Code::Grayscale:
        case Code::DeepColor: break;
    }
    return nullptr;
}

}  // namespace ConvertOperation

namespace {

using namespace ConvertOperation;
using tabrix::Resolution;

// readScript requires the first line to begin with this text; writeScript writes it followed by
// "\r\n".
constexpr std::string_view kHeader = "Tabrix Script";

// Both throw ScriptError with the path, which ScriptError::text puts in place of the message's
// "%s".
[[noreturn]] void cannotRead(const std::string& path) { throw ScriptError{msg::ScriptCannotRead, path}; }
[[noreturn]] void cannotWrite(const std::string& path) { throw ScriptError{msg::ScriptCannotWrite, path}; }

// Lines ending in "\r\n", "\n" or "\r", each bounded before it is stored.
class LineReader {
public:
    // Keeps a reference to the stream, so the stream must outlive the reader.
    explicit LineReader(InStream& in) : in_(in) {}

    // One line without its end; false at the end of the stream.
    bool next(std::string& line) {
        line.clear();
        int c = get();
        // The end of the stream before any byte ends the reading. A last line without a line end
        // is still returned, and an empty line returns true with an empty text.
        if (c < 0) return false;
        while (c >= 0 && c != '\n' && c != '\r') {
            // The check comes before each byte is stored, so memory stays bounded. A line of
            // exactly kScriptLineMax bytes is accepted, but one more byte throws. A NUL byte
            // throws as well.
            if (c == 0 || line.size() >= kScriptLineMax) cannotRead(in_.name());
            line.push_back(char(c));
            c = get();
        }
        // After a '\r' one byte is peeked. An '\n' belongs to the same "\r\n" end; any other byte
        // is kept for the next call, so "a\rb" reads as "a" then "b". The end of the stream after
        // '\r' stores nothing.
        if (c == '\r') {
            const int after = get();
            if (after >= 0 && after != '\n') pending_ = after;
        }
        return true;
    }

private:
    // A pending byte is returned first. readByte signals the end of the stream with
    // INFILEERROR::EndOfFile, which becomes -1; every other read error becomes ScriptCannotRead.
    int get() {
        if (pending_ >= 0) {
            const int c = pending_;
            pending_ = -1;
            return c;
        }
        try {
            return in_.readByte();
        } catch (INFILEERROR e) {
            if (e == INFILEERROR::EndOfFile) return -1;
            cannotRead(in_.name());
        }
    }

    InStream& in_;
    // -1: no byte pending. At most one byte is ever held.
    int pending_ = -1;
};

// Text that cannot stand in a value: the reader splits at ";" and at line ends.
bool writable(std::string_view value) {
    // The explicit length 4 keeps the NUL in the set, where a plain literal would stop at it. ';'
    // splits fields in readScript, and CR, LF and NUL end or reject lines in LineReader; '=' is
    // allowed because readScript splits a field only at its first '='.
    return value.find_first_of(std::string_view(";\r\n\0", 4)) == std::string_view::npos;
}

// The setting is read on each call. It supplies the fill colour for rotating and resizing.
uint32_t backgroundColour() {
    static constinit const NumericSetting kBackground{"Window\\BackgroundColor"};
    return kBackground.getColour();
}

// Dots per inch and per millimetre along one axis, each straight from the
// document's unit; a picture without a unit (or without a usable value) is
// taken at 72 dots per inch, the usual assumption of printing and drawing
// programs.
struct Density {
    double perInch, perMillimetre;
};
// A Metre unit means dots per metre. For example, 3780 gives 96.012 per inch and 3.78 per
// millimetre, and 300 dots per inch gives about 11.81 per millimetre. Any other unit, or a value
// that is not finite or not above 0, falls back to 72 per inch, about 2.835 per millimetre.
Density densityOf(double value, ResolutionUnit unit) {
    if (std::isfinite(value) && value > 0) {
        if (unit == ResolutionUnit::Inch) return {value, value / 25.4};
        if (unit == ResolutionUnit::Metre) return {value * 0.0254, value / 1000};
    }
    return {72.0, 72.0 / 25.4};
}

uint32_t pixelCount(double v) {
    // Rounds half up: 99.5 gives 100 and 0.4 gives 1. Results are capped at 0x3FFFFFFF.
    const double r = std::floor(v + 0.5);
    if (!(r >= 1)) return 1;  // NaN too
    return r > double(0x3FFFFFFF) ? 0x3FFFFFFFu : uint32_t(r);
}

// "C:/x", "d:" and any path with a backslash count; a plain "/x" does not.
bool looksForeign(std::string_view path) {
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    return drive || path.find('\\') != std::string_view::npos;
}

}  // namespace

// params is null for the operations that createParameters gives none.
ScriptOperation makeScriptOperation(Code code) { return ScriptOperation{code, createParameters(code)}; }

// Only the first "%s" is replaced. A pattern without one is returned as loaded, and writeScript's
// errors carry an empty path.
std::string ScriptError::text() const {
    const std::string_view pattern = loadString(message);
    std::string out(pattern);
    if (const size_t at = out.find("%s"); at != std::string::npos) out.replace(at, 2, path);
    return out;
}

// The first line must carry the header. Each later line is split at ';', its first field names the
// operation, and the rest are "key=value" fields. A later duplicate key replaces an earlier one,
// so "Resize;width=50;unit=pc;width=25" gives width 25.
Script readScript(InStream& stream) {
    LineReader lines(stream);
    std::string line;
    if (!lines.next(line)) cannotRead(stream.name());
    std::string_view first = line;
    // An optional three-byte prefix before the header is skipped.
    if (first.substr(0, 3) == "\xEF\xBB\xBF") first.remove_prefix(3);
    // A prefix match: a first line that continues after the header text is accepted, and a shorter
    // first line fails.
    if (first.substr(0, kHeader.size()) != kHeader) cannotRead(stream.name());
    Script script;
    while (lines.next(line)) {
        std::string_view rest = line;
        const size_t semi = rest.find(';');
        const std::optional<Code> code = codeForName(rest.substr(0, semi));
        // Blank lines and unknown operation names are skipped rather than failing the script.
        if (!code) continue;
        ScriptKeyMap keys;
        // With no ';' there are no fields, and the loop below never runs because semi stays npos.
        // "Mirror;" yields one field with an empty key and value, which no reader asks for.
        rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
        // semi never changes inside the loop, which ends at the break after the last field.
        while (semi != std::string_view::npos) {
            const size_t end = rest.find(';');
            const std::string_view field = rest.substr(0, end);
            const size_t eq = field.find('=');
            keys.insert_or_assign(std::string(field.substr(0, eq)),
                                  eq == std::string_view::npos ? std::string() : std::string(field.substr(eq + 1)));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
        ScriptOperation op = makeScriptOperation(*code);
        // Each params class reads only the keys it knows and ignores the others.
        if (op.params) op.params->read(keys);
        script.push_back(std::move(op));
    }
    return script;
}

// Open and read errors, a missing header and an over-long line all become ScriptCannotRead naming
// the path given, not the stream's name.
Script readScriptFile(const std::string& path) {
    try {
        TextInFile in(path);
        return readScript(in);
    } catch (INFILEERROR) {
        cannotRead(path);
    } catch (ScriptError&) {
        cannotRead(path);
    }
}

// Fields follow the map's iteration order, for example "Mirror;direction=vertical". An operation
// without params writes its name alone.
std::string scriptLine(const ScriptOperation& op) {
    std::string line(scriptName(op.code));
    if (!op.params) return line;
    ScriptKeyMap keys;
    op.params->write(keys);
    for (const auto& [key, value] : keys) line += ";" + key + "=" + value;
    return line;
}

// The whole text is built and checked before anything is written, so an unknown code, a value
// holding a separator, or a line longer than the reader accepts throws while the stream is still
// untouched. The text then goes out in a single writeText.
void writeScript(const Script& script, OutStream& stream) {
    std::string text(kHeader);
    text += "\r\n";
    for (const ScriptOperation& op : script) {
        if (uint32_t(op.code) >= kCount) throw ScriptError{msg::ScriptCannotWrite, std::string()};
        if (op.params) {
            ScriptKeyMap keys;
            op.params->write(keys);
            for (const auto& [key, value] : keys)
                if (!writable(value)) throw ScriptError{msg::ScriptCannotWrite, std::string()};
        }
        const std::string line = scriptLine(op);
        if (line.size() > kScriptLineMax) throw ScriptError{msg::ScriptCannotWrite, std::string()};
        text += line;
        text += "\r\n";
    }
    stream.writeText(std::string_view(text));
}

// The script is built in memory first, so a script that cannot be written fails before any file is
// opened. Every failure, whether a stream error or a ScriptError, becomes ScriptCannotWrite with
// the caller's path.
void writeScriptFile(const Script& script, const std::string& path) {
    try {
        MemoryOutFile memory;
        writeScript(script, memory);
        // A link stays a link: the file it names is replaced, beside itself.
        std::string target = path;
        // realpath with a null buffer allocates the result, which must be freed with free. For a
        // path that does not exist it fails, and the path is used as given.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
        struct stat old;
        const bool exists = ::stat(target.c_str(), &old) == 0;
        // An existing directory or other non-regular file is refused rather than replaced.
        if (exists && !S_ISREG(old.st_mode)) cannotWrite(path);
        int error = 0;
        AtomicFile file(target, &error);
        if (file.handle() < 0) cannotWrite(path);
        // Only an existing file has an owner and mode to carry over to the new one.
        if (exists) file.keepOwnerAndMode(old);
        OutFile out(file.release());
        const std::vector<uint8_t>& bytes = memory.data();
        out.write(bytes.data(), bytes.size());
        // Closing before commit() makes sure every byte is written out before the file is put in
        // place.
        out.close();
        if (!file.commit()) cannotWrite(path);
    } catch (OUTFILEERROR) {
        cannotWrite(path);
    } catch (ScriptError&) {
        cannotWrite(path);
    }
}

std::string scriptFolder() {
    // A non-empty TABRIX_SCRIPT overrides the data folder. Without a data folder the result is
    // empty and findScript finds nothing there.
    if (const char* env = std::getenv("TABRIX_SCRIPT"); env && *env) return env;
    const std::string data = dataFolder();
    return data.empty() ? std::string() : data + "/Scripts";
}

std::optional<std::string> findScript(const std::string& name) {
    if (name.empty()) return std::nullopt;
    struct stat st;
    // A name that exists as given, relative to the working directory or absolute and not a
    // directory, wins. A name holding '/' is never looked up in the script folder.
    if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return name;
    if (name.find('/') != std::string::npos) return std::nullopt;
    const std::string folder = scriptFolder();
    if (folder.empty()) return std::nullopt;
    // Tried in this order, regular files only. For example, "resize" tries folder/resize, then
    // folder/resize.SCR, and so on to folder/resize.scq.
    for (const char* suffix : {"", ".SCR", ".SCQ", ".scr", ".scq"}) {
        const std::string path = folder + "/" + name + suffix;
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return std::nullopt;
}

// Reports each OutputDir folder and Filter file that looksForeign flags, keyed by the operation's
// index; an empty name is not flagged.
std::vector<ScriptProblem> scriptProblems(const Script& script) {
    std::vector<ScriptProblem> problems;
    for (size_t i = 0; i < script.size(); ++i) {
        const ScriptOperation& op = script[i];
        if (const auto* dir = op.as<TargetDirParams>(); dir && looksForeign(dir->dirname))
            problems.push_back({i, "OutputDir: the folder \"" + dir->dirname +
                               "\" has a drive letter or backslashes (a script made on another system); give a "
                               "folder of this system"});
        if (const auto* filter = op.as<FilterParams>(); filter && looksForeign(filter->filename))
            problems.push_back({i, "Filter: the file \"" + filter->filename +
                               "\" has a drive letter or backslashes (a script made on another system); give a "
                               "file of this system"});
    }
    return problems;
}

// Turns the requested size into pixels: 4 inches at 300 dots per inch gives 1200, and 50 percent
// of a 1000×500 picture gives 500×250. Inches and millimetres use each axis's own density.
std::pair<uint32_t, uint32_t> scriptResizeSize(const ImageDocument& doc, const ResizeParams& p) {
    const uint32_t sw = doc.image().width(), sh = doc.image().height();
    const Resolution& r = doc.resolution();
    const Density dx = densityOf(r.x, r.unit), dy = densityOf(r.y, r.unit);
    double w = p.width, h = p.height;
    switch (p.unit) {
        case ResizeParams::Pixels: break;
        case ResizeParams::Inches: w *= dx.perInch, h *= dy.perInch; break;
        case ResizeParams::Millimetres: w *= dx.perMillimetre, h *= dy.perMillimetre; break;
        case ResizeParams::Percent: w = sw * w / 100, h = sh * h / 100; break;
    }
    uint32_t tw = pixelCount(w), th = pixelCount(h);
    // In proportional mode without a letterbox, one side is shrunk to keep the picture's shape.
    // For a 1000×500 picture and a 400×400 request, a=400000 and b=200000; a>b, so th becomes
    // ceil(200000/1000)=200, giving 400×200. Equal products keep both sides, and with a letterbox
    // the requested box stays whole.
    if (p.proportional && !p.letterbox && sw && sh) {
        // The largest size of the picture's proportions inside tw x th,
        // rounded up as the resize rounds it.
        const uint64_t a = uint64_t(sw) * th, b = uint64_t(sh) * tw;
        // (a + sh - 1) / sh is the ceiling of a / sh. The products fit in 64 bits, since both
        // factors are below 2^32.
        if (a < b) tw = uint32_t(std::max<uint64_t>(1, (a + sh - 1) / sh));
        if (a > b) th = uint32_t(std::max<uint64_t>(1, (b + sw - 1) / sw));
    }
    return {tw, th};
}

// Returns false only when an operation reports a stop. Each case uses the operation's params when
// they are of the expected type and the type's defaults otherwise.
bool applyScriptOperation(ImageDocument& doc, const ScriptOperation& op, Progress* progress) {
    // The kernel index is first + strength - 1, so Blur uses 0 to 3, Soften 4 to 7 and Sharpen 8
    // to 11; Sharpen at strength 2, for example, uses kernel 9. The clamp keeps the index inside
    // its group.
    auto simpleFilter = [&](uint32_t first) {
        const auto* p = op.as<SimpleFilterParams>();
        const uint32_t strength = p ? std::clamp<uint32_t>(p->strength, 1, 4) : 1;
        return convolve(doc, progress, *builtinKernel(first + strength - 1));
    };
    AdjustParams adjust;
    switch (op.code) {
        case Code::Mirror: {
            const auto* p = op.as<MirrorParams>();
            // Only Vertical flips; everything else, missing params included, mirrors horizontally.
            return p && p->direction == MirrorParams::Vertical ? flipVertical(doc, progress)
                                                               : mirrorHorizontal(doc, progress);
        }
        case Code::Rotate: {
            const RotateParams p = op.as<RotateParams>() ? *op.as<RotateParams>() : RotateParams();
            return rotateAngle(doc, progress, p.angle, p.resample, backgroundColour());
        }
        case Code::Resize: {
            const ResizeParams p = op.as<ResizeParams>() ? *op.as<ResizeParams>() : ResizeParams();
            const auto [w, h] = scriptResizeSize(doc, p);
            // Proportional resizing also centres the picture. scriptResizeSize has already shrunk
            // the size unless letterboxing is on.
            const uint32_t flags =
                p.proportional ? resizeflags::Proportional | resizeflags::CentreX | resizeflags::CentreY : 0;
            return p.resample ? resizeFiltered(doc, progress, w, h, flags, backgroundColour())
                              : resizePoint(doc, progress, w, h, flags, backgroundColour());
        }
        case Code::Crop: {
            // Qualified because two CropParams are in scope: the script's and the one cropScript
            // takes.
            const ConvertOperation::CropParams p =
                op.as<ConvertOperation::CropParams>() ? *op.as<ConvertOperation::CropParams>()
                                                      : ConvertOperation::CropParams();
            return cropScript(doc, progress, tabrix::CropParams{p.left, p.bottom, p.width, p.height});
        }
        case Code::BCC:
            // BCC, RGB, Gamma and Negative each set a few fields of a fresh AdjustParams and leave
            // the rest at its defaults.
            if (const auto* p = op.as<BCCParams>()) {
                adjust.brightness = p->brightness;
                adjust.contrast = p->contrast;
                adjust.colour = p->color;
            }
            return adjustColours(doc, adjust, progress);
        case Code::RGB:
            if (const auto* p = op.as<RGBParams>()) {
                adjust.red = p->red;
                adjust.green = p->green;
                adjust.blue = p->blue;
            }
            return adjustColours(doc, adjust, progress);
        case Code::Gamma:
            // Without params, gamma 1.0 is used.
            adjust.gamma = op.as<GammaParams>() ? op.as<GammaParams>()->gamma : 1.0;
            return adjustColours(doc, adjust, progress);
        case Code::Negative: adjust.negate = true; return adjustColours(doc, adjust, progress);
        case Code::BlackWhite:
            // Without params the threshold is 0.
            return toBlackWhite(doc, op.as<BlackWhiteParams>() ? op.as<BlackWhiteParams>()->threshold : 0, progress);
        case Code::Grayscale: return convertToGrey(doc, progress);
        case Code::IndexedColor: {
            const IndexedColorParams p = op.as<IndexedColorParams>() ? *op.as<IndexedColorParams>() : IndexedColorParams();
            // The clamp keeps the count in 2 to 256 even for parameters built without read().
            return reduceColors(doc, progress, std::clamp<uint32_t>(p.colors, 2, 256), ReduceOptions{p.palette, p.dither});
        }
        case Code::DeepColor: return toTrueColor(doc, progress);
        case Code::Blur: return simpleFilter(0);
        case Code::Soften: return simpleFilter(4);
        case Code::Sharpen: return simpleFilter(8);
        case Code::Filter: {
            const auto* p = op.as<FilterParams>();
            // A missing or empty filename is not a stop, so the operation returns true and leaves
            // the picture as it was.
            if (!p || p->filename.empty()) return true;
            ConvolutionKernel kernel;
            try {
                kernel = readFilterFile(resolveFilterFile(p->filename));  // as the command line finds it
            } catch (const FilterError&) {
                return true;  // a filter that cannot be read does nothing
            }
            return convolve(doc, progress, kernel);
        }
        case Code::Resolution: {
            const ResolutionParams p = op.as<ResolutionParams>() ? *op.as<ResolutionParams>() : ResolutionParams();
            // Metric is stored with the Metre unit, and anything else with Inch.
            setResolution(doc,
                          Resolution{double(p.horizontal), double(p.vertical),
                                             p.unit == ResolutionParams::Metric ? ResolutionUnit::Metre
                                                                                : ResolutionUnit::Inch},
                          true);
            return true;
        }
        // These two change nothing in the picture here.
        case Code::FileFormat:
        case Code::OutputDir: return true;
    }
    // Reached only for a code outside the enum, which leaves the picture as it was.
    return true;
}

bool applyScript(ImageDocument& doc, const Script& script, Progress* progress) {
    // Every operation builds its result aside, so a copy costs only counts.
    ImageDocument work = doc;
    // progress->step is given the count done and the total, and a true answer is taken as a stop.
    for (size_t i = 0; i < script.size(); ++i) {
        if (!applyScriptOperation(work, script[i], progress)) return false;
        if (progress && progress->step(uint32_t(i + 1), uint32_t(script.size()))) return false;
    }
    // The result is assigned back only after every operation has finished. A stop, or an exception
    // from an operation, leaves doc as it was.
    doc = work;
    return true;
}

}  // namespace tabrix
