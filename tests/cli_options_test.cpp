// Options a command does not use, the format taken from the output name,
// --frame for --convert, failed writes to standard output and text from
// files shown on a terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "app/runner.h"
#include "tests/test_support.h"

namespace {

using testsupport::CliRun;

const std::string kData = TABRIX_TEST_DATA;
const std::string kGif = kData + "/../../samples/animation.gif";

CliRun run(const std::string& args) {
    return testsupport::runCommand("timeout 20 " + std::string(TABRIX_BINARY) + " " + args);
}

}  // namespace

// An option the command would ignore is a usage error, not silence.
TEST(CliOptions, OptionsThatDoNotApplyAreRefused) {
    testsupport::ScratchDir scratch{"cli-opts"};
    const std::string out = scratch.path() + "/out";
    struct Case {
        std::string args, says;
    } cases[] = {
        {"--info -o " + out + " " + kGif, "-o does not apply to --info"},
        {"--info --frame 2 " + kGif, "--frame does not apply to --info"},
        {"--info --page 2 " + kGif, "--page does not apply to --info without --full"},
        {"--info --allow-partial " + kGif, "--allow-partial does not apply to --info"},
        {"--decode --json " + kGif + " -o " + out, "--json does not apply to --decode"},
        {"--decode --full " + kGif + " -o " + out, "--full does not apply to --decode"},
        {"--convert png --json " + kGif + " -o " + out, "--json does not apply to --convert"},
        {"--convert " + kGif + " -o " + out + ".xyz", "the format cannot be told from the name"},
        {"--convert " + kGif + " -o " + out, "the format cannot be told from the name"},
        {"--convert pgn " + kGif + " -o " + out + ".png", "'pgn' is not a writable format"},
    };
    for (const Case& c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, 64) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    // --page still applies to a full load.
    EXPECT_EQ(run("--info --full --page 2 " + kGif).status, 0);
}

// Without FORMAT, --convert writes the format the output name's extension
// names; --frame picks the frame it saves.
TEST(CliOptions, ConvertTakesFormatFromNameAndFrameFromOption) {
    testsupport::ScratchDir scratch{"cli-conv"};
    const std::string d = scratch.path();
    struct Case {
        std::string args, target, format;
    } cases[] = {
        {"--convert " + kGif + " -o " + d + "/a.png", d + "/a.png", "\"PNG \""},
        {"--convert " + kGif + " -o " + d + "/A.PNG", d + "/A.PNG", "\"PNG \""},
        {"--convert " + kGif + " -o " + d + "/b.gif", d + "/b.gif", "\"GIF \""},
        {"--convert gif " + kGif + " -o " + d + "/c.png", d + "/c.png", "\"GIF \""},
    };
    for (const Case& c : cases) {
        CliRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.err;
        CliRun info = run("--info --json " + c.target);
        EXPECT_NE(info.out.find("\"format\":" + c.format), std::string::npos) << c.args << "\n" << info.out;
    }
    // The last case warns that the name says PNG but the file is a GIF.
    CliRun named = run("--convert gif " + kGif + " -o " + d + "/c.png");
    EXPECT_NE(named.err.find("warning: the name ends in \"png\""), std::string::npos) << named.err;

    // Frame 2 converted equals frame 2 decoded, wherever it is opaque; the
    // plain conversion is frame 1.
    for (uint32_t frame : {1u, 2u, 3u}) {
        SCOPED_TRACE(frame);
        const std::string png = d + "/f" + std::to_string(frame) + ".png";
        ASSERT_EQ(run("--convert png --frame " + std::to_string(frame) + " " + kGif + " -o " + png).status, 0);
        ASSERT_EQ(run("--decode " + png + " -o " + d + "/got.pam").status, 0);
        ASSERT_EQ(run("--decode --frame " + std::to_string(frame) + " " + kGif + " -o " + d + "/want.pam").status, 0);
        const std::string got = testsupport::slurp(d + "/got.pam"), want = testsupport::slurp(d + "/want.pam");
        ASSERT_EQ(got.size(), want.size());
        const size_t header = want.find("ENDHDR\n") + 7;
        ASSERT_EQ(got.substr(0, header), want.substr(0, header));
        const bool alpha = want.find("RGB_ALPHA") != std::string::npos;
        const size_t step = alpha ? 4 : 3;
        size_t differing = 0;
        for (size_t i = header; i + step <= want.size(); i += step)
            if ((!alpha || want[i + 3] != 0) && got.compare(i, step, want, i, step) != 0) ++differing;
        EXPECT_EQ(differing, 0u);
    }
    CliRun missing = run("--convert png --frame 4 " + kGif + " -o " + d + "/f4.png");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("there is no frame 4"), std::string::npos) << missing.err;
    EXPECT_FALSE(std::filesystem::exists(d + "/f4.png"));
}

// --decode writes PAM whatever the name says, so a name of another format
// gets a warning (the bytes are still written).
TEST(CliOptions, DecodeWarnsWhenTheNameSaysAnotherFormat) {
    testsupport::ScratchDir scratch{"cli-pamname"};
    struct Case {
        std::string name;
        bool warns;
    } cases[] = {{"x.pam", false}, {"x.PAM", false}, {"x.png", true}, {"x.gif", true}, {"x", false}, {"x.out", false}};
    for (const Case& c : cases) {
        CliRun r = run("--decode " + kGif + " -o " + scratch.path() + "/" + c.name);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("is written as PAM") != std::string::npos, c.warns) << c.name << "\n" << r.err;
        EXPECT_EQ(testsupport::slurp(scratch.path() + "/" + c.name).substr(0, 3), "P7\n") << c.name;
    }
}

// A write that fails on standard output fails the command. The full device
// is a private node made here, never the machine's own.
TEST(CliOptions, FailedWritesToStandardOutputAreFailures) {
    testsupport::ScratchDir scratch{"cli-full"};
    const std::string full = scratch.path() + "/full";
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod needs root";
    for (const std::string& args : {"--info " + kGif, "--info --json " + kGif, "--info --full " + kGif, std::string("--help"), std::string("--version"),
                                   "--decode " + kGif + " -o -"}) {
        CliRun r = run(args + " > " + full);
        EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << args << "\n" << r.err;
    }
    struct stat st;
    ASSERT_EQ(lstat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(CliOptions, TerminalTextEscapesControlCharacters) {
    using tabrix::app::terminalText;
    struct Case {
        std::string in, shown;
    } cases[] = {
        {"plain name.png", "plain name.png"},
        {"\x1b]0;owned\x07.png", "\\033]0;owned\\a.png"},
        {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
        {"clear\x1b[2J", "clear\\033[2J"},
        {"del\x7f", "del\\177"},
        {"c1 \xc2\x9b" "31m", "c1 \\302\\23331m"},  // U+009B, CSI
        {"lone \x9b" "2J", "lone \\2332J"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa8"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminalText(c.in, true), c.shown);
        EXPECT_EQ(terminalText(c.in, false), c.in);
    }
}

// On a terminal, a file name with escape sequences is shown escaped; into a
// pipe the name is passed on as it is.
TEST(CliOptions, NamesFromFilesAreEscapedOnlyOnATerminal) {
    if (!testsupport::installed("script")) GTEST_SKIP() << "script gives the command a terminal";
    testsupport::ScratchDir scratch{"cli-tty"};
    const std::string name = scratch.path() + "/x\x1b]0;owned\x07y.gif";
    std::filesystem::copy_file(kGif, name);
    const std::string quoted = "'" + name + "'";
    const std::string missing = "'" + scratch.path() + "/gone\x1b[2J.gif'";
    // script puts both output streams on the terminal it reads.
    CliRun tty = testsupport::runCommand("script -qec \"timeout 20 " + std::string(TABRIX_BINARY) +
                                         " --info --full " + quoted + " " + missing + "\" /dev/null");
    EXPECT_EQ(tty.out.find('\x1b'), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("x\\033]0;owned\\ay.gif"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find("gone\\033[2J.gif"), std::string::npos) << tty.out;
    CliRun piped = run("--info --full " + quoted);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.out.find(name), std::string::npos);
}
