// Slideshow files: the reading rules, the exact written layout, round trips,
// relative names, damaged input, atomic replacement and slide-setting copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <unistd.h>

#include "formats/registry.h"
#include "core/image.h"
#include "core/pipeline.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/strings.h"
#include "platform/settings_file.h"
#include "slideshow/slideshow.h"

#include "tests/settings_fixture.h"

using namespace tabrix;
using namespace std::string_literals;

namespace {

// buffer is passed through to MemoryInStream, and dir is the prefix for relative names.
// readSlideshow here gets only the stream and dir, with no format registry.
std::vector<Slide> readText(std::string_view text, std::string_view dir = {}, uint32_t buffer = 0) {
    MemoryInStream in(reinterpret_cast<const uint8_t*>(text.data()), text.size(), buffer);
    return readSlideshow(in, dir);
}

// Serialises into memory and returns the bytes as a string, so layouts can be compared exactly.
std::string writeText(const std::vector<Slide>& slides) {
    MemoryOutFile out;
    writeSlideshow(out, slides);
    const auto& d = out.data();
    return std::string(d.begin(), d.end());
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// serialNumber keeps its Slide default. Tests that compare against read results set it afterwards.
Slide make(std::string name, bool timer, uint32_t seconds, bool notesOn, std::string notes) {
    Slide s;
    s.fileName = std::move(name);
    s.useTimer = timer;
    s.displayTime = seconds;
    s.showNotes = notesOn;
    s.notes = std::move(notes);
    return s;
}

class Slideshow : public testsupport::SettingsTest {
protected:
    // After the base teardown, the settings file path is reset to empty so the next test does not
    // inherit it.
    void TearDown() override {
        SettingsTest::TearDown();
        settings::setFilePath("");
    }
};

// Worked examples. "DisplayTime +7 seconds" reads 7, "soon" keeps 5, and a huge number saturates
// to 4294967295. "Nope" counts as No and "Yesterday" as Yes, while "maybe" keeps the default.
// "DisplayTime Manual" turns the timer off but leaves displayTime at 5.
TEST_F(Slideshow, ReadingRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<Slide> expected;  // serial numbers are filled in below
    } cases[] = {
        {"a slide without a FileName line adds nothing",
         "Tabrix SlideShow\r\nBeginShow\r\nBeginImage\r\nUseTimer Yes\r\nEndImage\r\n"
         "BeginImage\r\nFileName b.png\r\nEndImage\r\nEndShow\r\n",
         {make("b.png", true, 5, false, "")}},
        {"lower-case keywords and values in any case",
         "tabrix slideshow\r\nbeginshow\r\n  beginimage\r\n   filename   x.gif\r\n   usetimer NO\r\n"
         "   displaytime 12\r\n   showinfo yes\r\n   information 'hi\r\n  endimage\r\n"
         "  BEGINIMAGE\r\n  FILENAME y.gif\r\n  USETIMER yes\r\n  DISPLAYTIME mAnUaL\r\n  ENDIMAGE\r\nendshow\r\n",
         {make("x.gif", false, 12, true, "hi"), make("y.gif", false, 5, false, "")}},
        {"Manual display time after UseTimer Yes is manual; Yes/No go by their prefix",
         "BeginShow\r\nBeginImage\r\nFileName a\r\nUseTimer Yes\r\nDisplayTime Manual\r\nShowInfo Nope\r\nEndImage\r\n"
         "BeginImage\r\nFileName b\r\nUseTimer No\r\nUseTimer Yesterday\r\nShowInfo maybe\r\nEndImage\r\nEndShow\r\n",
         {make("a", false, 5, false, ""), make("b", true, 5, false, "")}},
        {"a display time without digits keeps the default; a huge one saturates",
         "BeginShow\r\nBeginImage\r\nFileName a\r\nDisplayTime soon\r\nEndImage\r\n"
         "BeginImage\r\nFileName b\r\nDisplayTime +7 seconds\r\nEndImage\r\n"
         "BeginImage\r\nFileName c\r\nDisplayTime 99999999999999\r\nEndImage\r\nEndShow\r\n",
         {make("a", true, 5, false, ""), make("b", true, 7, false, ""), make("c", true, 4294967295u, false, "")}},
        {"slide lines outside a show, before BeginImage or after EndImage are ignored",
         "FileName z\r\nBeginImage\r\nFileName q\r\nEndImage\r\nBeginShow\r\nFileName r\r\nEndImage\r\n"
         "BeginImage\r\nFileName a\r\nEndImage\r\nEndImage\r\nDisplayTime 9\r\nEndShow\r\n"
         "BeginImage\r\nFileName s\r\nEndImage\r\n",
         {make("a", true, 5, false, "")}},
        {"a second BeginImage starts over; EndShow and end of file drop an open slide",
         "BeginShow\r\nBeginImage\r\nFileName lost\r\nDisplayTime 1\r\nBeginImage\r\nFileName kept\r\nEndImage\r\n"
         "BeginImage\r\nFileName dropped\r\nEndShow\r\nBeginShow\r\nBeginImage\r\nFileName eof\r\n",
         {make("kept", true, 5, false, "")}},
        {"the first keyword in list order wins, wherever it stands",
         "BeginShow\r\nBeginImage\r\nFileName my-UseTimer No.png\r\nInformation 'see FileName other.png\r\n"
         "Information plain text\r\nInformation ''quoted'\r\nEndImage\r\nEndShow\r\n",
         {make("other.png", true, 5, false, "plain text\r\n'quoted'")}},
        {"bare LF line ends, and a last line without one",
         "BeginShow\nBeginImage\nFileName a.png \nInformation '  two  \nEndImage\nEndShow",
         {make("a.png ", true, 5, false, "  two  ")}},
        {"bare CR line ends, as Mac text has them",
         "BeginShow\rBeginImage\rFileName a.png\rInformation 'one\rInformation 'two\rEndImage\rEndShow\r",
         {make("a.png", true, 5, false, "one\r\ntwo")}},
        {"after a first line ending in a bare CR, LF and CRLF end lines too",
         "BeginShow\rBeginImage\nFileName a.png\r\nEndImage\r\rBeginImage\rFileName b.png\rEndImage\rEndShow",
         {make("a.png", true, 5, false, ""), make("b.png", true, 5, false, "")}},
        {"after a first line ending in CRLF, a bare CR stays in the text",
         "BeginShow\r\nBeginImage\r\nFileName a\rb\r\nEndImage\r\nEndShow\r\n", {make("a\rb", true, 5, false, "")}},
    };
    for (const Case& c : cases) {
        std::vector<Slide> expected = c.expected;
        // Serial numbers are the slides' positions in the result, 0, 1, 2 and so on.
        for (size_t i = 0; i < expected.size(); ++i) expected[i].serialNumber = uint16_t(i);
        // A 16-byte buffer makes lines straddle refills.
        for (uint32_t buffer : {0u, 16u}) EXPECT_EQ(readText(c.text, {}, buffer), expected) << c.what;
    }
}

// Keywords are padded to fixed columns. ShowInfo and Information are written only when notes are
// shown or present: slide c has neither and gets no such lines, while slide d writes ShowInfo No
// to keep its text. Each note line gets a leading quote.
TEST_F(Slideshow, WrittenLayoutIsExact) {
    std::vector<Slide> slides = {
        make("/pics/a b.png", true, 5, true, "line one\r\nline 'two'\r\n  three"),
        make("/pics/c.gif", false, 120, false, ""),
        make("/pics/d.jpg", true, 0, false, "off but kept"),
    };
    const std::string expected =
        "Tabrix SlideShow\r\n"
        "BeginShow     \r\n"
        "   BeginImage    \r\n"
        "      FileName      /pics/a b.png\r\n"
        "      UseTimer      Yes\r\n"
        "      DisplayTime   5\r\n"
        "      ShowInfo      Yes\r\n"
        "      Information   'line one\r\n"
        "      Information   'line 'two'\r\n"
        "      Information   '  three\r\n"
        "   EndImage      \r\n"
        "   BeginImage    \r\n"
        "      FileName      /pics/c.gif\r\n"
        "      UseTimer      No\r\n"
        "      DisplayTime   120\r\n"
        "   EndImage      \r\n"
        "   BeginImage    \r\n"
        "      FileName      /pics/d.jpg\r\n"
        "      UseTimer      Yes\r\n"
        "      DisplayTime   0\r\n"
        "      ShowInfo      No\r\n"
        "      Information   'off but kept\r\n"
        "   EndImage      \r\n"
        "EndShow       \r\n";
    EXPECT_EQ(writeText(slides), expected);
    // An empty list still writes the header and the BeginShow/EndShow pair.
    EXPECT_EQ(writeText({}), "Tabrix SlideShow\r\nBeginShow     \r\nEndShow       \r\n");
}

// The notes cover blank lines, a bare CR inside a line and 8-bit bytes. The file names cover
// spaces and single quotes, and one display time is the largest uint32 value. All of them must
// survive a write and a read unchanged.
TEST_F(Slideshow, WriteThenReadGivesTheSameSlides) {
    std::vector<Slide> slides = {
        make("/a/plain.png", true, 5, false, ""),
        make("/a/with space and 'quote'.gif", false, 0, true, ""),
        make("/a/three.tif", true, 4294967295u, true, "one\r\ntwo\r\nthree"),
        make("/a/blank-lines.bmp", false, 30, false, "\r\nmiddle\r\n\r\n"),
        make("/a/cr.pcx", true, 1, true, "bare\rcr stays\r\n  indented\t"),
        make("/a/\xc3\xa9t\xc3\xa9.jpg", true, 77, false, "\xe2\x82\xac 8-bit text passes through"),
    };
    std::string text = writeText(slides);
    std::vector<Slide> back = readText(text);
    ASSERT_EQ(back.size(), slides.size());
    for (size_t i = 0; i < slides.size(); ++i) {
        slides[i].serialNumber = uint16_t(i);
        EXPECT_EQ(back[i], slides[i]) << i;
    }
    // Bare LF in notes becomes a line break of its own.
    std::vector<Slide> lf = {make("/x", true, 5, true, "a\nb")};
    EXPECT_EQ(readText(writeText(lf)).at(0).notes, "a\r\nb");
}

// The written text has UseTimer Yes and DisplayTime 5 but no ShowInfo line. So after the
// overrides, only showNotes falls back to the default.
TEST_F(Slideshow, MissingShowInfoReadsTheDefault) {
    Slide quiet = make("/q.png", true, 5, false, "");
    std::string text = writeText({quiet});
    EXPECT_EQ(text.find("ShowInfo"), std::string::npos) << text;
    EXPECT_FALSE(readText(text).at(0).showNotes);

    ASSERT_TRUE(settings::addOverride("Slideshow\\DefaultSlideSettings\\DspNotes=1"));
    ASSERT_TRUE(settings::addOverride("Slideshow\\DefaultSlideSettings\\DspTime=42"));
    ASSERT_TRUE(settings::addOverride("Slideshow\\DefaultSlideSettings\\UseTimer=0"));
    Slide back = readText(text).at(0);
    EXPECT_TRUE(back.showNotes) << "no ShowInfo line: the default decides";
    EXPECT_TRUE(back.useTimer) << "written lines still win over defaults";
    EXPECT_EQ(back.displayTime, 5u);
    // A slide with only a FileName takes every default: timer off, 42 s, notes shown.
    Slide bare = readText("BeginShow\r\nBeginImage\r\nFileName n\r\nEndImage\r\nEndShow\r\n").at(0);
    EXPECT_EQ(bare, make("n", false, 42, true, ""));
    EXPECT_EQ(defaultSlide(), make("", false, 42, true, ""));
}

TEST_F(Slideshow, RelativeNamesComeFromTheShowsFolder) {
    char dir[] = "/tmp/tabrix-show-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    std::ofstream(d + "/show.SHW", std::ios::binary)
        << "Tabrix SlideShow\r\nBeginShow\r\n"
           "BeginImage\r\nFileName a.png\r\nEndImage\r\n"
           "BeginImage\r\nFileName sub/b.png\r\nEndImage\r\n"
           "BeginImage\r\nFileName /abs/c.png\r\nEndImage\r\nEndShow\r\n";
    std::vector<Slide> slides;
    ASSERT_EQ(readSlideshowFile(builtinFormats(), d + "/show.SHW", slides), 0u);
    ASSERT_EQ(slides.size(), 3u);
    EXPECT_EQ(slides[0].fileName, d + "/a.png");
    EXPECT_EQ(slides[1].fileName, d + "/sub/b.png");
    EXPECT_EQ(slides[2].fileName, "/abs/c.png");
    // The dir argument is prepended as given, so "/root/" plus "x" gives "/root/x".
    EXPECT_EQ(readText("BeginShow\nBeginImage\nFileName x\nEndImage\nEndShow\n", "/root/").at(0).fileName, "/root/x");

    // Missing and folder names fail with the load path's messages and no slides.
    EXPECT_EQ(readSlideshowFile(builtinFormats(), d + "/missing.SHW", slides), msg::FileIOError);
    EXPECT_TRUE(slides.empty());
    EXPECT_NE(readSlideshowFile(builtinFormats(), d, slides), 0u);
    std::filesystem::remove_all(d);
}

// The other line-end variants are derived from the CR-only file. The CRLF loop resumes at at + 2
// to skip the \n it just inserted.
TEST_F(Slideshow, WrappedShowsListTheirSlides) {
    const std::string data = std::string(TABRIX_TEST_DATA) + "/shw/";
    const std::string crText = fileText(data + "mac-cr.SHW");
    ASSERT_FALSE(crText.empty());
    ASSERT_EQ(crText.find('\n'), std::string::npos);
    std::string crlfText = crText;
    for (size_t at = crlfText.find('\r'); at != std::string::npos; at = crlfText.find('\r', at + 2))
        crlfText.insert(at + 1, "\n");
    std::string lfText = crText;
    std::replace(lfText.begin(), lfText.end(), '\r', '\n');
    // A MacBinary header: zero bytes at 0 and 74, the name, the data fork's
    // length; the fork is padded to 128 bytes.
    std::string macBinary(128, '\0');
    macBinary.replace(1, 9, "\x08trip.SHW");
    macBinary.replace(65, 8, "TEXTttxt");
    // The data fork's length goes big-endian into bytes 83 to 86. Padding rounds up to 128 bytes:
    // a 300-byte text gets (128 − 44) % 128 = 84 zero bytes.
    for (int k = 0; k < 4; ++k) macBinary[size_t(83 + k)] = char(crText.size() >> (24 - 8 * k));
    macBinary += crText + std::string((128 - crText.size() % 128) % 128, '\0');

    auto expected = [](const std::string& dir) {
        // Only the second slide needs a serial number set. The first keeps the default that make
        // leaves.
        std::vector<Slide> slides = {make(dir + "beach.png", false, 9, true, "sunny\r\nand warm"),
                                     make("/pics/hill.gif", true, 5, false, "")};
        slides[1].serialNumber = 1;
        return slides;
    };
    // Files: relative names come from the wrapped file's folder.
    for (const char* name : {"mac-cr.SHW", "mail-base64.SHW"}) {
        SCOPED_TRACE(name);
        std::vector<Slide> slides;
        ASSERT_EQ(readSlideshowFile(builtinFormats(), data + name, slides), 0u);
        EXPECT_EQ(slides, expected(data));
    }
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"CRLF, as written", crlfText},
        {"LF", lfText},
        {"CR", crText},
        {"CR behind a MacBinary header", macBinary},
        {"Base64 in a mail", fileText(data + "mail-base64.SHW")},
    };
    // Through the registry, readSlideshow unwraps each form. Every form is read with the default
    // buffer and again with a 16-byte buffer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t buffer : {0u, 16u}) {
            MemoryInStream in(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(), buffer);
            EXPECT_EQ(readSlideshow(builtinFormats(), in, "/show/"), expected("/show/"));
        }
    }
    // Bytes the registry does not take for a show are read as they are.
    const std::string unrecognised = "junk\nBeginShow\nBeginImage\nFileName x\nEndImage\nEndShow\n";
    MemoryInStream plain(reinterpret_cast<const uint8_t*>(unrecognised.data()), unrecognised.size());
    EXPECT_EQ(readSlideshow(builtinFormats(), plain, "/d/"), std::vector<Slide>{make("/d/x", true, 5, false, "")});
}

// The fixed seed makes the noise the same on every run. Each case gives either no slides or only
// the one named ok.png.
TEST_F(Slideshow, DamagedInputLoadsWhatItCan) {
    const std::string good = "BeginImage\r\nFileName ok.png\r\nEndImage\r\n";
    std::mt19937 rng(7);
    std::string noise(200000, '\0');
    for (char& c : noise) c = char(rng());
    struct Case {
        const char* what;
        std::string text;
        size_t slides;
    } cases[] = {
        {"empty", "", 0},
        {"only NULs", std::string(100000, '\0'), 0},
        {"no newlines at all", std::string(3 << 20, 'x'), 0},
        {"random bytes", noise, 0},
        {"random bytes around a good slide", noise + "\nBeginShow\r\n" + good + "EndShow\r\n" + noise, 1},
        {"a NUL ends a line's text", "BeginShow\nBeginImage\nFileName ok.png\0junk\nEndImage\nEndShow\n"s, 1},
        {"a line of 3 MiB is cut and the next lines still count",
         "BeginShow\r\nInformation " + std::string(3 << 20, 'y') + "\r\n" + good + "EndShow\r\n", 1},
        {"truncated inside a slide", "BeginShow\r\nBeginImage\r\nFileName ok.png\r\nEndIm", 0},
    };
    for (const Case& c : cases) {
        std::vector<Slide> slides = readText(c.text);
        EXPECT_EQ(slides.size(), c.slides) << c.what;
        for (const Slide& s : slides) EXPECT_EQ(s.fileName, "ok.png") << c.what;
    }

    // A name longer than a line may be is cut at the line limit.
    std::string longName(kMaxSlideshowLine + 1000, 'n');
    auto cut = readText("BeginShow\nBeginImage\nFileName " + longName + "\nEndImage\nEndShow\n");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].fileName.size(), kMaxSlideshowLine - std::string("FileName ").size());

    // Slides beyond the 16-bit serial range are ignored.
    std::string many = "BeginShow\n";
    for (size_t i = 0; i < kMaxSlides + 5; ++i) many += "BeginImage\nFileName f" + std::to_string(i) + "\nEndImage\n";
    auto all = readText(many);
    // The last kept slide is named f65535 and has serial 65535, so kMaxSlides here equals 65536.
    ASSERT_EQ(all.size(), kMaxSlides);
    EXPECT_EQ(all.back().serialNumber, 65535);
    EXPECT_EQ(all.back().fileName, "f65535");
}

TEST_F(Slideshow, SlidesBeyondTheLimitAreCounted) {
    const struct {
        size_t named, unnamed;  // slides with a file name, then slides without one
        size_t dropped;
    } cases[] = {
        {kMaxSlides - 1, 0, 0}, {kMaxSlides, 0, 0}, {kMaxSlides + 1, 0, 1}, {kMaxSlides + 1000, 0, 1000},
        {kMaxSlides, 10, 0},  // a slide without a name is no slide, over the limit or not
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.named);
        std::string text = "Tabrix SlideShow\r\nBeginShow\r\n";
        for (size_t i = 0; i < c.named; ++i) text += "BeginImage\r\nFileName f" + std::to_string(i) + "\r\nEndImage\r\n";
        for (size_t i = 0; i < c.unnamed; ++i) text += "BeginImage\r\nDisplayTime 3\r\nEndImage\r\n";
        text += "EndShow\r\n";
        // The out-parameter starts at 99, so a reported count of 0 shows the reader wrote it.
        size_t dropped = 99;
        MemoryInStream in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        const std::vector<Slide> slides = readSlideshow(builtinFormats(), in, {}, &dropped);
        EXPECT_EQ(slides.size(), std::min(c.named, kMaxSlides));
        EXPECT_EQ(dropped, c.dropped);
    }
    EXPECT_EQ(droppedSlidesMessage(1000), "1000 slides were dropped (a slideshow holds at most 65536)");
}

// The written file must match the in-memory layout byte for byte. Detection must then report SSHW,
// and loading returns kSlideshowCode instead of a picture.
TEST_F(Slideshow, FilesAreRecognisedAndReplacedWhole) {
    char dir[] = "/tmp/tabrix-show-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string path = d + "/show.SHW";
    std::vector<Slide> first = {make(d + "/a.png", true, 3, false, "")};
    ASSERT_EQ(writeSlideshowFile(path, first), 0u);
    EXPECT_EQ(fileText(path), writeText(first));

    // The load pipeline sees a slideshow, not a picture.
    {
        const std::string bytes = fileText(path);
        MemoryInStream in(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        DetectResult result;
        ASSERT_NE(detectFormat(builtinFormats(), in, &result), nullptr);
        EXPECT_EQ(result.formatCode, FormatCode("SSHW"));
        MemoryInStream again(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        ImageDocument doc;
        ReadProgress progress;
        EXPECT_EQ(loadDocument(builtinFormats(), again, doc, progress), kSlideshowCode);
    }

    // A write that fails part way leaves the old show as it was.
    std::vector<Slide> big;
    for (int i = 0; i < 200; ++i) big.push_back(make(d + "/pic" + std::to_string(i) + ".png", true, 5, true, "notes"));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, exceeding the file-size limit makes the write fail with an error
    // instead of killing the test process.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // 200 slides with notes come to well over the 4096-byte limit, so this write must fail part
    // way.
    uint32_t failed = writeSlideshowFile(path, big);
    // The limit and handler are restored before any check, so a failing expectation cannot leave
    // them in force.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(failed, 0u);
    EXPECT_EQ(fileText(path), writeText(first));

    ASSERT_EQ(writeSlideshowFile(path, big), 0u);
    std::vector<Slide> back;
    ASSERT_EQ(readSlideshowFile(builtinFormats(), path, back), 0u);
    EXPECT_EQ(back.size(), big.size());
    size_t files = 0;
    // After a good rewrite, only show.SHW remains in the folder.
    for (const auto& e : std::filesystem::directory_iterator(d)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "no temporary file left behind";
    std::filesystem::remove_all(d);
}

// Worked cases. By default, timer, time and the notes flag are copied but not the text. CopyAll=1
// copies the text too and overrides UseTimer=0. DspTime=0 keeps the target's 5 s. fileName and
// serialNumber are never copied, so target 1 keeps serial 7.
TEST_F(Slideshow, CopySlideSettingsCopiesTheChosenFields) {
    const Slide source = make("/src.png", false, 99, true, "source notes");
    const Slide target = make("/t.png", true, 5, false, "own notes");
    struct Case {
        std::vector<const char*> overrides;
        Slide expected;
    } cases[] = {
        {{}, make("/t.png", false, 99, true, "own notes")},  // defaults: all but the text
        {{"Slideshow\\CopySettings\\CopyAll=1", "Slideshow\\CopySettings\\UseTimer=0"},
         make("/t.png", false, 99, true, "source notes")},
        {{"Slideshow\\CopySettings\\UseTimer=0", "Slideshow\\CopySettings\\DspNotes=0"},
         make("/t.png", true, 99, false, "own notes")},
        {{"Slideshow\\CopySettings\\DspTime=0", "Slideshow\\CopySettings\\NoteText=1"},
         make("/t.png", false, 5, true, "source notes")},
    };
    for (const Case& c : cases) {
        settings::clearOverrides();
        for (const char* o : c.overrides) ASSERT_TRUE(settings::addOverride(o));
        std::vector<Slide> targets = {target, target};
        targets[1].serialNumber = 7;
        copySlideSettings(source, targets);
        Slide expected = c.expected;
        EXPECT_EQ(targets[0], expected);
        expected.serialNumber = 7;
        EXPECT_EQ(targets[1], expected);
    }
    // The source may be among the targets.
    std::vector<Slide> group = {source, target};
    // group[0] is both the source and a target. Its own fields must stay intact while group[1]
    // takes the source's notes.
    copySlideSettings(group[0], group, {true, true, true, true});
    EXPECT_EQ(group[1].notes, "source notes");
    EXPECT_EQ(group[0].fileName, "/src.png");
}

}  // namespace
