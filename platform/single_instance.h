// Single-instance handover: a second viewer passes its arguments to the one
// already running and exits. The running instance listens on a Unix socket
// in a folder only this user may enter; a message is the whole argument list,
// acknowledged once it has arrived complete.
//
// The message: "TBXI", version (u32), count (u32), then per argument its
// length (u32) and bytes; integers little-endian. A message over
// kMaxInstanceMessage bytes or kMaxInstanceArguments arguments is refused.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix {

inline constexpr uint32_t kInstanceMessageVersion = 1;
inline constexpr size_t kMaxInstanceMessage = size_t(64) << 20;  // whole message, headers included
inline constexpr uint32_t kMaxInstanceArguments = 1u << 20;
// How long the server gives one connection to deliver its whole message.
inline constexpr int kInstanceConnectionTimeoutMs = 5000;

// $XDG_RUNTIME_DIR/tabrix when XDG_RUNTIME_DIR is an absolute path to a
// folder of ours with room for a socket name, else /tmp/tabrix-<uid>. Made
// with mode 0700 when missing; a looser mode on a folder of ours is set back
// to 0700. Empty, with the reason in *error, when the folder cannot be made
// or is not ours: a symbolic link, not a folder, or owned by another user.
std::string instanceFolder(std::string* error);

// The socket of an instance name inside instanceFolder(). The empty name is
// "default"; other names keep [A-Za-z0-9_-] and write any other byte as %XX,
// so a file name never has '/' or a leading '.'. A name whose path would not
// fit a socket address becomes '~' and a 64-bit hash of it. Empty, with
// *error set, when the folder is unusable.
std::string instanceSocketPath(std::string_view name, std::string* error);

// The message for an argument list. Throws std::length_error when an
// argument or the count does not fit 32 bits.
std::string encodeInstanceMessage(const std::vector<std::string>& args);

// Reads one message from bytes arriving in pieces of any size. Counts and
// lengths are checked against the limits before anything is allocated for
// them; an argument's bytes are kept only as they arrive.
class InstanceMessageReader {
public:
    enum class State { More, Done, Bad };

    // More: the message is not complete yet. Done: take() gives it. Bad: not
    // a message, over a limit, or bytes after its end; stays Bad.
    State feed(const uint8_t* data, size_t size);
    State state() const { return state_; }
    // The arguments once Done; the reader then starts over for a new message.
    std::vector<std::string> take();

private:
    enum class Field { Magic, Version, Count, Length, Bytes };
    State fail();

    State state_ = State::More;
    Field field_ = Field::Magic;
    uint8_t word_[4] = {};
    size_t wordFill_ = 0;
    uint32_t count_ = 0;
    uint32_t length_ = 0;
    size_t total_ = 0;
    std::vector<std::string> args_;
};

// The running instance's end. Accepts connections of this user only (others
// are closed unread), reads each on a background thread with a deadline of
// kInstanceConnectionTimeoutMs, several at a time, so a peer that stalls
// holds up nobody.
class InstanceServer {
public:
    // Called on the server's thread after the sender was acknowledged; it
    // should hand the arguments on (to the window's event loop) and return.
    // The server's destructor waits for it, so it must not destroy the
    // server itself.
    using Handler = std::function<void(std::vector<std::string> args)>;

    // Null with *error empty when a live instance already listens under the
    // name; null with *error set when the socket cannot be made. A socket
    // left by an instance that died is removed and taken over. Two processes
    // starting at once agree through a lock file: one listens, the other
    // gets null and hands over.
    static std::unique_ptr<InstanceServer> start(std::string_view name, Handler handler, std::string* error);

    // Stops the thread promptly and removes the socket, unless it is no
    // longer the one bound here (a newer instance took the name over).
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    const std::string& socketPath() const;

private:
    struct State;
    explicit InstanceServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

enum class HandOverResult {
    Delivered,   // the running instance has the whole list
    NoInstance,  // no socket, or nothing listens on it
    Failed,      // timed out, refused, unsafe folder, ...: open the files here
};

// Sends args to the instance listening under name and waits at most
// timeoutMs in all for its acknowledgement. *error gets the reason of
// Failed.
HandOverResult handOverToInstance(std::string_view name, const std::vector<std::string>& args, int timeoutMs = 5000,
                                  std::string* error = nullptr);

}  // namespace tabrix
