// POSIX files behind the byte streams.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/streams.h"

namespace tabrix {

class InFileLowLevelControl {
public:
    static constexpr uint32_t kTextMode = 0x4000;

    InFileLowLevelControl() = default;
    virtual ~InFileLowLevelControl();
    InFileLowLevelControl(const InFileLowLevelControl&) = delete;
    InFileLowLevelControl& operator=(const InFileLowLevelControl&) = delete;

    // Throws INFILEERROR 4 (cannot open), 7 (a folder) or 3 (position unknown).
    // A FIFO, socket or character device cannot be read twice or seeked, so
    // it is read whole into memory here (see readWhole), which may wait for
    // its writer and so can be stopped (INFILEERROR 0, see setInputStopCheck).
    virtual void open(const std::string& name, uint32_t openFlags, uint32_t shareFlags, int64_t& position);
    // Reads up to count bytes at position and advances it; 0 at end of file.
    virtual size_t read(uint8_t* buffer, size_t count, int64_t& position);
    virtual void close();
    // Whether reads at the end wait for a writer (see ShortFileLowLevelControl).
    virtual bool mayGrow() const { return false; }

    int64_t fileSize() const { return fileSize_; }
    bool isOpen() const { return open_; }

protected:
    size_t readAt(uint8_t* buffer, size_t count, int64_t& position);

    int handle_ = -1;
    int64_t current_ = -1;  // -1: unknown, the next read seeks
    int64_t fileSize_ = 0;
    bool open_ = false;
    bool textMode_ = false;
    std::string name_;
    std::vector<uint8_t> held_;  // the whole input, when it is not a regular file
    bool holding_ = false;
};

// For files another process may still be writing: at end of file it waits
// for the writer instead of stopping. The writer counts as done once the file
// could be locked exclusively and its size stayed the same for
// kConsecutiveTests tests in a row (kTestPauseMs apart): Linux writers rarely
// lock, so a stable size is the stronger sign.
class ShortFileLowLevelControl : public InFileLowLevelControl {
public:
    static constexpr int kConsecutiveTests = 3;
    static constexpr int kTestPauseMs = 50;
    static constexpr int kWriterWaitMs = 250;

    explicit ShortFileLowLevelControl(const std::atomic<bool>* stop = nullptr) : stop_(stop) {}
    size_t read(uint8_t* buffer, size_t count, int64_t& position) override;
    bool mayGrow() const override { return true; }

private:
    bool writerDone(int64_t& lastSize);
    const std::atomic<bool>* stop_;
};

class InFile : public InStream {
public:
    // Opens name for binary reading with no sharing restrictions. The control
    // stays the caller's when given.
    explicit InFile(const std::string& name, uint32_t bufferSize = 0, InFileLowLevelControl* control = nullptr);
    ~InFile() override;

    std::string name() const override { return name_; }
    int64_t size() override { return control_->fileSize(); }
    bool mayGrow() const override { return control_->mayGrow(); }

protected:
    void refill() override;
    size_t readDirect(uint8_t* out, size_t count) override { return control_->read(out, count, filePosition_); }

private:
    InFileLowLevelControl own_;
    InFileLowLevelControl* control_;
    std::string name_;
};

class OutFile : public OutStream {
public:
    // Attaches to an already open descriptor and owns it from the call on:
    // a constructor that throws has closed it. A pipe, terminal or socket,
    // or a file opened for appending, is written strictly forward.
    explicit OutFile(int handle, uint32_t bufferSize = 0);
    ~OutFile() override;

    void flush() override;
    bool canSeek() const override { return seekable_; }
    void close();
    bool isOpen() const { return open_; }
    int handle() const { return handle_; }

private:
    int handle_ = -1;
    bool open_ = false;
    bool seekable_ = false;
    // Where the descriptor's offset stands, so a flush in sequence needs no
    // seek; -1 when unknown.
    int64_t descriptorAt_ = -1;
};

// The errno of the latest output call that failed (write, seek), 0 when none
// failed since the reset: messages name the system's reason, which the
// exceptions the writers throw cannot carry.
int lastOutputError();
void resetOutputError();

// The errno of the latest input call on this thread that failed (open,
// fstat, read, seek; EISDIR for a folder), 0 when none did since the reset:
// messages name the system's reason, which the INFILEERROR values the
// readers pass on cannot carry.
int lastInputError();
void resetInputError();

// Waits for input that is not a regular file (a FIFO without a writer yet, a
// terminal, a socket) look at this a short while apart and end with
// INFILEERROR::Cancelled once it answers true. The command sets its Ctrl-C
// flag here; null (the default) waits until the input comes.
void setInputStopCheck(bool (*check)());

// While alive, such waits on the creating thread also end when stop is set:
// a worker's stop flag.
class InputStopScope {
public:
    explicit InputStopScope(const std::atomic<bool>& stop);
    ~InputStopScope();
    InputStopScope(const InputStopScope&) = delete;
    InputStopScope& operator=(const InputStopScope&) = delete;

private:
    const std::atomic<bool>* previous_;
};

// Input that cannot be read twice (standard input as the FILE "-") is held
// in memory whole, since detection and readers seek.
//
// The most such input ever held: the image model refuses 2 GiB and more, and
// a file that large would need a picture no reader can make anyway.
constexpr uint64_t kMemoryInputLimit = uint64_t(1) << 30;

// kMemoryInputLimit, or half of the memory the system has available when
// that is less: the decoded picture needs room too.
uint64_t memoryInputLimit();

// Thrown when input passes the limit it is read with.
struct InputTooLarge {
    uint64_t limit;
};

// Reads fd to its end. Throws InputTooLarge past limit bytes (never holding
// more than limit bytes), INFILEERROR::ReadFailed when a read fails and
// INFILEERROR::Cancelled when a wait for data is stopped. A FIFO's end is its
// writer hanging up; before any writer connected it waits. The descriptor
// stays open.
std::vector<uint8_t> readWhole(int fd, uint64_t limit);

// Whether name is something InFile reads whole on opening (a FIFO, socket or
// character device), which gives its bytes only once. Looks without opening.
bool readsOnce(const std::string& name);

// Opens name as InFile does and reads it to its end, as readWhole does.
std::vector<uint8_t> readInputWhole(const std::string& name, uint64_t limit);

// Standard input read whole into a stream named "-".
std::unique_ptr<InStream> readStandardInput(uint64_t limit = memoryInputLimit());

}  // namespace tabrix
