// tabrix --info --full on a slideshow file lists its slides.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/test_support.h"

namespace {

using testsupport::CliRun;

// Prefixes the command with a TABRIX_INI assignment, which the shell places in the binary's
// environment. The arguments are appended unquoted, so callers wrap paths in single quotes
// themselves.
CliRun tabrix(const std::string& args) {
    return testsupport::runCommand("TABRIX_INI=/nonexistent-tabrix-test/Tabrix.INI " + std::string(TABRIX_BINARY) +
                                   " " + args);
}

// The show file has two slides. The first names a relative file and sets every field. The second
// names an absolute file and sets nothing, so its JSON values (timer true, 5 s, notes hidden,
// empty notes) are the ones the binary fills in itself.
TEST(SlideshowCli, InfoFullListsTheSlides) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char dir[] = "/tmp/tabrix-cli-shw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const std::string show = d + "/trip.SHW";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before the binary reads it.
    std::ofstream(show, std::ios::binary) << "Tabrix SlideShow\r\nBeginShow\r\n"
                                             "   BeginImage\r\n      FileName      beach.png\r\n"
                                             "      UseTimer      No\r\n      DisplayTime   9\r\n"
                                             "      ShowInfo      Yes\r\n      Information   'sunny\r\n"
                                             "      Information   'and \"warm\"\r\n   EndImage\r\n"
                                             "   BeginImage\r\n      FileName      /abs/hill.gif\r\n   EndImage\r\n"
                                             "EndShow\r\n";

    CliRun json = tabrix("--info --full --json '" + show + "'");
    EXPECT_EQ(json.status, 0) << json.out;
    // The relative beach.png is resolved against the show's folder d. The two Information lines
    // lose their leading quote and are joined with CRLF, which the JSON writer escapes as \r\n.
    // The inner double quotes are escaped as \".
    const std::string slides = "\"slides\":[{\"file\":\"" + d +
                               "/beach.png\",\"use_timer\":false,\"display_time\":9,\"show_notes\":true,"
                               "\"notes\":\"sunny\\r\\nand \\\"warm\\\"\"},"
                               "{\"file\":\"/abs/hill.gif\",\"use_timer\":true,\"display_time\":5,"
                               "\"show_notes\":false,\"notes\":\"\"}]";
    // Searching for the slideshow flag and the array together requires "slides" to come right
    // after "slideshow":true, in the output.
    EXPECT_NE(json.out.find("\"slideshow\":true," + slides), std::string::npos) << json.out;

    CliRun text = tabrix("--info --full '" + show + "'");
    EXPECT_EQ(text.status, 0) << text.out;
    // Each expected line is searched for on its own, so their order in the text output is not
    // checked. The notes appear as one "note:" row per CRLF-separated line.
    for (std::string line : {std::string("  slides: 2\n"), "  slide 0: " + d + "/beach.png; timer off (manual); 9 s; notes shown\n",
                             std::string("    note: sunny\n    note: and \"warm\"\n"),
                             std::string("  slide 1: /abs/hill.gif; timer on; 5 s; notes hidden\n")})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in " << text.out;

    // Without --full only the detection row is printed.
    CliRun brief = tabrix("--info --json '" + show + "'");
    EXPECT_EQ(brief.out.find("slides"), std::string::npos) << brief.out;
    std::filesystem::remove_all(d);
}

// Both wrapped forms come from shipped test data. One is a Base64 mail part, the other uses bare
// CR line ends. Each must decode to the same two slides.
TEST(SlideshowCli, WrappedShowsListTheirSlides) {
    const std::string data = std::string(TABRIX_TEST_DATA) + "/shw/";
    auto slides = [](const std::string& dir) {
        return "\"slides\":[{\"file\":\"" + dir +
               "beach.png\",\"use_timer\":false,\"display_time\":9,\"show_notes\":true,"
               "\"notes\":\"sunny\\r\\nand warm\"},"
               "{\"file\":\"/pics/hill.gif\",\"use_timer\":true,\"display_time\":5,"
               "\"show_notes\":false,\"notes\":\"\"}]";
    };
    // When the show is read from standard input, there is no folder to resolve against, so dir is
    // empty and beach.png stays relative in the output.
    const struct {
        const char* what;
        std::string args;
        std::string dir;  // where relative names are taken from
    } cases[] = {
        {"Base64 part of a mail", "'" + data + "mail-base64.SHW'", data},
        {"CR line ends", "'" + data + "mac-cr.SHW'", data},
        {"standard input", "- < '" + data + "mail-base64.SHW'", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CliRun json = tabrix("--info --full --json " + c.args);
        EXPECT_EQ(json.status, 0) << json.out;
        EXPECT_NE(json.out.find("\"format\":\"SSHW\""), std::string::npos) << json.out;
        EXPECT_NE(json.out.find(slides(c.dir)), std::string::npos) << json.out;
    }
}

// At 65536 slides nothing is dropped and no warning appears. At 65543 slides the last 7 are
// dropped, and the warning names that count.
TEST(SlideshowCli, ShowsOverTheLimitWarnHowManySlidesWereDropped) {
    char dir[] = "/tmp/tabrix-cli-shw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    const struct {
        size_t slides;
        const char* warning;  // empty: none
    } cases[] = {
        {65536, ""},
        {65536 + 7, "7 slides were dropped (a slideshow holds at most 65536)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slides);
        const std::string show = d + "/big.SHW";
        {
            std::ofstream out(show, std::ios::binary);
            out << "Tabrix SlideShow\r\nBeginShow\r\n";
            // Slide i names /p/i.png. The last slide kept is therefore /p/65535.png, and
            // /p/65536.png would be the first one dropped.
            for (size_t i = 0; i < c.slides; ++i) out << "BeginImage\r\nFileName /p/" << i << ".png\r\nEndImage\r\n";
            out << "EndShow\r\n";
        }
        // The expected stderr is the whole warning line, "tabrix: <path>: warning: <text>\n", or
        // nothing when the case has no warning.
        const std::string warning = *c.warning ? "tabrix: " + show + ": warning: " + c.warning + "\n" : "";

        CliRun json = tabrix("--info --full --json '" + show + "'");
        EXPECT_EQ(json.status, 0);
        EXPECT_EQ(json.err, warning);
        EXPECT_NE(json.out.find("{\"file\":\"/p/65535.png\""), std::string::npos);
        EXPECT_EQ(json.out.find("{\"file\":\"/p/65536.png\""), std::string::npos);
        // When slides are dropped, the JSON carries message_id 19004 with the warning text.
        // Otherwise it carries message_id 0 and a null message.
        const std::string message = *c.warning
                                        ? ",\"message_id\":19004,\"message\":\"" + std::string(c.warning) + "\",\"reason\":null"
                                        : ",\"message_id\":0,\"message\":null,\"reason\":null";
        // Only the tail of the output is printed on failure, because the full output lists every
        // slide.
        EXPECT_NE(json.out.find(message), std::string::npos) << json.out.substr(json.out.size() - 200);

        CliRun text = tabrix("--info --full '" + show + "'");
        EXPECT_EQ(text.status, 0);
        EXPECT_EQ(text.err, warning);
        EXPECT_NE(text.out.find("  slides: 65536\n"), std::string::npos);
        // The text output has a "  message: " row exactly when a warning was given.
        EXPECT_EQ(text.out.find("  message: ") != std::string::npos, *c.warning != 0);
    }
    std::filesystem::remove_all(d);
}

}  // namespace
