// The "/" start-up options: recognition, values, the colour record every
// loaded picture takes, and the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <string>

#include "app/startup.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

namespace tabrix::app {
namespace {

using testsupport::CliRun;

// Runs each argument through parseSlashOption, drops the ones it refuses as file names, and passes
// the rest in order to applyStartupOptions, so a test sees the same result a command line would
// produce.
StartupOptions parse(std::initializer_list<const char*> args) {
    std::vector<SlashOption> options;
    for (const char* a : args)
        if (auto o = parseSlashOption(a)) options.push_back(*o);
    return applyStartupOptions(options);
}

TEST(Startup, RecognitionAndValues) {
    // Any case, "=" or ":", letters past the third ignored; paths stay files.
    for (const char* same : {"/ZOOM=150", "/zoo:150", "/Zoo=150", "/zOoMiNg:150"}) {
        const auto o = parseSlashOption(same);
        ASSERT_TRUE(o) << same;
        EXPECT_EQ(o->keyword, StartupKeyword::Zoom);
        // "/zOoMiNg:150" still means zoom, which shows that only the first three letters choose
        // the keyword, in any case and with either separator.
        EXPECT_EQ(parse({same}).zoom, 150.0) << same;
    }
    // Refused, so left as files: words with a dot or slash after the letters, an unknown keyword,
    // a word too short, a word without the slash, and a lone slash.
    for (const char* file : {"/photos/a.png", "/zoo.png", "/neg/x", "/xyz=1", "/ne", "neg", "/"})
        EXPECT_FALSE(parseSlashOption(file)) << file;

    struct Int {
        const char* value;
        int32_t expected;
    };
    // startupInteger takes the first signed number in the text and clamps it to -100..100. For
    // example, "abc-12x" gives -12, and a 20-digit value gives the top bound 100. Text with no
    // digits, including a lone "-", gives 0.
    for (const Int& c : {Int{"999", 100}, Int{"-999", -100}, Int{"abc-12x", -12}, Int{"", 0}, Int{"none", 0},
                         Int{"+7", 7}, Int{"99999999999999999999", 100}, Int{"-", 0}})
        EXPECT_EQ(startupInteger(c.value), c.expected) << c.value;

    // Each colour option fills one field of the same adjust record; /BRI=999 is clamped to 100 as
    // above.
    const StartupOptions colour = parse({"/BRI=999", "/con:-20", "/RED=5", "/gre=6", "/blu=7", "/COL=30", "/NEG"});
    ASSERT_TRUE(colour.adjust);
    EXPECT_EQ(colour.adjust->brightness, 100);
    EXPECT_EQ(colour.adjust->contrast, -20);
    EXPECT_EQ(colour.adjust->red, 5);
    EXPECT_EQ(colour.adjust->green, 6);
    EXPECT_EQ(colour.adjust->blue, 7);
    EXPECT_EQ(colour.adjust->colour, 30);
    EXPECT_TRUE(colour.adjust->negate);
    // /GRAY after /COL=30 sets colour to -100, replacing the earlier 30.
    EXPECT_EQ(parse({"/COL=30", "/GRAY"}).adjust->colour, -100);
    // A zoom alone makes no adjust record, so loaded pictures stay unchanged.
    EXPECT_FALSE(parse({"/ZOO=10"}).adjust);

    // Gamma outside 0.1 ... 10 is refused with a warning, the record unmade.
    for (const char* bad : {"/GAM=-1", "/GAM=0", "/GAM=nan", "/GAM=11", "/GAM=1e999"}) {
        const StartupOptions o = parse({bad});
        // The record may exist with gamma left at 0, but it must never hold the refused value.
        EXPECT_FALSE(o.adjust && o.adjust->gamma != 0) << bad;
        ASSERT_EQ(o.warnings.size(), 1u) << bad;
        // rfind(bad, 0) == 0 checks that the warning begins with the option exactly as typed.
        EXPECT_EQ(o.warnings[0].rfind(bad, 0), 0u) << o.warnings[0];
    }
    EXPECT_EQ(parse({"/GAM=2.2"}).adjust->gamma, 2.2);

    // /WPO may repeat, building an ordered list of placements; /ZOO=5000 is clamped to 2000.
    const StartupOptions window = parse({"/WPO=max", "/wpo:Foreground", "/SHO", "/PRI=nodialog", "/SIN=work", "/NEW",
                                         "/ZOO=5000", "/INI=/tmp/x.ini", "/LOG:/tmp/l"});
    EXPECT_EQ(window.placements, (std::vector<WindowPlacement>{WindowPlacement::Maximised, WindowPlacement::Foreground}));
    EXPECT_TRUE(window.show);
    // A bare /SHO sets show but gives no number; /SHO=+3 below gives 3.
    EXPECT_FALSE(window.showNumber);
    EXPECT_TRUE(window.print && window.printWithoutDialog);
    EXPECT_EQ(window.instance, "work");
    EXPECT_TRUE(window.newWindow);
    EXPECT_EQ(window.zoom, 2000.0);
    EXPECT_EQ(window.ini, "/tmp/x.ini");
    EXPECT_EQ(window.log, "/tmp/l");
    EXPECT_EQ(parse({"/SHO=+3"}).showNumber, 3);
    EXPECT_FALSE(parse({"/PRI"}).printWithoutDialog);
    // A bare /SCR yields an empty script, which differs from having no script at all, as /NEG
    // shows.
    EXPECT_EQ(parse({"/SCR"}).script, "");
    EXPECT_FALSE(parse({"/NEG"}).script);
}

using StartupSettings = testsupport::SettingsTest;

// With no overrides, readLoadingSettings leaves wildcardBehavior at 0 and singleInstance false;
// overrides added afterwards show up in the next read.
TEST_F(StartupSettings, ReadsTheLoadingSettings) {
    StartupOptions plain = parse({"/ZOO=1"});
    readLoadingSettings(plain);
    EXPECT_EQ(plain.wildcardBehavior, 0u);
    EXPECT_FALSE(plain.singleInstance);
    ASSERT_TRUE(settings::addOverride("Loading\\WildcardBehavior=2"));
    ASSERT_TRUE(settings::addOverride("Loading\\StartupMode=7"));
    StartupOptions set = parse({"/ZOO=1"});
    readLoadingSettings(set);
    EXPECT_EQ(set.wildcardBehavior, 2u);
    EXPECT_EQ(set.startupMode, 7u);
    StartupOptions named = parse({"/SIN=work"});
    readLoadingSettings(named);
    // No override turns on single-instance mode here, so naming an instance with /SIN does it
    // alone.
    EXPECT_TRUE(named.singleInstance);
}

CliRun tabrix(const std::string& args) { return testsupport::runCommand(std::string(TABRIX_BINARY) + " " + args); }

// The /NEG output must match ImageMagick's -negate pixel for pixel; a refused gamma only warns on
// stderr, and the exit status stays 0.
TEST(StartupCli, ColourOptionsApplyToLoadedPictures) {
    if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick is not installed";
    testsupport::ScratchDir d("startup");
    const std::string png = std::string(TABRIX_TEST_DATA) + "/png/pngsuite/basn2c08.png";
    CliRun r = tabrix("--decode " + png + " /NEG -o " + d.path() + "/neg.pam");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(testsupport::run("convert " + png + " -negate " + d.path() + "/im.pam"));
    EXPECT_EQ(testsupport::differences(testsupport::readPam(d.path() + "/neg.pam"),
                                       testsupport::readPam(d.path() + "/im.pam")),
              0u);
    r = tabrix("--decode " + png + " /GAM=-1 -o " + d.path() + "/g.pam");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("tabrix: /GAM=-1: warning:"), std::string::npos) << r.err;
    // Equal file sizes show that the gamma run still wrote a whole picture.
    EXPECT_EQ(testsupport::readFile(d.path() + "/g.pam").size(), testsupport::readFile(d.path() + "/neg.pam").size());
}

// The log is named once through TABRIX_LOG and once through /LOG; both runs append to the same
// file, in run order.
TEST(StartupCli, LogIsAppendedPrivately) {
    testsupport::ScratchDir d("startup-log");
    const std::string log = d.path() + "/tabrix.log";
    CliRun r = testsupport::runCommand("TABRIX_LOG=" + log + " " + TABRIX_BINARY + " --info " + d.path() + "/none.png");
    EXPECT_EQ(r.status, 1);
    r = tabrix("--info /LOG=" + log + " " + d.path() + "/other.png");
    EXPECT_EQ(r.status, 1);
    const std::string text = testsupport::slurp(log);
    EXPECT_NE(text.find("none.png: File I/O error"), std::string::npos) << text;
    EXPECT_NE(text.find("other.png: File I/O error"), std::string::npos) << text;
    EXPECT_LT(text.find("none.png"), text.find("other.png"));
    // Each line starts with its date and time.
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[13], ':');
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    r = tabrix("--info /LOG=" + d.path() + " " + d.path() + "/x.png");
    // Giving a folder as the log path makes the run exit with status 64.
    EXPECT_EQ(r.status, 64);
}

}  // namespace
}  // namespace tabrix::app
