// Conversion scripts ("Tabrix Script" files): an ordered list of operations
// the converter applies to every picture, each with its parameters as named
// text values. 8-bit text; line 1 "Tabrix Script", then one line per
// operation, "Name;key=value;key=value", keys in ascending order.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/formatcode.h"
#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"
#include "processing/colour_depth.h"

namespace tabrix {

// Key text to value text, in ascending key order.
using ScriptKeyMap = std::map<std::string, std::string>;

namespace ConvertOperation {

// The operation codes, also a script line's type.
enum class Code : uint32_t {
    Mirror = 0, Rotate, Resize, Crop, BCC, RGB, Gamma, Negative, BlackWhite, Grayscale, IndexedColor, DeepColor,
    Blur, Soften, Sharpen, Filter, FileFormat, OutputDir, Resolution
};
constexpr uint32_t kCount = 19;

// The word of a script line ("Resize").
std::string_view scriptName(Code code);
// The string-table id of the name shown to the user (10110 ...).
uint32_t displayNameId(Code code);
// The code a script line's first field names, compared ignoring case.
std::optional<Code> codeForName(std::string_view name);

// An operation's parameters. read() takes what the map gives and keeps the
// current value for a key that is missing, does not parse or is out of
// range; write() stores every key.
class Parameters {
public:
    virtual ~Parameters() = default;
    virtual void read(const ScriptKeyMap& keys) = 0;
    virtual void write(ScriptKeyMap& keys) const = 0;
};

struct MirrorParams final : Parameters {
    enum Direction : uint32_t { Horizontal = 0, Vertical = 1 };  // left to right; top to bottom
    Direction direction = Horizontal;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct RotateParams final : Parameters {
    double angle = 0.0;  // degrees clockwise; finite
    bool resample = true;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct ResizeParams final : Parameters {
    enum Unit : uint32_t { Pixels = 0, Inches = 1, Millimetres = 2, Percent = 3 };
    double width = 640.0, height = 480.0;  // finite and above 0
    Unit unit = Pixels;
    bool letterbox = false;
    bool proportional = true;
    bool resample = true;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

// Bottom counts rows up from the bottom edge (the crop of processing/geometry.h).
struct CropParams final : Parameters {
    uint32_t left = 0, bottom = 0;     // 0 ... 2^31 - 1
    uint32_t width = 100, height = 100;  // 1 ... 2^31 - 1
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

// Any whole numbers are kept; the adjustment clamps them to -100 ... 100.
struct BCCParams final : Parameters {
    int32_t brightness = 0, contrast = 0, color = 0;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct RGBParams final : Parameters {
    int32_t red = 0, green = 0, blue = 0;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct GammaParams final : Parameters {
    double gamma = 1.0;  // finite and above 0
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct BlackWhiteParams final : Parameters {
    int32_t threshold = 0;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

// Palettes "adaptive", "system", "884", "676", "666"; dithers "none",
// "ordered", "diffusion".
struct IndexedColorParams final : Parameters {
    PaletteType palette = PaletteType::Adaptive;  // never Cube222: scripts have no word for it
    DitherType dither = DitherType::Diffusion;
    uint32_t colors = 256;  // 2 ... 256
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

// Blur, Soften and Sharpen.
struct SimpleFilterParams final : Parameters {
    uint32_t strength = 1;  // 1 ... 4
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct FilterParams final : Parameters {
    std::string filename;  // a filter file
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct FileFormatParams final : Parameters {
    FormatCode filetype{"BMP "};  // exactly four characters
    bool savemask = true;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

struct TargetDirParams final : Parameters {
    std::string dirname;
    bool useoriginaldir = false;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

// Metric counts dots per metre, as the document's resolution does.
struct ResolutionParams final : Parameters {
    enum Unit : uint32_t { English = 1, Metric = 2 };
    uint32_t horizontal = 300, vertical = 300;  // 1 ... 2^31 - 1
    Unit unit = English;
    void read(const ScriptKeyMap& keys) override;
    void write(ScriptKeyMap& keys) const override;
};

// The parameters of code at their defaults; null for the operations that
// take none (Negative, Grayscale, DeepColor).
std::unique_ptr<Parameters> createParameters(Code code);

}  // namespace ConvertOperation

struct ScriptOperation {
    ConvertOperation::Code code = ConvertOperation::Code::Mirror;
    std::unique_ptr<ConvertOperation::Parameters> params;  // null when the operation takes none

    // The parameters as their class (null when they are another's).
    template <class T>
    const T* as() const {
        return dynamic_cast<const T*>(params.get());
    }
};
using Script = std::vector<ScriptOperation>;

// An operation of code with default parameters.
ScriptOperation makeScriptOperation(ConvertOperation::Code code);

// A script file that cannot be read or written: the message (ScriptCannotRead,
// ScriptCannotWrite) and the file.
struct ScriptError {
    uint32_t message = 0;
    std::string path;
    // The message with the path in place of its %s.
    std::string text() const;
};

// The longest line, without its end, a script may hold. Longer lines refuse
// the whole file (after reading no more than this of them), and the writer
// refuses operations whose line would be longer.
constexpr uint32_t kScriptLineMax = 4096;

// Reads a script. Line ends may be "\r\n", "\n" or "\r"; a UTF-8 byte order
// mark before line 1 is skipped. Line 1 must begin with "Tabrix Script".
// Further lines are split at every ";": the first field names the
// operation (ignoring case; lines naming none are skipped, empty ones
// too), the others are "key=value" split at their first "=" (a field
// without one is a key with an empty value; of a key given twice the last
// counts). Keys are compared exactly, and nothing is trimmed. Throws
// ScriptError{ScriptCannotRead} for a stream without the header, with a NUL
// byte, with a line longer than kScriptLineMax, or that fails to read; the
// error's path is the stream's name.
Script readScript(InStream& stream);
// The same from a file; a file that cannot be opened, or a folder, gives
// ScriptCannotRead with the path.
Script readScriptFile(const std::string& path);

// "Tabrix Script\r\n", then each operation's line with "\r\n". Throws
// ScriptError{ScriptCannotWrite} before writing anything when a value holds
// ";", a line end or a NUL byte, or a line would be longer than
// kScriptLineMax: no reader would take it back. Stream failures pass through
// as OUTFILEERROR.
void writeScript(const Script& script, OutStream& stream);
// Through a temporary file in the target's folder that replaces the file
// (the file a link names, when the path is a link) only when complete.
// Throws ScriptError{ScriptCannotWrite} with the path.
void writeScriptFile(const Script& script, const std::string& path);

// One operation's line without its end ("Resize;height=480;...").
std::string scriptLine(const ScriptOperation& op);

// $TABRIX_SCRIPT, else the "Scripts" folder of the data folder; empty when
// neither is known.
std::string scriptFolder();
// "SCR" (a script) and "SCQ" (one shown on the Quick Script menu).
inline constexpr std::string_view kScriptExtension = "SCR";
inline constexpr std::string_view kQuickScriptExtension = "SCQ";
// A script by name: name itself when it names something other than a
// folder; else, for a name without "/", the first of NAME, NAME.SCR,
// NAME.SCQ, NAME.scr, NAME.scq in the script folder that is a file; else
// nothing.
std::optional<std::string> findScript(const std::string& name);

// What a script written on another system holds that cannot be used here:
// an output folder or a filter file named with a drive letter ("C:\...",
// "c:/...") or with backslashes. One entry per problem, in script order;
// empty when none. The converter refuses a script with problems before
// converting anything, so no folder is ever created under such a name.
struct ScriptProblem {
    size_t index = 0;  // of the operation
    std::string text;
};
std::vector<ScriptProblem> scriptProblems(const Script& script);

// The size a Resize gives the document's picture: px as given; in and mm
// through the document's resolution (dots per metre converted when that is
// its unit; a picture without a unit is taken at 72 dots per inch); pc of
// the picture's size. Each rounded to the nearest whole pixel within 1 ...
// 0x3FFFFFFF, then, when proportional without letterbox, the largest size
// of the picture's proportions inside that.
std::pair<uint32_t, uint32_t> scriptResizeSize(const ImageDocument& doc, const ConvertOperation::ResizeParams& params);

// Applies one operation to the document. FileFormat and OutputDir leave it
// alone. False when progress asked to stop. Throws what the operation
// throws (IMAGEERROR for a result too large, std::invalid_argument for a
// picture it cannot take).
bool applyScriptOperation(ImageDocument& doc, const ScriptOperation& op, Progress* progress);

// Applies the operations in order, asking progress after each whether to go
// on. The document changes only when every operation is done: on a stop
// (false) or an exception it is as it was.
bool applyScript(ImageDocument& doc, const Script& script, Progress* progress);

}  // namespace tabrix
