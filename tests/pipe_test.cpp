// The tabrix command through real pipes: what goes out through "-o -" or
// comes in through the FILE "-" is byte for byte what files give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/image.h"
#include "formats/png/png.h"
#include "tests/test_support.h"

using namespace testsupport;

namespace {

const std::string kSamples = kData + "/../../samples";

class Pipes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        // Noise: its PNG data needs several IDAT chunks.
        tabrix::ImageDocument doc;
        doc.setImage(trueColour(300, 240, 5));
        tabrix::MemoryOutFile out;
        tabrix::Progress progress;
        tabrix::WritePNG(out, tabrix::PngSaveOptions{}).write(doc, progress);
        dir_.save("large.png", out.data());
    }

    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // The inputs of a case: samples of both formats and a large PNG.
    std::vector<std::string> inputs(bool gif, bool png) const {
        std::vector<std::string> v;
        if (gif) v.insert(v.end(), {kSamples + "/animation.gif", kSamples + "/photo-256.gif"});
        if (png) v.insert(v.end(), {kSamples + "/text-phys.png", path("large.png")});
        return v;
    }

    // tabrix ARGS with its standard output piped through cat into `to`;
    // the status is tabrix's own.
    CliRun toPipe(const std::string& args, const std::string& to) const {
        const std::string status = path("status");
        CliRun r = runCommand("{ ( " + tabrix(args) + "; echo $? >'" + status + "' ) | cat >'" + to + "'; }");
        const std::string code = slurp(status);
        r.status = code.empty() ? -1 : std::stoi(code);
        return r;
    }

    // cat FILE piped into tabrix ARGS.
    CliRun fromPipe(const std::string& file, const std::string& args) const {
        return runCommand("cat '" + file + "' | " + tabrix(args));
    }

    static std::string tabrix(const std::string& args) {
        return "TABRIX_INI=/nonexistent-tabrix-test/Tabrix.INI " + std::string(TABRIX_BINARY) + " " + args;
    }

    ScratchDir dir_{"pipes"};
};

}  // namespace

TEST_F(Pipes, DecodeToStandardOutputMatchesAFile) {
    for (const std::string& in : inputs(true, true)) {
        SCOPED_TRACE(in);
        const CliRun file = runCommand(tabrix("--decode '" + in + "' -o '" + path("file.pam") + "'"));
        ASSERT_EQ(file.status, 0) << file.err;
        const CliRun piped = toPipe("--decode '" + in + "' -o -", path("piped.pam"));
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        const Bytes expected = readFile(path("file.pam"));
        EXPECT_GT(expected.size(), 0u);
        EXPECT_EQ(readFile(path("piped.pam")), expected);
    }
}

TEST_F(Pipes, ConvertToStandardOutputMatchesAFile) {
    struct Case {
        const char* format;
        bool gifInputs, pngInputs;
    } cases[] = {{"png", true, true}, {"gif", true, false}};
    for (const Case& c : cases)
        for (const std::string& in : inputs(c.gifInputs, c.pngInputs)) {
            SCOPED_TRACE(std::string(c.format) + " from " + in);
            const std::string args = "--convert " + std::string(c.format) + " '" + in + "' -o ";
            const CliRun file = runCommand(tabrix(args + "'" + path("file.out") + "'"));
            ASSERT_EQ(file.status, 0) << file.err;
            const CliRun piped = toPipe(args + "-", path("piped.out"));
            EXPECT_EQ(piped.status, 0) << piped.err;
            // The same messages (a PNG of an animation warns), naming the target as given.
            std::string messages = file.err;
            for (size_t at; (at = messages.find(path("file.out"))) != std::string::npos;)
                messages.replace(at, path("file.out").size(), "-");
            EXPECT_EQ(piped.err, messages);
            const Bytes expected = readFile(path("file.out"));
            EXPECT_GT(expected.size(), 0u);
            EXPECT_EQ(readFile(path("piped.out")), expected);
        }
}

// Waits on the command taking "-" as standard input.
TEST_F(Pipes, DecodeFromStandardInputMatchesAFile) {
    for (const std::string& in : inputs(true, true)) {
        SCOPED_TRACE(in);
        const CliRun file = runCommand(tabrix("--decode '" + in + "' -o '" + path("file.pam") + "'"));
        ASSERT_EQ(file.status, 0) << file.err;
        const CliRun piped = fromPipe(in, "--decode - -o '" + path("stdin.pam") + "'");
        EXPECT_EQ(piped.status, 0) << piped.err;
        EXPECT_EQ(readFile(path("stdin.pam")), readFile(path("file.pam")));
        // Both ends at once.
        const CliRun through = runCommand("cat '" + in + "' | " + tabrix("--decode - -o -") + " | cat");
        EXPECT_EQ(Bytes(through.out.begin(), through.out.end()), readFile(path("file.pam")));
    }
}
