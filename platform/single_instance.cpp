/*
 * Lets one viewer process per name own a Unix socket, so that later processes can hand their
 * argument lists to it. instanceFolder picks and secures a private folder, and instanceSocketPath
 * names the socket inside it. InstanceServer::start takes a lock file, probes for a live owner,
 * removes a stale socket and binds. The server's background thread polls an eventfd, the listener
 * and up to eight connections, feeds each connection's bytes to its own InstanceMessageReader, and
 * acknowledges a complete message before calling the handler. handOverToInstance encodes the list,
 * connects, sends it and waits for the one-byte acknowledgement, all under a single deadline.
 */
#include "platform/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tabrix {

namespace {

using Clock = std::chrono::steady_clock;

// These four bytes open every message; the reader compares them as raw bytes, not as a
// little-endian integer.
constexpr char kMagic[4] = {'T', 'B', 'X', 'I'};
// Magic, version and count take four bytes each.
constexpr size_t kHeaderSize = 12;
// The single byte the server sends back once a message is complete; the sender treats any other
// answer, or a closed connection, as refusal.
constexpr uint8_t kAck = 0x06;
constexpr size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;  // room for the NUL
constexpr size_t kHashedNameSize = 17;                                // '~' and 16 hex digits
// The most connections read at once; run() stops polling the listener while this many are open.
constexpr size_t kMaxConnections = 8;

// Lets every reporting function accept a null error pointer.
void setError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// Produces text such as "socket: " followed by the system's description of the error number.
std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Owns one file descriptor and closes it on destruction or reset; declaring the move constructor
// leaves it move-only, so two objects never close the same descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        // The self-check keeps a self-move from closing the descriptor it still holds.
        if (this != &other) reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor over without closing it and leaves -1 behind.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Makes the folder if needed and checks it is ours alone. The checks run on
// the opened folder, so a link swapped in after them is not followed.
bool ownFolder(const std::string& folder, std::string* error) {
    // O_NOFOLLOW makes open fail with ELOOP on a symbolic link, and O_DIRECTORY makes it fail with
    // ENOTDIR on anything but a folder; the branch below reports both as a refusal.
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int e = errno;
        if (e == ELOOP || e == ENOTDIR)
            setError(error, folder + " is not a folder (a symbolic link or a file): refused");
        else
            setError(error, systemError(folder, e));
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        setError(error, systemError(folder, errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, folder + " is not a folder: refused");
        return false;
    }
    // Uses the effective uid, the same one samePeerUser compares socket peers against.
    if (st.st_uid != geteuid()) {
        setError(error, folder + " belongs to another user: refused");
        return false;
    }
    // Only the permission bits are compared, so an exact 0700 is left alone, while any other mode,
    // such as 0755, is reset through the descriptor rather than through the path.
    if ((st.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
        setError(error, systemError(folder, errno));
        return false;
    }
    return true;
}

// An absolute XDG_RUNTIME_DIR that is a folder of ours and leaves room for a
// hashed socket name; empty otherwise.
std::string runtimeFolder() {
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    if (!base || base[0] != '/') return {};
    std::string folder = std::string(base) + "/tabrix";
    // The bound is the longest path a socket name must fit in: the folder, a '/' and the
    // 17-character hashed name. If even that would not fit, the caller falls back to /tmp.
    if (folder.size() + 1 + kHashedNameSize > kSocketPathMax) return {};
    struct stat st;
    // Only the base folder is checked here; ownFolder checks the tabrix folder inside it later.
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return {};
    return folder;
}

std::string encodedName(std::string_view name) {
    // Example: "my tab" becomes "my%20tab" and "a/b" becomes "a%2Fb"; '.' is escaped as %2E, so
    // ".." cannot name a parent folder.
    if (name.empty()) return "default";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += char(c);
        } else {
            out += '%';
            // Writes the high nibble first, in uppercase digits, so each escaped byte takes
            // exactly three characters.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// '~' never appears in an encoded name, so a hashed name cannot meet one.
std::string hashedName(std::string_view name) {
    uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "~";
    // Sixteen lowercase hex digits, most significant first, give the fixed 17-character name that
    // kHashedNameSize allows for.
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 15];
    return out;
}

// Copies the path without a terminator; the memset zeroes the rest of sun_path, and the size check
// keeps at least one zero byte at the end. Returns false when the path is too long.
bool socketAddress(const std::string& path, sockaddr_un& address) {
    if (path.size() > kSocketPathMax) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Appends v least significant byte first, the little-endian order the reader reassembles: 258
// becomes the bytes 02 01 00 00.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
}

// Gives the milliseconds left until the deadline, rounded up so a wait never ends just short of
// it. The result is 0 once the deadline has passed and is capped at 2^30 to fit poll's int
// timeout.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, 1 << 30));
}

// Held while a name's socket is probed, removed or bound, so two processes
// never both find it stale and bind in turn.
class NameLock {
public:
    // Opens or creates <socket>.lock with mode 0600 and blocks on an exclusive flock until it is
    // granted, retrying when a signal interrupts. The lock lasts until fd_ closes with this
    // object. On failure held() is false and error() says why.
    explicit NameLock(const std::string& socketPath) {
        const std::string path = socketPath + ".lock";
        fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd_.get() < 0) {
            error_ = systemError(path, errno);
            return;
        }
        while (flock(fd_.get(), LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = systemError(path, errno);
            fd_.reset();
            return;
        }
    }
    bool held() const { return fd_.get() >= 0; }
    const std::string& error() const { return error_; }

private:
    Fd fd_;
    std::string error_;
};

// Live: something accepts. Absent: there is no socket file. Stale: the file exists but nobody
// listens. Failed: anything else, with the reason set.
enum class Probe { Live, Absent, Stale, Failed };

Probe probe(const std::string& path, std::string* error) {
    sockaddr_un address;
    socketAddress(path, address);
    // The socket is non-blocking, so a busy listener answers at once instead of making the probe
    // wait.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        setError(error, systemError("socket", errno));
        return Probe::Failed;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return Probe::Live;
    switch (errno) {
        case EAGAIN: return Probe::Live;  // its backlog is full: it is there
        case ENOENT: return Probe::Absent;
        case ECONNREFUSED: return Probe::Stale;
        default: setError(error, systemError(path, errno)); return Probe::Failed;
    }
}

// SO_PEERCRED gives the connecting process's credentials; the size check makes sure the whole
// structure was filled before its uid is compared. Failing to read them counts as a different
// user.
bool samePeerUser(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && size == sizeof cred && cred.uid == geteuid();
}

}  // namespace

std::string instanceFolder(std::string* error) {
    std::string folder = runtimeFolder();
    // A runtime folder where ours cannot be made counts as unusable; one
    // where ours exists but is not safe is refused outright.
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) folder.clear();
    // The fallback folder is per effective uid; EEXIST is accepted because ownFolder below decides
    // whether an existing folder may be used.
    if (folder.empty()) {
        folder = "/tmp/tabrix-" + std::to_string(geteuid());
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(error, systemError(folder, errno));
            return {};
        }
    }
    // Runs for both choices, so a runtime folder made earlier by someone else is refused, and one
    // with a loose mode is tightened, just like the /tmp one.
    if (!ownFolder(folder, error)) return {};
    return folder;
}

std::string instanceSocketPath(std::string_view name, std::string* error) {
    const std::string folder = instanceFolder(error);
    if (folder.empty()) return {};
    std::string file = encodedName(name);
    // An encoded name that would push the path past kSocketPathMax is replaced by '~' plus 16 hex
    // digits, which runtimeFolder already made room for.
    if (folder.size() + 1 + file.size() > kSocketPathMax) file = hashedName(name);
    return folder + "/" + file;
}

std::string encodeInstanceMessage(const std::vector<std::string>& args) {
    // Only overflow of the 32-bit fields is checked here; kMaxInstanceMessage and
    // kMaxInstanceArguments are enforced by the receiving reader.
    if (args.size() > UINT32_MAX) throw std::length_error("too many arguments for an instance message");
    // The exact length is summed first so the string is allocated once: 12 header bytes plus 4 and
    // the bytes of each argument. The arguments "a" and "bc" give 12 + 5 + 6 = 23.
    size_t size = kHeaderSize;
    for (const std::string& a : args) {
        if (a.size() > UINT32_MAX) throw std::length_error("argument too long for an instance message");
        size += 4 + a.size();
    }
    std::string out;
    out.reserve(size);
    out.append(kMagic, sizeof kMagic);
    put32(out, kInstanceMessageVersion);
    put32(out, uint32_t(args.size()));
    for (const std::string& a : args) {
        put32(out, uint32_t(a.size()));
        out += a;
    }
    return out;
}

// Frees the partial arguments' memory as well, since a reader that is Bad stays Bad.
InstanceMessageReader::State InstanceMessageReader::fail() {
    args_.clear();
    args_.shrink_to_fit();
    return state_ = State::Bad;
}

// Works as a state machine over field_. Four-byte words are collected in word_ across calls until
// complete and then decoded, while argument bytes are appended straight into the last string.
// Bytes that arrive once the message is Done make the reader Bad.
InstanceMessageReader::State InstanceMessageReader::feed(const uint8_t* data, size_t size) {
    if (state_ == State::Bad) return state_;
    // Any further byte after a complete message is an error; an empty feed leaves Done untouched.
    if (state_ == State::Done) return size ? fail() : state_;
    while (state_ == State::More) {
        if (field_ == Field::Bytes) {
            std::string& arg = args_.back();
            // Takes at most what this argument still lacks, so the bytes of the next field stay in
            // data.
            const size_t n = std::min<size_t>(size, length_ - arg.size());
            arg.append(reinterpret_cast<const char*>(data), n);
            data += n;
            size -= n;
            // Out of input in the middle of an argument; the next feed continues from here.
            if (arg.size() < length_) return state_;
            field_ = Field::Length;
            // The count was fixed before any length, so completing the last argument's bytes ends
            // the message.
            if (args_.size() == count_) state_ = State::Done;
            continue;
        }
        // Fills the pending word even when it began in an earlier call, for example two bytes now
        // and two later.
        while (wordFill_ < 4 && size > 0) {
            word_[wordFill_++] = *data++;
            --size;
        }
        if (wordFill_ < 4) return state_;
        wordFill_ = 0;
        const uint32_t v = uint32_t(word_[0]) | uint32_t(word_[1]) << 8 | uint32_t(word_[2]) << 16 |
                           uint32_t(word_[3]) << 24;
        switch (field_) {
            case Field::Magic:
                // Compared as raw bytes; v is not used for this field.
                if (std::memcmp(word_, kMagic, 4) != 0) return fail();
                field_ = Field::Version;
                break;
            case Field::Version:
                if (v != kInstanceMessageVersion) return fail();
                field_ = Field::Count;
                break;
            case Field::Count:
                // Every argument's length field is counted in from the start,
                // so the limit is checked before any argument is stored.
                if (v > kMaxInstanceArguments || kHeaderSize + 4 * size_t(v) > kMaxInstanceMessage) return fail();
                count_ = v;
                // total_ tracks the whole message size as lengths arrive; with 3 arguments it
                // starts at 12 + 12 = 24.
                total_ = kHeaderSize + 4 * size_t(v);
                field_ = Field::Length;
                // A count of zero ends the message right after the header.
                if (count_ == 0) state_ = State::Done;
                break;
            case Field::Length:
                // Written as a subtraction so it cannot overflow: total_ never exceeds the limit,
                // so the difference is the room left.
                if (v > kMaxInstanceMessage - total_) return fail();
                total_ += v;
                length_ = v;
                // The empty string is created before its bytes arrive, so a zero-length argument
                // is still stored, and the Bytes step completes it at once.
                args_.emplace_back();
                field_ = Field::Bytes;
                break;
            case Field::Bytes: break;
        }
    }
    // The loop exits only on Done, because fail() returns directly, so any leftover size here
    // means bytes after the message's end.
    return size ? fail() : state_;
}

// Assigning a fresh reader clears state, field and counters, so the same reader can parse another
// message.
std::vector<std::string> InstanceMessageReader::take() {
    std::vector<std::string> args = std::move(args_);
    *this = InstanceMessageReader();
    return args;
}

// Holds everything the server thread uses behind a unique_ptr, so the thread's raw pointer stays
// valid until the destructor joins it. device and inode identify the socket file this server
// bound.
struct InstanceServer::State {
    std::string path;
    Handler handler;
    Fd listener;
    Fd wake;
    dev_t device = 0;
    ino_t inode = 0;
    std::thread thread;

    void run();
};

namespace {

// One accepted peer, with its own parser and the time by which it must have finished.
struct Connection {
    Fd fd;
    InstanceMessageReader reader;
    Clock::time_point deadline;
};

}  // namespace

// Each pass rebuilds the poll list in a fixed order: the wake eventfd first, then the connections
// in order, then the listener when below the limit. So polled[1 + i] matches connections[i] and
// polled.back() is the listener. The timeout is the nearest connection deadline, or -1 to wait
// indefinitely when none is open.
void InstanceServer::State::run() {
    std::vector<Connection> connections;
    std::vector<pollfd> polled;
    // One 64 KiB read buffer serves all connections, since each read is fed to its reader at once.
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        polled.clear();
        polled.push_back({wake.get(), POLLIN, 0});
        for (const Connection& c : connections) polled.push_back({c.fd.get(), POLLIN, 0});
        // At the limit, newcomers wait in the backlog until a slot frees.
        const bool accepting = connections.size() < kMaxConnections;
        if (accepting) polled.push_back({listener.get(), POLLIN, 0});
        int timeout = -1;
        for (const Connection& c : connections) {
            const int left = remainingMs(c.deadline);
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // Any poll error other than EINTR ends the thread.
        if (::poll(polled.data(), polled.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the eventfd, which the destructor writes, stops the thread; connections
        // still open close as the vector is destroyed.
        if (polled[0].revents) return;

        std::vector<bool> finished(connections.size(), false);
        for (size_t i = 0; i < connections.size(); ++i) {
            if (!polled[1 + i].revents) continue;
            Connection& c = connections[i];
            finished[i] = true;  // unless it wants more below
            for (;;) {
                // Reads until the socket would block, so a readable connection is drained in one
                // pass.
                const ssize_t n = ::read(c.fd.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    finished[i] = false;
                    break;
                }
                // Zero means the peer closed; any other read error also drops the connection.
                if (n <= 0) break;  // closed before the message was complete
                const auto state = c.reader.feed(buffer.data(), size_t(n));
                // A bad message is dropped without a reply; the sender sees the close as refusal.
                if (state == InstanceMessageReader::State::Bad) break;
                if (state == InstanceMessageReader::State::Done) {
                    // Handed on only when the sender learns it was delivered;
                    // otherwise the sender opens the files itself.
                    if (::send(c.fd.get(), &kAck, 1, MSG_NOSIGNAL) == 1) {
                        // The handler's exceptions are swallowed so a failing call does not end
                        // the server thread.
                        try {
                            handler(c.reader.take());
                        } catch (...) {
                        }
                    }
                    break;
                }
            }
        }
        const auto now = Clock::now();
        // Compacts the list in place, keeping order and dropping finished connections and those
        // past their deadline. Dropped descriptors close through Fd, either by move assignment or
        // by resize.
        size_t kept = 0;
        for (size_t i = 0; i < connections.size(); ++i) {
            if (finished[i] || connections[i].deadline <= now) continue;
            if (kept != i) connections[kept] = std::move(connections[i]);
            ++kept;
        }
        connections.resize(kept);

        // Checked after compaction so slots freed in this pass can be filled; the listener was
        // polled only when accepting was true.
        if (accepting && polled.back().revents) {
            while (connections.size() < kMaxConnections) {
                // Accepts until the backlog is empty or the limit is reached.
                Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                if (fd.get() < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    break;
                }
                // Another user's connection is closed unread when fd leaves scope, and the loop
                // accepts the next one.
                if (!samePeerUser(fd.get())) continue;  // closed unread
                // Each connection's deadline counts from the moment it was accepted.
                connections.push_back({Fd(fd.release()), {}, Clock::now() + std::chrono::milliseconds(kInstanceConnectionTimeoutMs)});
            }
        }
    }
}

InstanceServer::InstanceServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Resolves the path, then holds the name lock through probing, removing a stale socket and
// binding, so only one of two racing processes binds. A live peer yields null with an empty error,
// which tells the caller to hand over instead.
std::unique_ptr<InstanceServer> InstanceServer::start(std::string_view name, Handler handler, std::string* error) {
    std::string path = instanceSocketPath(name, error);
    if (path.empty()) return nullptr;
    NameLock lock(path);
    if (!lock.held()) {
        setError(error, lock.error());
        return nullptr;
    }
    switch (probe(path, error)) {
        // The cleared error distinguishes this case from a failure.
        case Probe::Live: setError(error, {}); return nullptr;
        case Probe::Failed: return nullptr;
        case Probe::Absent: break;
        case Probe::Stale:
            // Nothing listens: left by an instance that died.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                setError(error, systemError(path, errno));
                return nullptr;
            }
            break;
    }
    auto state = std::make_unique<State>();
    state->path = path;
    state->handler = std::move(handler);
    sockaddr_un address;
    socketAddress(path, address);
    state->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (state->listener.get() < 0) {
        setError(error, systemError("socket", errno));
        return nullptr;
    }
    if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        setError(error, systemError(path, errno));
        return nullptr;
    }
    struct stat st;
    // lstat records the bound file's device and inode so the destructor removes only this socket;
    // a failure after bind removes the file that bind just created.
    if (::listen(state->listener.get(), 16) != 0 || ::lstat(path.c_str(), &st) != 0) {
        setError(error, systemError(path, errno));
        ::unlink(path.c_str());
        return nullptr;
    }
    state->device = st.st_dev;
    state->inode = st.st_ino;
    // The destructor writes to this non-blocking eventfd to wake the poll loop.
    state->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->wake.get() < 0) {
        setError(error, systemError("eventfd", errno));
        ::unlink(path.c_str());
        return nullptr;
    }
    // The thread captures a raw pointer; the State object stays at the same address when ownership
    // passes to the server.
    State* s = state.get();
    try {
        // std::thread throws std::system_error when a thread cannot be started.
        s->thread = std::thread([s] { s->run(); });
    } catch (const std::system_error& e) {
        setError(error, e.what());
        ::unlink(path.c_str());
        return nullptr;
    }
    setError(error, {});
    return std::unique_ptr<InstanceServer>(new InstanceServer(std::move(state)));
}

// Signals the thread and joins it, which also waits for a running handler. Then, under the name
// lock, it closes the listener and unlinks the socket only when the file at the path is still the
// one bound here.
InstanceServer::~InstanceServer() {
    const uint64_t one = 1;
    if (::write(state_->wake.get(), &one, sizeof one) != ssize_t(sizeof one)) {
        // An eventfd write fails only when the counter would overflow: it is
        // signalled already.
    }
    state_->thread.join();
    // Under the name's lock, so a new instance cannot bind between the check
    // and the removal; a socket that is no longer ours stays.
    NameLock lock(state_->path);
    // From here on, a connecting sender gets ECONNREFUSED and reports NoInstance.
    state_->listener.reset();
    struct stat st;
    if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->device && st.st_ino == state_->inode)
        ::unlink(state_->path.c_str());
}

const std::string& InstanceServer::socketPath() const { return state_->path; }

namespace {

// Waits until fd is ready for events or the deadline passes; false with the
// reason (late, when it passed) in error.
bool awaitReady(int fd, short events, Clock::time_point deadline, const char* late, std::string* error) {
    // Retries only on EINTR and recomputes the remaining time on each pass, so interruptions do
    // not extend the wait; a remainingMs of 0 makes poll return at once.
    for (;;) {
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            setError(error, systemError("poll", errno));
            return false;
        }
        // Zero ready descriptors means the deadline passed.
        if (ready == 0) {
            setError(error, late);
            return false;
        }
        // Error and hang-up events also count as ready; the following send or recv then reports
        // them.
        return true;
    }
}

}  // namespace

HandOverResult handOverToInstance(std::string_view name, const std::vector<std::string>& args, int timeoutMs,
                                  std::string* error) {
    // One deadline, computed up front, covers connecting, sending and the acknowledgement: with
    // timeoutMs 500, each step gets whatever of the 500 ms is left. A negative timeout counts as
    // 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    const std::string path = instanceSocketPath(name, error);
    if (path.empty()) return HandOverResult::Failed;
    std::string message;
    try {
        message = encodeInstanceMessage(args);
    } catch (const std::length_error& e) {
        setError(error, e.what());
        return HandOverResult::Failed;
    }
    sockaddr_un address;
    socketAddress(path, address);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        setError(error, systemError("socket", errno));
        return HandOverResult::Failed;
    }
    // A full backlog answers EAGAIN at once, with nothing to poll for.
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int e = errno;
        // Both mean nothing listens, so the caller may start its own server.
        if (e == ENOENT || e == ECONNREFUSED) return HandOverResult::NoInstance;
        if (e == EINTR) continue;
        if (e != EAGAIN) {
            setError(error, systemError(path, e));
            return HandOverResult::Failed;
        }
        // Gives up when the backlog stays full past the deadline; otherwise it sleeps 5 ms and
        // retries connect.
        if (remainingMs(deadline) == 0) {
            setError(error, "the running instance did not take the connection in time");
            return HandOverResult::Failed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t sent = 0;
    while (sent < message.size()) {
        if (!awaitReady(fd.get(), POLLOUT, deadline, "the running instance did not take the arguments in time", error))
            return HandOverResult::Failed;
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        // A short or blocked write loops back to wait for room.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            const int e = errno;
            setError(error, e == EPIPE || e == ECONNRESET ? std::string("the running instance refused the arguments")
                                                         : systemError(path, e));
            return HandOverResult::Failed;
        }
        sent += size_t(n);
    }
    // Waits for exactly one byte; end of stream, an error or any other byte all count as refusal.
    for (;;) {
        if (!awaitReady(fd.get(), POLLIN, deadline, "the running instance did not acknowledge the arguments in time",
                        error))
            return HandOverResult::Failed;
        uint8_t answer = 0;
        const ssize_t n = ::recv(fd.get(), &answer, 1, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 1 && answer == kAck) return HandOverResult::Delivered;
        setError(error, "the running instance refused the arguments");
        return HandOverResult::Failed;
    }
}

}  // namespace tabrix
