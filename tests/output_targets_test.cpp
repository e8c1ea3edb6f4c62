// tabrix -o into every kind of target: regular files are replaced whole,
// links keep pointing at their (replaced) target, devices and FIFOs are
// written straight through and stay what they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <cstring>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CliRun;

const std::string kData = TABRIX_TEST_DATA;
const std::string kSource = kData + "/corpus/gif/im-pal256.gif";

CliRun tabrix(const std::string& args) {
    // A target that makes tabrix wait forever fails the row instead of the run.
    return testsupport::runCommand("timeout 20 " + std::string(TABRIX_BINARY) + " " + args);
}

// A descriptor drained by a thread of its own; the kinds differ only in how
// they open it and read from it.
class Reader {
public:
    virtual ~Reader() = default;
    bool ok() const { return fd_ >= 0; }
    // Call once the writer has exited: returns everything read.
    const std::string& finish() {
        writerGone_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return bytes_;
    }

protected:
    // Derived constructors call this once fd_ is open; their destructors
    // call finish() so the thread never outlives the object it reads into.
    void start() { thread_ = std::thread([this] { loop(); }); }
    virtual void loop() = 0;

    int fd_ = -1;
    std::atomic<bool> writerGone_{false};
    std::string bytes_;

private:
    std::thread thread_;
};

// Reads a FIFO from before tabrix opens it until tabrix is done with it.
class FifoReader : public Reader {
public:
    explicit FifoReader(const std::string& path) {
        // Non-blocking so the open does not wait for a writer.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) start();
    }
    ~FifoReader() override { finish(); }

private:
    void loop() override {
        char buf[65536];
        for (;;) {
            const bool last = writerGone_;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                bytes_.append(buf, size_t(n));
                continue;
            }
            if (last && (n == 0 || errno != EINTR)) return;
            usleep(1000);
        }
    }
};

// A listening Unix socket that keeps what its first client sends.
class SocketReader : public Reader {
public:
    explicit SocketReader(const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return;
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        start();
    }
    ~SocketReader() override { finish(); }

private:
    void loop() override {
        pollfd waitFor{fd_, POLLIN, 0};
        while (poll(&waitFor, 1, 50) == 0)
            if (writerGone_) return;
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(client, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) bytes_.append(buf, size_t(n));
        ::close(client);
    }
};

struct Row {
    std::string dir;       // the row's own scratch folder
    std::string expected;  // what -o to a plain file gets
    std::string skip;      // set by a setup that cannot run here
    std::string redirect;  // the shell's standard output for the run
    std::unique_ptr<Reader> reader;
    CliRun result;
};

void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

bool isCharDevice(const std::string& path, unsigned major, unsigned minor) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) == major &&
           ::minor(st.st_rdev) == minor;
}

bool makeDevice(Row& row, const std::string& name, unsigned major, unsigned minor) {
    // Only ever in the scratch folder: the machine's own nodes stay out of reach.
    const std::string path = row.dir + "/" + name;
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0) {
        row.skip = "mknod needs root";
        return false;
    }
    return true;
}

std::vector<std::string> leftovers(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' && name.find("tabrix") != std::string::npos) found.push_back(e.path().string());
    }
    return found;
}

struct Case {
    const char* what;
    std::function<std::string(Row&)> setup;  // returns the -o argument
    int status;
    const char* message;  // after "tabrix: TARGET: " when status is 1
    std::function<void(Row&)> check;
};

std::string reference(const std::string& command, const std::string& name) {
    testsupport::ScratchDir scratch{"targets-ref"};
    const std::string out = scratch.path() + "/" + name;
    CliRun r = tabrix(command + " -o " + out);
    EXPECT_EQ(r.status, 0) << r.err;
    return testsupport::slurp(out);
}

void runTable(const std::string& command, const std::string& expected, const std::vector<Case>& cases) {
    ASSERT_FALSE(expected.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ScratchDir scratch{"targets"};
        Row row{scratch.path(), expected, {}, {}, nullptr, {}};
        const std::string target = c.setup(row);
        if (!row.skip.empty()) {
            chmod(row.dir.c_str(), 0755);
            std::printf("[  SKIPPED ROW ] %s: %s\n", c.what, row.skip.c_str());
            ::testing::Test::RecordProperty(std::string("skipped: ") + c.what, row.skip);
            continue;
        }
        row.result = tabrix(command + " -o '" + target + "'" + (row.redirect.empty() ? "" : " >'" + row.redirect + "'"));
        if (row.reader) row.reader->finish();
        chmod(row.dir.c_str(), 0755);  // so the scratch folder can be read and go
        EXPECT_EQ(row.result.status, c.status) << row.result.err;
        EXPECT_EQ(row.result.err, c.status ? "tabrix: " + target + ": " + c.message + "\n" : "");
        EXPECT_EQ(leftovers(row.dir), std::vector<std::string>{});
        if (c.check) c.check(row);
    }
}

bool isLinkTo(const std::string& link, const std::string& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec).string() == target;
}

// Rows every output format shares.
std::vector<Case> linkAndDeviceCases() {
    return {
        {"symbolic link to a file",
         [](Row& r) {
             put(r.dir + "/real", "old\n");
             fs::create_symlink("real", r.dir + "/link");
             return r.dir + "/link";
         },
         0, "",
         [](Row& r) {
             EXPECT_TRUE(isLinkTo(r.dir + "/link", "real"));
             EXPECT_EQ(testsupport::slurp(r.dir + "/real"), r.expected);
         }},
        {"/dev/null made in the scratch folder",
         [](Row& r) { return makeDevice(r, "null", 1, 3) ? r.dir + "/null" : ""; }, 0, "",
         [](Row& r) { EXPECT_TRUE(isCharDevice(r.dir + "/null", 1, 3)); }},
        {"/dev/full made in the scratch folder",
         [](Row& r) { return makeDevice(r, "full", 1, 7) ? r.dir + "/full" : ""; }, 1,
         "Disk is full: No space left on device",
         [](Row& r) { EXPECT_TRUE(isCharDevice(r.dir + "/full", 1, 7)); }},
    };
}

}  // namespace

TEST(OutputTargets, DecodeWritesWhereTheTargetLeads) {
    const std::string command = "--decode " + kSource;
    const std::string expected = reference(command, "plain.pam");
    std::vector<Case> cases = {
        {"new name", [](Row& r) { return r.dir + "/new.pam"; }, 0, "",
         [](Row& r) { EXPECT_EQ(testsupport::slurp(r.dir + "/new.pam"), r.expected); }},
        {"existing regular file",
         [](Row& r) {
             put(r.dir + "/old.pam", std::string(300000, 'x'));
             chmod((r.dir + "/old.pam").c_str(), 0640);
             return r.dir + "/old.pam";
         },
         0, "",
         [](Row& r) {
             EXPECT_EQ(testsupport::slurp(r.dir + "/old.pam"), r.expected) << "a longer old file is replaced whole";
             struct stat st;
             ASSERT_EQ(stat((r.dir + "/old.pam").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 0777, 0640u);
         }},
        {"chain of links, absolute and relative",
         [](Row& r) {
             fs::create_directory(r.dir + "/sub");
             put(r.dir + "/sub/real", "old\n");
             fs::create_symlink("real", r.dir + "/sub/middle");
             fs::create_symlink(r.dir + "/sub/middle", r.dir + "/first");
             return r.dir + "/first";
         },
         0, "",
         [](Row& r) {
             EXPECT_TRUE(isLinkTo(r.dir + "/first", r.dir + "/sub/middle"));
             EXPECT_TRUE(isLinkTo(r.dir + "/sub/middle", "real"));
             EXPECT_EQ(testsupport::slurp(r.dir + "/sub/real"), r.expected);
         }},
        {"dangling link creates its target",
         [](Row& r) {
             fs::create_directory(r.dir + "/sub");
             fs::create_symlink("sub/made.pam", r.dir + "/link");
             return r.dir + "/link";
         },
         0, "",
         [](Row& r) {
             EXPECT_TRUE(isLinkTo(r.dir + "/link", "sub/made.pam"));
             EXPECT_EQ(testsupport::slurp(r.dir + "/sub/made.pam"), r.expected);
         }},
        {"links in a loop",
         [](Row& r) {
             fs::create_symlink("b", r.dir + "/a");
             fs::create_symlink("a", r.dir + "/b");
             return r.dir + "/a";
         },
         1, "File I/O error: Too many levels of symbolic links",
         [](Row& r) {
             EXPECT_TRUE(isLinkTo(r.dir + "/a", "b"));
             EXPECT_TRUE(isLinkTo(r.dir + "/b", "a"));
         }},
        {"FIFO with a reader",
         [](Row& r) {
             const std::string fifo = r.dir + "/fifo";
             EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
             auto reader = std::make_unique<FifoReader>(fifo);
             EXPECT_TRUE(reader->ok());
             r.reader = std::move(reader);
             return fifo;
         },
         0, "",
         [](Row& r) {
             EXPECT_EQ(r.reader->finish(), r.expected);
             EXPECT_TRUE(fs::is_fifo(fs::symlink_status(r.dir + "/fifo")));
         }},
        {"Unix socket with a listener",
         [](Row& r) {
             auto reader = std::make_unique<SocketReader>(r.dir + "/socket");
             EXPECT_TRUE(reader->ok());
             r.reader = std::move(reader);
             return r.dir + "/socket";
         },
         0, "",
         [](Row& r) {
             EXPECT_EQ(r.reader->finish(), r.expected);
             EXPECT_TRUE(fs::is_socket(fs::symlink_status(r.dir + "/socket")));
         }},
        {"FIFO nobody reads",
         [](Row& r) {
             EXPECT_EQ(mkfifo((r.dir + "/fifo").c_str(), 0600), 0);
             return r.dir + "/fifo";
         },
         1, "File I/O error: No process reads from the FIFO",
         [](Row& r) { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(r.dir + "/fifo"))); }},
        {"link to this process's standard output",
         [](Row& r) {
             // The shell sends standard output to shell.pam, which is what
             // /dev/stdout means; the link itself lives in the scratch folder.
             fs::create_symlink("/proc/self/fd/1", r.dir + "/stdout");
             r.redirect = r.dir + "/shell.pam";
             return r.dir + "/stdout";
         },
         0, "",
         [](Row& r) {
             EXPECT_TRUE(isLinkTo(r.dir + "/stdout", "/proc/self/fd/1"));
             EXPECT_EQ(testsupport::slurp(r.dir + "/shell.pam"), r.expected);
         }},
        {"directory",
         [](Row& r) {
             fs::create_directory(r.dir + "/folder");
             return r.dir + "/folder";
         },
         1, "File I/O error: Is a directory",
         [](Row& r) {
             EXPECT_TRUE(fs::is_directory(r.dir + "/folder"));
             EXPECT_TRUE(fs::is_empty(r.dir + "/folder"));
         }},
        {"missing folder", [](Row& r) { return r.dir + "/missing/out.pam"; }, 1, "File I/O error: No such file or directory",
         [](Row& r) { EXPECT_FALSE(fs::exists(r.dir + "/missing")); }},
        {"read-only folder",
         [](Row& r) {
             if (geteuid() == 0) r.skip = "root writes into read-only folders";
             chmod(r.dir.c_str(), 0555);
             return r.dir + "/out.pam";
         },
         1, "File I/O error: Permission denied", [](Row& r) { EXPECT_FALSE(fs::exists(r.dir + "/out.pam")); }},
        {"folder nobody may write, even root",
         [](Row& r) {
             if (!fs::is_directory("/sys/kernel")) r.skip = "no /sys";
             return std::string("/sys/tabrix-output-test.pam");
         },
         1, "File I/O error: Permission denied", [](Row&) { EXPECT_FALSE(fs::exists("/sys/tabrix-output-test.pam")); }},
    };
    for (Case& c : linkAndDeviceCases()) cases.push_back(std::move(c));
    runTable(command, expected, cases);
}

TEST(OutputTargets, ConvertWritesWhereTheTargetLeads) {
    const std::string command = "--convert png " + kSource;
    const std::string expected = reference(command, "plain.png");
    EXPECT_EQ(expected.substr(1, 3), "PNG");
    runTable(command, expected, linkAndDeviceCases());
}

// Ctrl-C while the temporary file is being written: nothing is left behind
// and the old target stays.
TEST(OutputTargets, InterruptedConversionLeavesNoTemporaryFile) {
    testsupport::ScratchDir scratch{"targets-int"};
    const std::string dir = scratch.path();
    if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick makes the large source";
    // Noise compresses slowly: the save runs long enough to be caught.
    ASSERT_TRUE(testsupport::run("convert -size 2000x2000 xc: +noise Random " + dir + "/noise.png"));
    put(dir + "/out.png", "old\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        execl(TABRIX_BINARY, TABRIX_BINARY, "--convert", "png", (dir + "/noise.png").c_str(), "-o",
              (dir + "/out.png").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool sawTemporary = false;
    for (int i = 0; i < 2000 && !sawTemporary; ++i) {
        sawTemporary = !leftovers(dir).empty();
        if (!sawTemporary) usleep(5000);
    }
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(sawTemporary) << "the save ended before it could be interrupted";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    EXPECT_EQ(testsupport::slurp(dir + "/out.png"), "old\n");
}

namespace {

CliRun runTabrix(const std::string& args) { return tabrix(args); }

// Runs tabrix on a child process with standard error kept in errFile,
// signalling it after delayMs unless it ended before; returns the raw wait
// status.
int runAndSignal(const std::vector<std::string>& args, const std::string& errFile, int delayMs, int signal) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(TABRIX_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TABRIX_BINARY, argv.data());
        _exit(127);
    }
    int status = 0;
    for (int waited = 0; waited < delayMs; waited += 2) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        usleep(2000);
    }
    kill(child, signal);
    waitpid(child, &status, 0);
    return status;
}

}  // namespace

// Ctrl-C at any moment of a save: no temporary file stays, and the exit
// status tells the truth about the target — 130 with the old file in place,
// or 0 with the complete new one (the interrupt came too late to stop it).
TEST(OutputTargets, InterruptAtAnyMomentKeepsTargetConsistent) {
    testsupport::ScratchDir scratch{"targets-moment"};
    const std::string dir = scratch.path();
    if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick makes the source";
    ASSERT_TRUE(testsupport::run("convert -size 700x700 xc: +noise Random " + dir + "/noise.png"));
    const std::string expected = reference("--decode " + dir + "/noise.png", "expected.pam");
    int sawOld = 0, sawNew = 0;
    for (int delayMs : {0, 5, 20, 40, 80, 120, 160, 220, 300, 400, 600, 900, 60000}) {
        SCOPED_TRACE(delayMs);
        put(dir + "/out.png", "old\n");
        const int status = runAndSignal({"--convert", "png", dir + "/noise.png", "-o", dir + "/out.png"},
                                        dir + "/err.txt", delayMs, SIGINT);
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
        const std::string now = testsupport::slurp(dir + "/out.png");
        // A signal before the program has set up its handler ends it the
        // default way; it had written nothing yet.
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), SIGINT);
            EXPECT_EQ(now, "old\n");
        } else if (WEXITSTATUS(status) == 130) {
            EXPECT_EQ(now, "old\n");
            ++sawOld;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << testsupport::slurp(dir + "/err.txt");
            CliRun decoded = runTabrix("--decode " + dir + "/out.png -o " + dir + "/got.pam");
            EXPECT_EQ(decoded.status, 0) << decoded.err;
            EXPECT_TRUE(testsupport::slurp(dir + "/got.pam") == expected);
            ++sawNew;
        }
    }
    // Both outcomes occur (the last delay outlasts any save), or the delays
    // no longer span the save.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}

// A run killed outright leaves its temporary file; the next run that writes
// into that folder removes it, but never a file a live writer holds.
TEST(OutputTargets, LaterRunRemovesWhatAKilledRunLeft) {
    testsupport::ScratchDir scratch{"targets-stale"};
    const std::string dir = scratch.path();
    if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick makes the large source";
    ASSERT_TRUE(testsupport::run("convert -size 2000x2000 xc: +noise Random " + dir + "/noise.png"));
    const std::vector<std::string> args{"--convert", "png", dir + "/noise.png", "-o", dir + "/out.png"};
    // Kill once the temporary file exists.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(TABRIX_BINARY, TABRIX_BINARY, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
              args[4].c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 2000 && leftovers(dir).empty(); ++i) usleep(5000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const std::vector<std::string> killed = leftovers(dir);
    ASSERT_EQ(killed.size(), 1u) << "the save ended before it could be killed";

    // Another writer's file, locked as a live run locks it; and names that
    // only look like ours.
    const std::string live = dir + "/.busy.png.tabrix-Live01";
    const int liveFd = ::open(live.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(flock(liveFd, LOCK_EX), 0);
    for (const char* name : {"/keep.tabrix-abcdef", "/.short.tabrix-abc", "/.bad.tabrix-ab_cd!"}) put(dir + name, "x");
    usleep(20000);  // the next run starts after all of these were written

    CliRun r = runTabrix("--convert png " + kSource + " -o " + dir + "/small.png");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(killed[0]));
    EXPECT_TRUE(fs::exists(live));
    for (const char* name : {"/keep.tabrix-abcdef", "/.short.tabrix-abc", "/.bad.tabrix-ab_cd!"})
        EXPECT_TRUE(fs::exists(dir + name)) << name;
    ::close(liveFd);
}

// A partly decoded picture never replaces the file it came from, and
// replaces another existing file only when asked; a new name gets it.
TEST(OutputTargets, PartialPictureReplacesOnlyWhatItMay) {
    testsupport::ScratchDir scratch{"targets-partial"};
    const std::string dir = scratch.path();
    if (!testsupport::installed("convert")) GTEST_SKIP() << "ImageMagick makes the source";
    ASSERT_TRUE(testsupport::run("convert -size 300x300 plasma:fractal " + dir + "/whole.png"));
    const std::string whole = testsupport::slurp(dir + "/whole.png");
    const std::string cut = whole.substr(0, whole.size() / 2);
    struct Row {
        std::string command;  // $S is the cut source, $D the folder
        std::string target;   // relative to the folder; put there first unless "new"
        bool existing;
        int status;
        bool replaced;
        std::string says;
    } rows[] = {
        {"--convert png $S -o $D/cut.png", "cut.png", true, 1, false, "the rest of it would be lost"},
        {"--decode $S -o $D/cut.png", "cut.png", true, 1, false, "the rest of it would be lost"},
        {"--convert png $D/link.png -o $D/cut.png", "cut.png", true, 1, false, "the rest of it would be lost"},
        {"--convert png --allow-partial $S -o $D/cut.png", "cut.png", true, 1, false, "the rest of it would be lost"},
        {"--convert png $S -o $D/other.png", "other.png", true, 1, false, "--allow-partial"},
        {"--convert png $S -o $D/other.png --allow-partial", "other.png", true, 2, true, "Unexpected end of file"},
        {"--decode $S -o $D/new.pam", "new.pam", false, 2, true, "Unexpected end of file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        put(dir + "/cut.png", cut);
        fs::remove(dir + "/link.png");
        fs::create_symlink("cut.png", dir + "/link.png");
        fs::remove(dir + "/new.pam");
        if (row.target != "cut.png") put(dir + "/" + row.target, row.existing ? "mine\n" : "");
        if (!row.existing) fs::remove(dir + "/" + row.target);
        std::string command = row.command;
        for (size_t at; (at = command.find("$S")) != std::string::npos;) command.replace(at, 2, dir + "/cut.png");
        for (size_t at; (at = command.find("$D")) != std::string::npos;) command.replace(at, 2, dir);
        CliRun r = runTabrix(command);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        const std::string after = testsupport::slurp(dir + "/" + row.target);
        const std::string before = row.target == "cut.png" ? cut : row.existing ? "mine\n" : "";
        if (row.replaced)
            EXPECT_NE(after, before);
        else
            EXPECT_EQ(after, before);
        EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
    }
    EXPECT_EQ(testsupport::slurp(dir + "/cut.png"), cut);
}
