// Single-instance handover: the folder is ours alone, names map to safe
// socket files, argument lists arrive whole or are refused, and a second
// process never becomes a second server while the first lives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/single_instance.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"

using namespace tabrix;
using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What a server's handler received, for the test thread to wait on.
class Inbox {
public:
    InstanceServer::Handler handler() {
        return [this](Args args) {
            std::lock_guard lock(mutex_);
            lists_.push_back(std::move(args));
            cv_.notify_all();
        };
    }
    std::optional<Args> next(int ms = 5000) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !lists_.empty(); })) return std::nullopt;
        Args a = std::move(lists_.front());
        lists_.pop_front();
        return a;
    }
    size_t pending() {
        std::lock_guard lock(mutex_);
        return lists_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Args> lists_;
};

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The first byte the server answers within ms: the ack, or -1 when it closed
// the connection, or -2 when it said nothing.
int answer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return -2;
    uint8_t b = 0;
    return ::recv(fd, &b, 1, 0) == 1 ? b : -1;
}

void sendAll(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += char(v >> (8 * i));
    return s;
}

std::string header(uint32_t count) { return "TBXI" + le32(kInstanceMessageVersion) + le32(count); }

using ReaderState = InstanceMessageReader::State;

ReaderState feedAll(InstanceMessageReader& r, const std::string& bytes) {
    return r.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class SingleInstance : public ::testing::Test {
protected:
    ScratchDir runtime_{"instance"};
    ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path()};
    const std::string folder_ = runtime_.path() + "/tabrix";
    Inbox inbox_;

    std::unique_ptr<InstanceServer> startServer(std::string_view name = "") {
        std::string error = "unset";
        auto server = InstanceServer::start(name, inbox_.handler(), &error);
        EXPECT_TRUE(server) << error;
        EXPECT_EQ(error, "");
        return server;
    }
};

}  // namespace

// --- the message ------------------------------------------------------------

TEST(InstanceMessage, ReadsBackInPiecesOfAnySize) {
    const Args args = {"", "a b", "line\nbreak", std::string("\0nul", 4), "\xff\xfe\x80", std::string(70000, 'q')};
    const std::string bytes = encodeInstanceMessage(args);
    EXPECT_EQ(bytes.substr(0, 12), header(6));
    for (size_t piece : {size_t(1), size_t(3), size_t(4096), bytes.size()}) {
        SCOPED_TRACE(piece);
        InstanceMessageReader r;
        ReaderState s = ReaderState::More;
        for (size_t at = 0; at < bytes.size(); at += piece) {
            ASSERT_EQ(s, ReaderState::More) << "done early at " << at;
            s = r.feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
        }
        ASSERT_EQ(s, ReaderState::Done);
        EXPECT_EQ(r.take(), args);
        // Taken, the reader starts over.
        EXPECT_EQ(feedAll(r, encodeInstanceMessage({"next"})), ReaderState::Done);
        EXPECT_EQ(r.take(), Args{"next"});
    }
    InstanceMessageReader empty;
    EXPECT_EQ(feedAll(empty, header(0)), ReaderState::Done);
    EXPECT_TRUE(empty.take().empty());
}

TEST(InstanceMessage, RefusesWhatIsNotAWholeMessageWithinTheLimits) {
    const std::string one = encodeInstanceMessage({"abc"});
    const uint32_t limit = uint32_t(kMaxInstanceMessage);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"magic", "TBXJ" + one.substr(4)},
        {"version", "TBXI" + le32(kInstanceMessageVersion + 1) + one.substr(8)},
        {"bytes after the end", one + "x"},
        {"a second message", one + one},
        {"count over the argument limit", header(kMaxInstanceArguments + 1)},
        {"count of 4 Gi", header(0xffffffff)},
        {"a 4 GiB argument", header(1) + le32(0xffffffff)},
        {"an argument one byte over", header(1) + le32(limit - 16 + 1)},
        // The other arguments' length fields count from the start.
        {"a length beside many arguments", header(kMaxInstanceArguments) + le32(limit - 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstanceMessageReader r;
        EXPECT_EQ(feedAll(r, c.bytes), ReaderState::Bad);
        EXPECT_EQ(feedAll(r, one), ReaderState::Bad) << "a refused reader stays refused";
    }
    // Exactly at the limit is not over it (the length is accepted; the bytes
    // would follow).
    InstanceMessageReader atLimit;
    EXPECT_EQ(feedAll(atLimit, header(1) + le32(limit - 16)), ReaderState::More);
    // Cut short anywhere: still waiting.
    for (size_t n = 0; n < one.size(); ++n) {
        InstanceMessageReader r;
        EXPECT_EQ(feedAll(r, one.substr(0, n)), ReaderState::More) << n;
    }
}

// With the address space capped well below 4 GiB, a reader that allocated
// what a header claims would fail here instead of refusing.
TEST(InstanceMessage, HugeClaimsAreRefusedWithoutAllocating) {
    if (kAddressSanitizer) GTEST_SKIP() << "address-space limits mean nothing under AddressSanitizer";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages <= 0) _exit(3);
        const rlimit cap{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20), RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        try {
            for (const std::string& claim : {header(1) + le32(0xffffffff), header(0xffffffff),
                                             header(1) + le32(0x7fffffff) + "abc"}) {
                InstanceMessageReader r;
                if (feedAll(r, claim) != ReaderState::Bad) _exit(1);
            }
        } catch (const std::bad_alloc&) {
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the reader crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused, 2: allocation failed, 3: no limit set";
}

// --- the folder and the names -----------------------------------------------

TEST_F(SingleInstance, FolderIsMadeInTheRuntimeFolderWithMode0700) {
    std::string error;
    EXPECT_EQ(instanceFolder(&error), folder_) << error;
    EXPECT_EQ(modeOf(folder_), 0700u);
    // Looser, but ours: tightened.
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    EXPECT_EQ(instanceFolder(&error), folder_) << error;
    EXPECT_EQ(modeOf(folder_), 0700u);
    EXPECT_TRUE(startServer());
}

TEST_F(SingleInstance, UnusableRuntimeFolderFallsBackToTmp) {
    const std::string fallback = "/tmp/tabrix-" + std::to_string(geteuid());
    const std::string file = runtime_.path() + "/plain";
    runtime_.save("plain", {1});
    const std::string longFolder = runtime_.path() + "/" + std::string(100 - runtime_.path().size(), 'd');
    ASSERT_EQ(mkdir(longFolder.c_str(), 0700), 0);
    const std::optional<std::string> values[] = {
        std::nullopt, "", "relative/run", runtime_.path() + "/missing", file, longFolder,
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
        ScopedEnv env("XDG_RUNTIME_DIR", value);
        std::string error;
        EXPECT_EQ(instanceFolder(&error), fallback) << error;
        EXPECT_EQ(modeOf(fallback), 0700u);
        const std::string path = instanceSocketPath(std::string(200, 'n'), &error);
        EXPECT_LE(path.size(), sizeof(sockaddr_un::sun_path) - 1) << path;
    }
    EXPECT_FALSE(exists(longFolder + "/tabrix")) << "no room for a socket there";
}

TEST_F(SingleInstance, FolderNotOursIsRefused) {
    ScratchDir elsewhere("instance-target");
    ASSERT_EQ(chmod(elsewhere.path().c_str(), 0755), 0);
    struct Case {
        const char* what;
        void (*make)(const std::string& folder, const std::string& target);
        bool needsRoot;
    } cases[] = {
        {"symbolic link to a folder of ours",
         [](const std::string& f, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), f.c_str()), 0); }, false},
        {"plain file",
         [](const std::string& f, const std::string&) { std::ofstream(f) << "x"; }, false},
        {"another user's folder",
         [](const std::string& f, const std::string&) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) continue;
        std::filesystem::remove_all(folder_);
        c.make(folder_, elsewhere.path());
        std::string error;
        EXPECT_EQ(instanceFolder(&error), "");
        EXPECT_NE(error, "");
        error.clear();
        EXPECT_FALSE(InstanceServer::start("", inbox_.handler(), &error));
        EXPECT_NE(error, "") << "a refused folder is not a live instance";
        error.clear();
        EXPECT_EQ(handOverToInstance("", {"a"}, 1000, &error), HandOverResult::Failed);
        EXPECT_NE(error, "");
        EXPECT_EQ(modeOf(elsewhere.path()), 0755u) << "the link's target is not touched";
        EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
    }
}

TEST_F(SingleInstance, NamesBecomeSafeFileNamesThatFit) {
    std::string error;
    const std::string prefix = folder_ + "/";
    struct Case {
        std::string name, file;
    } cases[] = {
        {"", "default"},
        {"viewer_2-B", "viewer_2-B"},
        {"a/b", "a%2Fb"},
        {".hidden", "%2Ehidden"},
        {"..", "%2E%2E"},
        {"a b~%", "a%20b%7E%25"},
        {std::string("\xff\0z", 3), "%FF%00z"},
    };
    for (const Case& c : cases) EXPECT_EQ(instanceSocketPath(c.name, &error), prefix + c.file) << error;

    // The longest name kept as it is fills the address exactly.
    const size_t room = sizeof(sockaddr_un::sun_path) - 1 - prefix.size();
    const std::string fits(room, 'a');
    EXPECT_EQ(instanceSocketPath(fits, &error), prefix + fits);
    const std::string a = instanceSocketPath(fits + "a", &error), b = instanceSocketPath(fits + "b", &error);
    const std::string c = instanceSocketPath(std::string(room / 3 + 1, '/'), &error);  // would fit unescaped
    for (const std::string& hashed : {a, b, c}) {
        SCOPED_TRACE(hashed);
        ASSERT_EQ(hashed.substr(0, prefix.size()), prefix);
        EXPECT_EQ(hashed[prefix.size()], '~');
        EXPECT_EQ(hashed.find('/', prefix.size()), std::string::npos);
    }
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, instanceSocketPath(fits + "a", &error)) << "the same name, the same socket";

    // Such a name works end to end.
    auto server = startServer(fits + "a");
    EXPECT_EQ(handOverToInstance(fits + "a", {"x"}, 2000), HandOverResult::Delivered);
    EXPECT_EQ(handOverToInstance(fits + "b", {"x"}, 2000), HandOverResult::NoInstance);
    EXPECT_EQ(inbox_.next(), Args{"x"});
}

// --- the handover -----------------------------------------------------------

TEST_F(SingleInstance, ArgumentsArriveExactlyOneClientAfterAnother) {
    EXPECT_EQ(handOverToInstance("", {"a"}, 1000), HandOverResult::NoInstance);
    auto server = startServer();
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
    const Args lists[] = {
        {"/home/u/pictures", "a b.png", "", "new\nline", std::string("\0\x01", 2), "\xc3\x28\xff", big},
        {},
        {""},
        {"/cwd", "-x", "one.gif"},
    };
    for (const Args& args : lists) {
        std::string error;
        ASSERT_EQ(handOverToInstance("", args, 5000, &error), HandOverResult::Delivered) << error;
        const auto got = inbox_.next();
        ASSERT_TRUE(got);
        EXPECT_TRUE(*got == args) << got->size() << " arguments arrived of " << args.size();
    }
    EXPECT_EQ(handOverToInstance("other", {"a"}, 1000), HandOverResult::NoInstance) << "names are apart";
    EXPECT_EQ(inbox_.pending(), 0u);
}

TEST_F(SingleInstance, HugeArgumentListArrivesComplete) {
    auto server = startServer("big");
    Args args(100000);
    for (size_t i = 0; i < args.size(); ++i) args[i] = std::to_string(i) + std::string(200 - std::to_string(i).size(), 'f');
    std::string error;
    ASSERT_EQ(handOverToInstance("big", args, 10000, &error), HandOverResult::Delivered) << error;
    const auto got = inbox_.next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), args.size());
    EXPECT_TRUE(*got == args);
}

TEST_F(SingleInstance, OverTheLimitIsRefusedAndTheServerCarriesOn) {
    auto server = startServer();
    // The server closes on the header alone; the sender learns it.
    const int fd = connectTo(server->socketPath());
    ASSERT_GE(fd, 0);
    sendAll(fd, header(1) + le32(0xffffffff));
    EXPECT_EQ(answer(fd, 2000), -1);
    ::close(fd);

    std::string error;
    EXPECT_EQ(handOverToInstance("", {std::string(kMaxInstanceMessage - 15, 'x')}, 5000, &error),
              HandOverResult::Failed);
    EXPECT_NE(error, "");
    EXPECT_EQ(handOverToInstance("", {"after"}, 2000, &error), HandOverResult::Delivered) << error;
    EXPECT_EQ(inbox_.next(), Args{"after"});
    EXPECT_EQ(inbox_.pending(), 0u) << "nothing refused reached the handler";
}

TEST_F(SingleInstance, StalledClientHoldsUpNeitherOthersNorShutdown) {
    auto server = startServer();
    const int stalled = connectTo(server->socketPath());
    ASSERT_GE(stalled, 0);
    sendAll(stalled, header(2).substr(0, 7));
    const int silent = connectTo(server->socketPath());
    ASSERT_GE(silent, 0);

    const auto start = Clock::now();
    EXPECT_EQ(handOverToInstance("", {"later"}, 5000), HandOverResult::Delivered);
    EXPECT_LT(msSince(start), kInstanceConnectionTimeoutMs / 2);
    EXPECT_EQ(inbox_.next(), Args{"later"});
    EXPECT_EQ(answer(stalled, 0), -2) << "the stalled client is still waiting";

    const auto stop = Clock::now();
    server.reset();
    EXPECT_LT(msSince(stop), 1000) << "shutdown waited for a stalled client";
    EXPECT_EQ(answer(stalled, 1000), -1);
    ::close(stalled);
    ::close(silent);
}

TEST_F(SingleInstance, SecondServerUnderTheSameNameIsNotStarted) {
    auto first = startServer("x");
    const std::string path = first->socketPath();
    std::string error = "unset";
    EXPECT_FALSE(InstanceServer::start("x", inbox_.handler(), &error));
    EXPECT_EQ(error, "") << "a live instance is no error";
    EXPECT_TRUE(startServer("y")) << "another name is another instance";
    EXPECT_EQ(handOverToInstance("x", {"still"}, 2000), HandOverResult::Delivered);
    EXPECT_EQ(inbox_.next(), Args{"still"});

    first.reset();
    EXPECT_FALSE(exists(path)) << "the server removes its socket";
    EXPECT_EQ(handOverToInstance("x", {"a"}, 1000), HandOverResult::NoInstance);
    EXPECT_TRUE(startServer("x"));
}

TEST_F(SingleInstance, SocketLeftByADeadInstanceIsReplaced) {
    std::string error;
    const std::string path = instanceSocketPath("", &error);
    {
        // Bound and closed without being removed, as a killed instance leaves it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.data(), path.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        ::close(fd);
    }
    ASSERT_TRUE(exists(path));
    EXPECT_EQ(handOverToInstance("", {"a"}, 1000), HandOverResult::NoInstance);
    auto server = startServer();
    ASSERT_TRUE(server);
    EXPECT_EQ(handOverToInstance("", {"b"}, 2000), HandOverResult::Delivered);
    EXPECT_EQ(inbox_.next(), Args{"b"});
}

TEST_F(SingleInstance, ServerLeavesASocketThatIsNoLongerItsOwn) {
    auto old = startServer();
    const std::string path = old->socketPath();
    ASSERT_EQ(unlink(path.c_str()), 0);  // say a cleaner removed it
    Inbox newer;
    std::string error;
    auto replacement = InstanceServer::start("", newer.handler(), &error);
    ASSERT_TRUE(replacement) << error;
    old.reset();
    ASSERT_TRUE(exists(path));
    EXPECT_EQ(handOverToInstance("", {"to the newer"}, 2000), HandOverResult::Delivered);
    EXPECT_EQ(newer.next(), Args{"to the newer"});
    EXPECT_EQ(inbox_.pending(), 0u);
    replacement.reset();
    EXPECT_FALSE(exists(path));
}

// Two processes started at the same moment: one listens, the other finds it.
TEST_F(SingleInstance, RacingProcessesMakeExactlyOneServer) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        int go[2], results[2], release[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(results), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(go[1]);
                ::close(results[0]);
                ::close(release[1]);
                char c;
                while (::read(go[0], &c, 1) > 0) {
                }
                std::string error;
                auto server = InstanceServer::start("race", [](Args) {}, &error);
                const char result = server ? 'S' : error.empty() ? 'N' : 'E';
                if (::write(results[1], &result, 1) != 1) _exit(2);
                while (::read(release[0], &c, 1) > 0) {
                }
                server.reset();
                _exit(0);
            }
        }
        ::close(go[0]);
        ::close(results[1]);
        ::close(release[0]);
        ::close(go[1]);  // both start now
        std::string got(2, '?');
        for (char& r : got) ASSERT_EQ(::read(results[0], &r, 1), 1);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, "NS");
        EXPECT_EQ(handOverToInstance("race", {"x"}, 2000), HandOverResult::Delivered);
        ::close(results[0]);
        ::close(release[1]);
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::string error;
        EXPECT_FALSE(exists(instanceSocketPath("race", &error)));
    }
}

// Another user who can reach the socket is still turned away unread.
TEST_F(SingleInstance, OtherUsersAreClosedUnread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto server = startServer();
    const std::string path = server->socketPath();
    ASSERT_EQ(chmod(runtime_.path().c_str(), 0711), 0);
    ASSERT_EQ(chmod(folder_.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        const int fd = connectTo(path);
        if (fd < 0) _exit(4);
        const std::string message = encodeInstanceMessage({"intruder"});
        ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        _exit(answer(fd, 2000) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: no user switch, 4: could not connect";
    EXPECT_EQ(handOverToInstance("", {"own"}, 2000), HandOverResult::Delivered);
    EXPECT_EQ(inbox_.next(), Args{"own"});
    EXPECT_EQ(inbox_.pending(), 0u);
}
