// The tabrix command through real pipes: what goes out through "-o -" or
// comes in through the FILE "-" is byte for byte what files give.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

using Clock = std::chrono::steady_clock;

// tabrix ARGS as a child of ours, standard output and error into files,
// standard input from in when given.
pid_t spawnTabrix(std::vector<std::string> args, const std::string& out, const std::string& err, int in = -1) {
    args.insert(args.begin(), TABRIX_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        setenv("TABRIX_INI", "/nonexistent-tabrix-test/Tabrix.INI", 1);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        if (in >= 0) dup2(in, STDIN_FILENO);
        execv(TABRIX_BINARY, argv.data());
        _exit(127);
    }
    return child;
}

// The child's exit status once it ends within limit; -1 when a signal killed
// it or it was still running (it is killed then, so no test leaves it behind).
int waitExit(pid_t child, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || Clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// Connects to a FIFO as its writer once a reader has it open (waiting at
// most a few seconds), writes bytes and hangs up. False when nobody read.
bool writeFifo(const std::string& fifo, const Bytes& bytes) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    int fd;
    // Non-blocking, the open fails until a reader is there instead of waiting.
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        if (errno != ENXIO || Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(fd);
    return done == bytes.size();
}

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
            // The same messages (a PNG of an animation warns), naming the target.
            std::string messages = file.err;
            for (size_t at; (at = messages.find(path("file.out"))) != std::string::npos;)
                messages.replace(at, path("file.out").size(), "standard output");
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

// A FIFO named as FILE with nobody writing to it yet, or standard input
// that stays silent: every command waits, and a signal ends the wait at once
// with the shell's status.
TEST_F(Pipes, SignalEndsTheWaitForAFifosWriter) {
    const std::string fifo = path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"--info", fifo},
        {"--info", "--full", fifo},
        {"--info", "--json", "--full", fifo},
        {"--decode", fifo, "-o", path("out.pam")},
        {"--convert", "png", fifo, "-o", path("out.png")},
        // Standard input from a pipe whose writer stays silent.
        {"--info", "-"},
        {"--decode", "-", "-o", path("out.pam")},
    };
    int silent[2];
    ASSERT_EQ(pipe(silent), 0);
    const struct {
        int signal, status;
    } signals[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& command : commands)
        for (const auto& s : signals) {
            SCOPED_TRACE(command[0] + " " + command[1] + ", signal " + std::to_string(s.signal));
            const pid_t child = spawnTabrix(command, path("out"), path("err"), silent[0]);
            ASSERT_GT(child, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, WNOHANG), 0) << "ended before any writer came: " << slurp(path("err"));
            const auto sent = Clock::now();
            kill(child, s.signal);
            EXPECT_EQ(waitExit(child, std::chrono::seconds(5)), s.status);
            EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
            EXPECT_EQ(slurp(path("err")), "");
        }
    close(silent[0]);
    close(silent[1]);
    EXPECT_FALSE(std::filesystem::exists(path("out.pam")));
    EXPECT_FALSE(std::filesystem::exists(path("out.png")));
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// What a FIFO's writer sends is read once, whole, and gives what the file
// gives, also when the writer comes late or sends nothing.
TEST_F(Pipes, FifoInputGivesWhatTheFileGives) {
    const std::string png = kSamples + "/text-phys.png";
    const std::string fifo = path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const CliRun direct = runCommand(tabrix("--decode '" + png + "' -o '" + path("direct.pam") + "'"));
    ASSERT_EQ(direct.status, 0) << direct.err;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int delayMs;
        bool empty;
        int status;
        std::vector<std::string> out;  // pieces of standard output
        std::string err;
    } cases[] = {
        {"info", {"--info", fifo}, 0, false, 0, {"\"PNG \"", "101", "67"}, ""},
        {"info, late writer", {"--info", fifo}, 400, false, 0, {"\"PNG \"", "101", "67"}, ""},
        // Recognising and then loading see the same bytes: one writer suffices.
        {"info --full", {"--info", "--json", "--full", fifo}, 0, false, 0,
         {"\"format\":\"PNG \"", "\"pages\":1", "\"x_resolution\":11811"}, ""},
        {"decode", {"--decode", fifo, "-o", path("fifo.pam")}, 200, false, 0, {}, ""},
        {"a writer that sends nothing", {"--info", fifo}, 0, true, 1, {}, "tabrix: " + fifo + ": Unrecognized file format\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = spawnTabrix(c.args, path("out"), path("err"));
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
        EXPECT_TRUE(writeFifo(fifo, c.empty ? Bytes() : readFile(png)));
        EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), c.status);
        const std::string out = slurp(path("out"));
        for (const std::string& piece : c.out) EXPECT_NE(out.find(piece), std::string::npos) << piece << " in " << out;
        EXPECT_EQ(slurp(path("err")), c.err);
    }
    EXPECT_EQ(readFile(path("fifo.pam")), readFile(path("direct.pam")));
}

// A character device is read like a FIFO: whole, to its end.
TEST_F(Pipes, CharacterDeviceIsReadToItsEnd) {
    const CliRun r = runCommand(tabrix("--info --json /dev/null"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tabrix: /dev/null: Unrecognized file format\n");
    EXPECT_NE(r.out.find("\"reason\":null"), std::string::npos) << r.out;
}
