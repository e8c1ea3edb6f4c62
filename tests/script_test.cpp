// Conversion scripts: every operation written and read back, the reading
// rules for hand-made and damaged files, the writer's refusals, finding a
// script by name, and applying a script (against the same chain of --op
// operations, and on the command line).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "convert/script.h"
#include "core/settings.h"
#include "core/strings.h"
#include "processing/convolution.h"
#include "processing/filter_file.h"
#include "processing/geometry.h"
#include "processing/operation_args.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

namespace tabrix {
namespace {

namespace fs = std::filesystem;
using Code = ConvertOperation::Code;

Script readText(const std::string& text, uint32_t bufferSize = 0) {
    MemoryInStream in(reinterpret_cast<const uint8_t*>(text.data()), text.size(), bufferSize);
    return readScript(in);
}

std::string writeText(const Script& script) {
    MemoryOutFile out;
    writeScript(script, out);
    const std::vector<uint8_t>& b = out.data();
    return std::string(b.begin(), b.end());
}

std::vector<std::string> linesOf(const Script& script) {
    std::vector<std::string> lines;
    for (const ScriptOperation& op : script) lines.push_back(scriptLine(op));
    return lines;
}

template <class T>
T& paramsOf(ScriptOperation& op) {
    return dynamic_cast<T&>(*op.params);
}

// One operation of each kind, every value away from its default.
Script everyOperation() {
    using namespace ConvertOperation;
    Script s;
    for (uint32_t c = 0; c < kCount; ++c) s.push_back(makeScriptOperation(Code(c)));
    paramsOf<MirrorParams>(s[0]).direction = MirrorParams::Vertical;
    auto& rotate = paramsOf<RotateParams>(s[1]);
    rotate.angle = -33.300000000000004;  // needs all 17 digits
    rotate.resample = false;
    auto& resize = paramsOf<ResizeParams>(s[2]);
    resize.width = 0.1;
    resize.height = 1e-300;
    resize.unit = ResizeParams::Millimetres;
    resize.letterbox = true;
    resize.proportional = false;
    resize.resample = false;
    paramsOf<ConvertOperation::CropParams>(s[3]) = ConvertOperation::CropParams{};
    auto& crop = paramsOf<ConvertOperation::CropParams>(s[3]);
    crop.left = 7, crop.bottom = 2147483647, crop.width = 1, crop.height = 33;
    auto& bcc = paramsOf<BCCParams>(s[4]);
    bcc.brightness = -100, bcc.contrast = 250, bcc.color = INT32_MIN;
    auto& rgb = paramsOf<RGBParams>(s[5]);
    rgb.red = 1, rgb.green = -2, rgb.blue = INT32_MAX;
    paramsOf<GammaParams>(s[6]).gamma = 2.2;
    paramsOf<BlackWhiteParams>(s[8]).threshold = -40;
    auto& indexed = paramsOf<IndexedColorParams>(s[10]);
    indexed.palette = PaletteType::Cube676, indexed.dither = DitherType::Ordered, indexed.colors = 2;
    paramsOf<SimpleFilterParams>(s[12]).strength = 2;
    paramsOf<SimpleFilterParams>(s[13]).strength = 3;
    paramsOf<SimpleFilterParams>(s[14]).strength = 4;
    paramsOf<FilterParams>(s[15]).filename = "/filters/edge = strong.FLT";
    auto& format = paramsOf<FileFormatParams>(s[16]);
    format.filetype = FormatCode("PNG "), format.savemask = false;
    auto& dir = paramsOf<TargetDirParams>(s[17]);
    dir.dirname = "/srv/out put", dir.useoriginaldir = true;
    auto& res = paramsOf<ResolutionParams>(s[18]);
    res.horizontal = 72, res.vertical = 2147483647, res.unit = ResolutionParams::Metric;
    return s;
}

// A folder of its own, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        char name[] = "/tmp/tabrix-script-XXXXXX";
        path = mkdtemp(name);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string path;
};

TEST(ScriptFile, EveryOperationReadsBackAsWritten) {
    const Script script = everyOperation();
    const std::string text = writeText(script);
    // The texts are fixed: other programs read them.
    EXPECT_EQ(text.substr(0, 15), "Tabrix Script\r\n");
    EXPECT_NE(text.find("\r\nResize;height=1e-300;letterbox=yes;proportional=no;resample=no;unit=mm;width=0.1\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\nRotate;angle=-33.300000000000004;resample=no\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nIndexedColor;colors=2;dither=ordered;palette=676\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nNegative\r\nBlackWhite;threshold=-40\r\nGrayscale\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nResolution;horizontal=72;unit=metric;vertical=2147483647\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nFileFormat;filetype=PNG ;savemask=no\r\n"), std::string::npos);

    const Script back = readText(text);
    ASSERT_EQ(back.size(), size_t(ConvertOperation::kCount));
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].code, Code(i));
    EXPECT_EQ(linesOf(back), linesOf(script));
    // Reals come back bit for bit.
    EXPECT_EQ(back[1].as<ConvertOperation::RotateParams>()->angle, -33.300000000000004);
    EXPECT_EQ(back[2].as<ConvertOperation::ResizeParams>()->height, 1e-300);
    EXPECT_EQ(writeText(back), text);

    // Through a file, in a small buffer too.
    TempFolder dir;
    writeScriptFile(script, dir.file("all.SCR"));
    EXPECT_EQ(testsupport::slurp(dir.file("all.SCR")), text);
    EXPECT_EQ(linesOf(readScriptFile(dir.file("all.SCR"))), linesOf(script));
    EXPECT_EQ(linesOf(readText(text, 7)), linesOf(script));

    // Names, display names and the operations without parameters.
    EXPECT_EQ(ConvertOperation::scriptName(Code::BCC), "BCC");
    EXPECT_EQ(loadString(ConvertOperation::displayNameId(Code::BCC)), "Brightness/Contrast/Color");
    EXPECT_EQ(loadString(ConvertOperation::displayNameId(Code::Resolution)), "Set Resolution");
    EXPECT_EQ(ConvertOperation::codeForName("deepcolor"), Code::DeepColor);
    EXPECT_FALSE(ConvertOperation::codeForName("DeepColour").has_value());
    for (Code c : {Code::Negative, Code::Grayscale, Code::DeepColor}) EXPECT_EQ(makeScriptOperation(c).params, nullptr);
}

// Each row: the operation lines after the header, and the lines the
// operations read write back.
TEST(ScriptFile, ReadingRules) {
    const std::string kResize = "height=480;letterbox=no;proportional=yes;resample=yes;unit=px;width=640";
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> expected;
    } cases[] = {
        {"a name in lower case, one key", "resize;width=100",
         {"Resize;height=480;letterbox=no;proportional=yes;resample=yes;unit=px;width=100"}},
        {"strength out of range", "Blur;strength=9\r\nSoften;strength=0\r\nSharpen;strength=4",
         {"Blur;strength=1", "Soften;strength=1", "Sharpen;strength=4"}},
        {"colors out of range", "IndexedColor;colors=300\r\nIndexedColor;colors=1\r\nIndexedColor;colors=2",
         {"IndexedColor;colors=256;dither=diffusion;palette=adaptive",
          "IndexedColor;colors=256;dither=diffusion;palette=adaptive",
          "IndexedColor;colors=2;dither=diffusion;palette=adaptive"}},
        {"filetype not four characters", "FileFormat;filetype=PNG\r\nFileFormat;filetype=TIFFX\r\nFileFormat;filetype=GIF ",
         {"FileFormat;filetype=BMP ;savemask=yes", "FileFormat;filetype=BMP ;savemask=yes",
          "FileFormat;filetype=GIF ;savemask=yes"}},
        {"enumerations are case-sensitive",
         "Mirror;direction=Vertical\r\nResize;unit=MM;resample=NO\r\nResolution;unit=Metric\r\n"
         "IndexedColor;palette=System;dither=None",
         {"Mirror;direction=horizontal", "Resize;" + kResize, "Resolution;horizontal=300;unit=english;vertical=300",
          "IndexedColor;colors=256;dither=diffusion;palette=adaptive"}},
        {"an unknown word keeps the value", "IndexedColor;palette=222;dither=fs",
         {"IndexedColor;colors=256;dither=diffusion;palette=adaptive"}},
        {"reals that are not finite", "Rotate;angle=nan\r\nRotate;angle=inf\r\nRotate;angle=1e999\r\nRotate;angle=-45",
         {"Rotate;angle=0;resample=yes", "Rotate;angle=0;resample=yes", "Rotate;angle=0;resample=yes",
          "Rotate;angle=-45;resample=yes"}},
        {"resize sizes must be above 0",
         "Resize;width=-5;height=0\r\nResize;width=NaN;height=-inf\r\nResize;width=+2.5;height=1e-3",
         {"Resize;" + kResize, "Resize;" + kResize,
          "Resize;height=0.001;letterbox=no;proportional=yes;resample=yes;unit=px;width=2.5"}},
        {"gamma of 0 or less", "Gamma;gamma=0\r\nGamma;gamma=-2\r\nGamma;gamma=inf\r\nGamma;gamma=0.45",
         {"Gamma;gamma=1", "Gamma;gamma=1", "Gamma;gamma=1", "Gamma;gamma=0.45"}},
        {"whole numbers", "Crop;left=-1;bottom=1.5;width=0;height=+7\r\nResolution;horizontal=-300;vertical=2147483648",
         {"Crop;bottom=0;height=7;left=0;width=100", "Resolution;horizontal=300;unit=english;vertical=300"}},
        {"adjustments keep any whole number", "BCC;brightness=500;contrast=-7;color=99999999999",
         {"BCC;brightness=500;color=0;contrast=-7"}},
        {"keys without a value", "Rotate;angle;resample\r\nOutputDir;dirname=/a;dirname;useoriginaldir=yes",
         {"Rotate;angle=0;resample=yes", "OutputDir;dirname=;useoriginaldir=yes"}},
        {"the last of a key twice counts", "BCC;brightness=10;brightness=20;contrast=5",
         {"BCC;brightness=20;color=0;contrast=5"}},
        {"unknown operations and keys", "Sepia;amount=3\r\nNegative;foo=1\r\nGamma;Gamma=2;gamma =3\r\n;width=5",
         {"Negative", "Gamma;gamma=1"}},
        {"values may hold '='", "OutputDir;dirname=/tmp/a=b", {"OutputDir;dirname=/tmp/a=b;useoriginaldir=no"}},
        {"nothing is trimmed", "Resize; width=100\r\n Negative\r\nGrayscale \r\nBlackWhite;threshold= 5",
         {"Resize;" + kResize, "BlackWhite;threshold=0"}},
        {"empty lines", "\r\n\r\nDeepColor\r\n\r\n", {"DeepColor"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(linesOf(readText("Tabrix Script\r\n" + c.body)), c.expected) << c.what;
}

// Whole files: the header, line ends, and what refuses the file.
TEST(ScriptFile, FileShapes) {
    const std::string kLongName = "OutputDir;dirname=";
    struct Case {
        const char* what;
        std::string text;
        int operations;  // -1: refused
    } cases[] = {
        {"empty", "", -1},
        {"header only, no line end", "Tabrix Script", 0},
        {"header only", "Tabrix Script\r\n", 0},
        {"the header's first 13 characters count", "Tabrix Script file v2\r\nNegative\r\n", 1},
        {"a short header", "Tabrix Scrip\r\nNegative\r\n", -1},
        {"the header in lower case", "tabrix script\r\nNegative\r\n", -1},
        {"header on line 2", "\r\nTabrix Script\r\nNegative\r\n", -1},
        {"a byte order mark", "\xEF\xBB\xBFTabrix Script\r\nNegative\r\n", 1},
        {"LF only", "Tabrix Script\nNegative\nGrayscale\n", 2},
        {"CR only", "Tabrix Script\rNegative\rGrayscale", 2},
        {"mixed", "Tabrix Script\r\rNegative\n\rGrayscale\r\n", 2},
        {"a NUL byte", std::string("Tabrix Script\r\nNeg\0ative\r\n", 26), -1},
        {"a NUL byte in the header", std::string("Tabrix\0Script\r\n", 15), -1},
        {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), -1},
        {"a line of 4096 characters", "Tabrix Script\r\n" + kLongName + std::string(4096 - kLongName.size(), 'a'), 1},
        {"a line of 4097 characters", "Tabrix Script\r\n" + kLongName + std::string(4097 - kLongName.size(), 'a'), -1},
        {"a line of 5000 characters", "Tabrix Script\r\nSepia;" + std::string(5000, 'a') + "\r\nNegative\r\n", -1},
    };
    for (const Case& c : cases) {
        if (c.operations < 0) {
            try {
                readText(c.text);
                ADD_FAILURE() << c.what << ": read";
            } catch (const ScriptError& e) {
                EXPECT_EQ(e.message, msg::ScriptCannotRead) << c.what;
            }
        } else {
            Script s;
            ASSERT_NO_THROW(s = readText(c.text)) << c.what;
            EXPECT_EQ(s.size(), size_t(c.operations)) << c.what;
        }
    }
    const Script longest = readText(cases[14].text);
    EXPECT_EQ(longest[0].as<ConvertOperation::TargetDirParams>()->dirname.size(), 4096 - kLongName.size());

    // A line of 10 MB is refused after at most a buffer beyond its first
    // 4096 characters.
    testsupport::EndlessStream huge("Tabrix Script\r\n", 'x', 10u << 20);
    EXPECT_THROW(readScript(huge), ScriptError);
    EXPECT_LE(huge.handedOut, 2u * InStream::kDefaultBufferSize);
}

TEST(ScriptFile, FilesThatCannotBeRead) {
    TempFolder dir;
    dir.put("binary.SCR", std::string("\0\1\2\3Tabrix Script\r\n", 19));
    dir.put("nul.SCR", std::string("Tabrix Script\r\nNegative\0\r\n", 26));
    fs::create_directory(dir.file("folder.SCR"));
    for (const std::string name : {"missing.SCR", "binary.SCR", "nul.SCR", "folder.SCR"}) {
        try {
            readScriptFile(dir.file(name));
            ADD_FAILURE() << name << " was read";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.message, msg::ScriptCannotRead);
            EXPECT_EQ(e.path, dir.file(name));
            EXPECT_EQ(e.text(), "Unable to read script file " + dir.file(name));
        }
    }
}

TEST(ScriptFile, WriterRefusesWhatCannotBeReadBack) {
    TempFolder dir;
    const std::string path = dir.file("old.SCR");
    dir.put("old.SCR", "Tabrix Script\r\nNegative\r\n");
    for (const std::string& bad : {std::string("/a;b"), std::string("/a\nb"), std::string("/a\rb"),
                                  std::string("/a\0b", 4), "/" + std::string(4096, 'd')}) {
        Script s;
        s.push_back(makeScriptOperation(Code::OutputDir));
        paramsOf<ConvertOperation::TargetDirParams>(s[0]).dirname = bad;
        try {
            writeScriptFile(s, path);
            ADD_FAILURE() << "written";
        } catch (const ScriptError& e) {
            EXPECT_EQ(e.message, msg::ScriptCannotWrite);
            EXPECT_EQ(e.text(), "Unable to write script file " + path);
        }
        EXPECT_EQ(testsupport::slurp(path), "Tabrix Script\r\nNegative\r\n");  // the old script stays
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);  // no temporary left

    Script one;
    one.push_back(makeScriptOperation(Code::Grayscale));
    // A folder that cannot be written, and a folder in the file's place.
    fs::create_directory(dir.file("locked"));
    fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    if (geteuid() != 0) {
        EXPECT_THROW(writeScriptFile(one, dir.file("locked/x.SCR")), ScriptError);
    }
    fs::create_directory(dir.file("taken.SCR"));
    EXPECT_THROW(writeScriptFile(one, dir.file("taken.SCR")), ScriptError);
    EXPECT_THROW(writeScriptFile(one, dir.file("no/such/folder/x.SCR")), ScriptError);

    // A link stays a link; the file it names takes the script.
    fs::create_symlink("old.SCR", dir.file("link.SCR"));
    writeScriptFile(one, dir.file("link.SCR"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link.SCR")));
    EXPECT_EQ(testsupport::slurp(path), "Tabrix Script\r\nGrayscale\r\n");
}

TEST(ScriptFile, FolderAndNames) {
    TempFolder dir;
    {
        testsupport::ScopedEnv script("TABRIX_SCRIPT", std::nullopt);
        testsupport::ScopedEnv home("HOME", "/home/someone");
        {
            testsupport::ScopedEnv xdg("XDG_DATA_HOME", "/data");
            EXPECT_EQ(scriptFolder(), "/data/tabrix/Scripts");
        }
        {
            testsupport::ScopedEnv xdg("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
            EXPECT_EQ(scriptFolder(), "/home/someone/.local/share/tabrix/Scripts");
        }
    }
    testsupport::ScopedEnv script("TABRIX_SCRIPT", dir.path);
    EXPECT_EQ(scriptFolder(), dir.path);
    dir.put("plain", "x");
    dir.put("web.SCR", "x");
    dir.put("quick.SCQ", "x");
    dir.put("lower.scr", "x");
    dir.put("both.SCR", "x");
    dir.put("both.SCQ", "x");
    fs::create_directory(dir.file("folder.SCR"));
    EXPECT_EQ(findScript("plain").value_or(""), dir.file("plain"));
    EXPECT_EQ(findScript("web").value_or(""), dir.file("web.SCR"));
    EXPECT_EQ(findScript("quick").value_or(""), dir.file("quick.SCQ"));
    EXPECT_EQ(findScript("lower").value_or(""), dir.file("lower.scr"));
    EXPECT_EQ(findScript("both").value_or(""), dir.file("both.SCR"));
    EXPECT_FALSE(findScript("folder").has_value());
    EXPECT_FALSE(findScript("nothing").has_value());
    EXPECT_FALSE(findScript("").has_value());
    EXPECT_EQ(findScript(dir.file("quick.SCQ")).value_or(""), dir.file("quick.SCQ"));  // a path as it is
    EXPECT_FALSE(findScript("sub/web").has_value());  // a path is not looked up
}

TEST(ScriptFile, ForeignFoldersAreReported) {
    struct Case {
        std::string dirname;
        bool foreign;
    } cases[] = {{"C:\\Pictures\\Out", true}, {"c:/pictures/out", true}, {"z:", true},  {"out\\sub", true},
                 {"/home/me/out", false},     {"", false},               {"1:/x", false}, {"out:put", false}};
    for (const Case& c : cases) {
        Script s;
        s.push_back(makeScriptOperation(Code::Negative));
        s.push_back(makeScriptOperation(Code::OutputDir));
        paramsOf<ConvertOperation::TargetDirParams>(s[1]).dirname = c.dirname;
        const std::vector<ScriptProblem> problems = scriptProblems(s);
        ASSERT_EQ(problems.size(), c.foreign ? 1u : 0u) << c.dirname;
        if (c.foreign) {
            EXPECT_EQ(problems[0].index, 1u);
            EXPECT_NE(problems[0].text.find("OutputDir: the folder \"" + c.dirname + "\""), std::string::npos);
        }
    }
    const Script s =
        readText("Tabrix Script\r\nFilter;filename=D:\\Filters\\edge.flt\r\nNegative\r\nOutputDir;dirname=C:\\Out\r\n");
    const std::vector<ScriptProblem> problems = scriptProblems(s);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].index, 0u);
    EXPECT_NE(problems[0].text.find("D:\\Filters\\edge.flt"), std::string::npos);
    EXPECT_EQ(problems[1].index, 2u);
}

// --- applying -----------------------------------------------------------

class ScriptApply : public testsupport::SettingsTest {};

ImageDocument picture(uint32_t w, uint32_t h, uint32_t seed = 5) {
    ImageDocument doc;
    doc.setImage(testsupport::trueColour(w, h, seed));
    return doc;
}

testsupport::Rgba rgbOf(const ImageDocument& doc) { return testsupport::toRgba(doc.image(), doc.alphaMask); }

void expectSamePicture(const ImageDocument& a, const ImageDocument& b) {
    const testsupport::Rgba x = rgbOf(a), y = rgbOf(b);
    ASSERT_EQ(x.width, y.width);
    ASSERT_EQ(x.height, y.height);
    EXPECT_TRUE(x.px == y.px);
}

TEST_F(ScriptApply, OutputFormatAndFolderLeaveThePictureAlone) {
    ImageDocument doc = picture(13, 9);
    doc.setResolution(150, 150, ResolutionUnit::Inch);
    const ImageDocument before = doc;
    const Script s = readText("Tabrix Script\r\nFileFormat;filetype=PNG ;savemask=no\r\nOutputDir;dirname=/tmp/x\r\n");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(applyScript(doc, s, nullptr));
    expectSamePicture(doc, before);
    EXPECT_EQ(doc.image().bitsPerPixel(), 24u);
    EXPECT_EQ(doc.resolution().x, 150);
    EXPECT_EQ(doc.resolution().unit, ResolutionUnit::Inch);
}

TEST_F(ScriptApply, ResizeUnits) {
    struct Case {
        const char* what;
        Resolution resolution;
        std::string line;
        uint32_t width, height;
    } cases[] = {
        {"pixels", {1, 1, ResolutionUnit::None}, "Resize;width=30;height=7.5;proportional=no", 30, 8},
        {"inches at 100 dpi", {100, 50, ResolutionUnit::Inch}, "Resize;unit=in;width=1.5;height=0.5;proportional=no",
         150, 25},
        {"inches from dots per metre", {3937.0079, 3937.0079, ResolutionUnit::Metre},
         "Resize;unit=in;width=1;height=2;proportional=no", 100, 200},
        {"millimetres from dots per metre", {4000, 2000, ResolutionUnit::Metre},
         "Resize;unit=mm;width=10;height=10;proportional=no", 40, 20},
        {"millimetres at 254 dpi", {254, 254, ResolutionUnit::Inch}, "Resize;unit=mm;width=1;height=3;proportional=no",
         10, 30},
        {"no unit: 72 dpi", {300, 300, ResolutionUnit::None}, "Resize;unit=in;width=1;height=0.5;proportional=no", 72,
         36},
        {"percent", {1, 1, ResolutionUnit::None}, "Resize;unit=pc;width=50;height=150;proportional=no", 20, 30},
        {"at least one pixel", {1, 1, ResolutionUnit::None}, "Resize;width=0.2;height=0.0001;proportional=no", 1, 1},
        {"proportional: fitted", {1, 1, ResolutionUnit::None}, "Resize;width=10;height=10", 10, 5},
        {"proportional: fitted, rounded up", {1, 1, ResolutionUnit::None}, "Resize;width=7;height=30", 7, 4},
        {"letterbox: the whole size", {1, 1, ResolutionUnit::None}, "Resize;width=10;height=10;letterbox=yes", 10, 10},
        {"letterbox without proportional", {1, 1, ResolutionUnit::None},
         "Resize;width=10;height=10;letterbox=yes;proportional=no", 10, 10},
    };
    for (const Case& c : cases) {
        ImageDocument doc = picture(40, 20);
        doc.setResolution(c.resolution.x, c.resolution.y, c.resolution.unit);
        const Script s = readText("Tabrix Script\r\n" + c.line);
        ASSERT_EQ(s.size(), 1u);
        const auto size = scriptResizeSize(doc, *s[0].as<ConvertOperation::ResizeParams>());
        EXPECT_EQ(size.first, c.width) << c.what;
        EXPECT_EQ(size.second, c.height) << c.what;
        ASSERT_TRUE(applyScript(doc, s, nullptr));
        EXPECT_EQ(doc.image().width(), c.width) << c.what;
        EXPECT_EQ(doc.image().height(), c.height) << c.what;
    }
    ImageDocument doc = picture(40, 20);
    const auto huge = scriptResizeSize(doc, *readText("Tabrix Script\r\nResize;width=1e300;height=1e12;proportional=no")[0]
                                                 .as<ConvertOperation::ResizeParams>());
    EXPECT_EQ(huge.first, 0x3FFFFFFFu);
    EXPECT_EQ(huge.second, 0x3FFFFFFFu);
}

// Letterbox bands take Window\BackgroundColor; without letterbox there are none.
TEST_F(ScriptApply, LetterboxBandsTakeTheBackground) {
    ASSERT_TRUE(settings::addOverride("Window\\BackgroundColor=255"));  // red, stored 0xBBGGRR
    ImageDocument doc;
    doc.setImage(Image(40, 20, 24, 0));  // black
    ASSERT_TRUE(applyScript(doc, readText("Tabrix Script\r\nResize;width=10;height=10;letterbox=yes"), nullptr));
    const testsupport::Rgba px = rgbOf(doc);
    ASSERT_EQ(px.width, 10u);
    ASSERT_EQ(px.height, 10u);
    EXPECT_EQ(px.at(5, 0)[0], 255);  // band above
    EXPECT_EQ(px.at(5, 0)[1], 0);
    EXPECT_EQ(px.at(5, 9)[0], 255);  // band below
    EXPECT_EQ(px.at(5, 5)[0], 0);    // the picture
}

// Bottom counts from the bottom edge; the masks are cut with the picture.
TEST_F(ScriptApply, CropCutsPictureAndMasks) {
    ImageDocument doc = picture(12, 10);
    doc.alphaMask = testsupport::maskOf(12, 10, false, 3);
    doc.pointerMask = testsupport::maskOf(12, 10, true, 4);
    const ImageDocument before = doc;
    ASSERT_TRUE(applyScript(doc, readText("Tabrix Script\r\nCrop;left=2;bottom=1;width=5;height=3"), nullptr));
    ASSERT_EQ(doc.image().width(), 5u);
    ASSERT_EQ(doc.image().height(), 3u);
    EXPECT_EQ(doc.alphaMask.width(), 5u);
    EXPECT_EQ(doc.alphaMask.height(), 3u);
    EXPECT_EQ(doc.pointerMask.width(), 5u);
    EXPECT_EQ(doc.pointerMask.height(), 3u);
    const testsupport::Rgba a = rgbOf(before), b = rgbOf(doc);
    const testsupport::Rgba pa = testsupport::toRgba(before.pointerMask, Image());
    const testsupport::Rgba pb = testsupport::toRgba(doc.pointerMask, Image());
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            // Rows 6, 7 and 8 of 10 from the top: one row is left below.
            EXPECT_EQ(std::vector<uint8_t>(b.at(x, y), b.at(x, y) + 4),
                      std::vector<uint8_t>(a.at(x + 2, y + 6), a.at(x + 2, y + 6) + 4));
            EXPECT_EQ(pb.at(x, y)[0], pa.at(x + 2, y + 6)[0]);
        }
}

TEST_F(ScriptApply, ResolutionIsSet) {
    ImageDocument doc = picture(4, 4);
    ASSERT_TRUE(applyScript(doc, readText("Tabrix Script\r\nResolution;horizontal=200;vertical=100"), nullptr));
    EXPECT_EQ(doc.resolution().x, 200);
    EXPECT_EQ(doc.resolution().y, 100);
    EXPECT_EQ(doc.resolution().unit, ResolutionUnit::Inch);
    ASSERT_TRUE(applyScript(doc, readText("Tabrix Script\r\nResolution;horizontal=5000;unit=metric"), nullptr));
    EXPECT_EQ(doc.resolution().x, 5000);
    EXPECT_EQ(doc.resolution().y, 300);
    EXPECT_EQ(doc.resolution().unit, ResolutionUnit::Metre);
}

// A filter file by path or by bare name in the filter folder; one that
// cannot be read does nothing.
TEST_F(ScriptApply, FilterFiles) {
    TempFolder dir;
    dir.put("edge.FLT", "Edge\r\n3 3\r\n0\r\n0 1\r\n0 -1 0\r\n-1 5 -1\r\n0 -1 0\r\n");
    dir.put("broken.FLT", "Broken\r\n2 2\r\n0\r\n0 1\r\n1 1\r\n1 1\r\n");
    ImageDocument expected = picture(11, 8);
    const ImageDocument before = expected;
    ASSERT_TRUE(convolve(expected, nullptr, readFilterFile(dir.file("edge.FLT"))));
    ASSERT_FALSE(rgbOf(expected).px == rgbOf(before).px);

    testsupport::ScopedEnv folder("TABRIX_FILTER", dir.path);
    for (const std::string& name : {dir.file("edge.FLT"), std::string("edge"), std::string("edge.FLT")}) {
        ImageDocument doc = before;
        ASSERT_TRUE(applyScript(doc, readText("Tabrix Script\r\nFilter;filename=" + name), nullptr));
        expectSamePicture(doc, expected);
    }
    for (const std::string& name : {dir.file("broken.FLT"), dir.file("missing.FLT"), std::string("missing"),
                                   std::string(""), dir.path}) {
        ImageDocument doc = before;
        ASSERT_TRUE(applyScript(doc, readText("Tabrix Script\r\nFilter;filename=" + name), nullptr));
        expectSamePicture(doc, before);
    }
}

// A stop between operations or inside one leaves the document as it was.
TEST_F(ScriptApply, StopLeavesTheDocumentAlone) {
    class StopAt : public Progress {
    public:
        StopAt(uint32_t done, uint32_t total) : done_(done), total_(total) {}
        bool step(uint32_t done, uint32_t total) override {
            calls.emplace_back(done, total);
            return done == done_ && total == total_;
        }
        std::vector<std::pair<uint32_t, uint32_t>> calls;

    private:
        uint32_t done_, total_;
    };
    const Script s = readText("Tabrix Script\r\nMirror\r\nNegative\r\nGrayscale\r\n");
    ImageDocument doc = picture(9, 7);
    const ImageDocument before = doc;
    StopAt between(1, 3);  // after the mirror
    EXPECT_FALSE(applyScript(doc, s, &between));
    expectSamePicture(doc, before);
    EXPECT_EQ(std::count(between.calls.begin(), between.calls.end(), std::make_pair(2u, 3u)), 0);  // no further step

    StopAt never(UINT32_MAX, 0);
    ImageDocument done = picture(9, 7);
    EXPECT_TRUE(applyScript(done, s, &never));
    EXPECT_EQ(done.image().bitsPerPixel(), 8u);  // grey
    for (uint32_t i = 1; i <= 3; ++i)
        EXPECT_EQ(std::count(never.calls.begin(), never.calls.end(), std::make_pair(i, 3u)), 1) << i;

    class Always : public Progress {
        bool step(uint32_t, uint32_t) override { return true; }
    } always;
    EXPECT_FALSE(applyScript(doc, s, &always));
    expectSamePicture(doc, before);
}

// A script gives what the same chain of --op operations gives.
TEST_F(ScriptApply, SameAsTheOperationChain) {
    const std::string script =
        "Tabrix Script\r\n"
        "Resize;width=31;height=17;unit=px;proportional=no;resample=yes\r\n"
        "Rotate;angle=12.5;resample=yes\r\n"
        "BCC;brightness=10;contrast=-20;color=30\r\n"
        "Sharpen;strength=2\r\n"
        "Grayscale\r\n";
    const std::vector<std::string> ops = {"resize=31x17,mitchell", "rotate=12.5,bilinear", "bcc=10,-20,30",
                                          "sharpen=2", "grey"};
    struct Chain {
        std::string script;
        std::vector<std::string> ops;
    } chains[] = {
        {script, ops},
        {"Tabrix Script\r\nMirror;direction=vertical\r\nMirror\r\nRGB;red=10;green=-5;blue=150\r\nGamma;gamma=1.8\r\n"
         "Negative\r\nBlur;strength=3\r\nSoften;strength=4\r\nIndexedColor;colors=16;palette=adaptive;dither=none\r\n"
         "DeepColor\r\nCrop;left=3;bottom=0;width=20;height=10\r\nBlackWhite;threshold=30\r\n",
         {"flip", "mirror", "rgb=10,-5,100", "gamma=1.8", "negative", "blur=3", "soften=4", "colors=16,adaptive,none",
          "truecolor", "crop=3,12,20,10", "bw=30"}},
        {"Tabrix Script\r\nResize;width=20;height=20;resample=no;letterbox=yes\r\nRotate;angle=-90;resample=no\r\n",
         {"resize=20x20,point,pad", "rotate=-90,nearest"}},
        {"Tabrix Script\r\nResize;width=20;height=20\r\n", {"resize=20x20,mitchell,fit"}},
    };
    for (const Chain& c : chains) {
        ImageDocument a = picture(40, 22, 9), b = a;
        ASSERT_TRUE(applyScript(a, readText(c.script), nullptr));
        for (const std::string& op : c.ops) ASSERT_TRUE(applyOperation(b, parseOperation(op), nullptr)) << op;
        expectSamePicture(a, b);
        EXPECT_EQ(a.image().bitsPerPixel(), b.image().bitsPerPixel());
    }
}

// --- the command line -----------------------------------------------------

testsupport::CliRun tabrix(const std::string& args) {
    return testsupport::runCommand("TABRIX_INI=/nonexistent-tabrix-test/Tabrix.INI " + std::string(TABRIX_BINARY) +
                                   " " + args);
}

TEST(ScriptCli, ScriptEqualsTheOperations) {
    TempFolder dir;
    const std::string png = std::string(TABRIX_TEST_DATA) + "/png/pngsuite/basn2c08.png";
    dir.put("chain.SCR",
            "Tabrix Script\r\nResize;width=45;height=21;proportional=no\r\nRotate;angle=30\r\n"
            "BCC;brightness=15;contrast=25;color=-40\r\nSharpen;strength=3\r\nGrayscale\r\n"
            "FileFormat;filetype=GIF \r\nOutputDir;dirname=C:\\Out\r\n");
    const testsupport::CliRun byScript =
        tabrix("--decode " + png + " --script " + dir.file("chain.SCR") + " -o " + dir.file("script.pam"));
    ASSERT_EQ(byScript.status, 0) << byScript.err;
    const testsupport::CliRun byOps =
        tabrix("--decode " + png +
               " --op resize=45x21,mitchell --op rotate=30,bilinear --op bcc=15,25,-40 --op sharpen=3 --op grey -o " +
               dir.file("ops.pam"));
    ASSERT_EQ(byOps.status, 0) << byOps.err;
    const std::string scriptPam = testsupport::slurp(dir.file("script.pam"));
    EXPECT_FALSE(scriptPam.empty());
    EXPECT_TRUE(scriptPam == testsupport::slurp(dir.file("ops.pam")));

    // The script first, then --op; a name is found in the script folder.
    const testsupport::CliRun mixed =
        tabrix("--decode " + png + " --op rot90 --script " + dir.file("chain.SCR") + " -o " + dir.file("mixed.pam"));
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    const testsupport::CliRun ordered =
        tabrix("--decode " + png +
               " --op resize=45x21,mitchell --op rotate=30,bilinear --op bcc=15,25,-40 --op sharpen=3 --op grey "
               "--op rot90 -o " + dir.file("ordered.pam"));
    ASSERT_EQ(ordered.status, 0) << ordered.err;
    EXPECT_TRUE(testsupport::slurp(dir.file("mixed.pam")) == testsupport::slurp(dir.file("ordered.pam")));
    const testsupport::CliRun byName = testsupport::runCommand(
        "TABRIX_INI=/nonexistent-tabrix-test/Tabrix.INI TABRIX_SCRIPT=" + dir.path + " " + TABRIX_BINARY +
        " --decode " + png + " --script chain -o " + dir.file("named.pam"));
    EXPECT_EQ(byName.status, 0) << byName.err;
    EXPECT_TRUE(testsupport::slurp(dir.file("named.pam")) == scriptPam);
}

TEST(ScriptCli, MissingOrUnreadableScriptsAreUsageErrors) {
    TempFolder dir;
    dir.put("bad.SCR", "Not a script\r\n");
    const std::string png = std::string(TABRIX_TEST_DATA) + "/png/pngsuite/basn2c08.png";
    const std::string out = " -o " + dir.file("out.pam");
    struct Case {
        std::string args, message;
    } cases[] = {
        {"--decode " + png + out + " --script", "No script file was specified"},
        {"--decode " + png + out + " --script=", "No script file was specified"},
        {"--decode " + png + out + " --script " + dir.file("bad.SCR"), "Unable to read script file " + dir.file("bad.SCR")},
        {"--convert png " + png + out + " --script " + dir.file("none.SCR"),
         "Unable to read script file " + dir.file("none.SCR")},
        {"--decode " + png + out + " --script " + dir.path, "Unable to read script file " + dir.path},
        {"--info " + png + " --script " + dir.file("bad.SCR"), "--script"},
    };
    for (const Case& c : cases) {
        const testsupport::CliRun r = tabrix(c.args);
        EXPECT_EQ(r.status, 64) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_FALSE(fs::exists(dir.file("out.pam"))) << c.args;
    }
}

}  // namespace
}  // namespace tabrix
