// What every command of the tabrix program shares: exit statuses, messages,
// Ctrl-C, the progress line, running a worker, loading a file and writing an
// output file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/formatcode.h"
#include "core/image.h"
#include "core/streams.h"
#include "platform/messages.h"

namespace tabrix {

class FormatRegistry;
class ThreadFn;

namespace app {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitPartial = 2;
constexpr int kExitUsage = 64;

// The more serious of two statuses (failed > partial > ok).
int worse(int a, int b);

// "tabrix: FILE: <message>" on standard error; with osError (an errno) the
// message ends in the system's reason: "File I/O error: Is a directory".
void printMessage(const std::string& file, uint32_t id, int osError = 0);
std::string messageText(uint32_t id, int osError = 0);
void printError(const std::string& file, const std::string& text);
int usageError(const std::string& what);
// "tabrix: <text>" on standard error (and in the log): a message about the
// program rather than a file.
void printProgramError(const std::string& text);

// The log of /LOG or TABRIX_LOG: appended to, one time-stamped line per
// message printed; created readable by the user alone. False with why.
bool openLog(const std::string& path, std::string& why);
void logLine(const std::string& text);

// Text that came from a file or a file name, made safe for a terminal:
// control characters (C0, DEL and the C1 range) are shown escaped as ls -b
// shows them, so a name cannot move the cursor, clear the screen or retitle
// the window. Unchanged when terminal is false: pipes get the real bytes.
std::string terminalText(std::string_view text, bool terminal);
// terminalText for standard output or standard error, whichever stream is.
std::string shownOn(std::FILE* stream, std::string_view text);

// A JSON string of text: valid UTF-8 kept, control characters escaped, and
// each byte outside valid UTF-8 as \udcXX (U+DC00 + byte, Python's
// "surrogateescape"), so a file name's bytes can be had back.
void appendJsonString(std::string& out, std::string_view text);

// Flushes standard output; a write that failed there (a full disk, a closed
// device) turns status into a failure with the system's reason.
int finishStandardOutput(int status);
// Flushes standard output now (a line for a program reading it), keeping the
// reason of a failure for finishStandardOutput.
void flushStandardOutput();

// Ctrl-C and SIGTERM set a flag the commands poll.
void installInterruptHandler();
bool interrupted();
// 128 + the signal that interrupted: 130 for Ctrl-C, 143 for SIGTERM.
int interruptedStatus();

// Shows "tabrix: FILE: NN%" on a terminal once a job has run half a second.
class ProgressLine {
public:
    explicit ProgressLine(std::string label);
    ~ProgressLine();
    void show(int percent);
    void clear();

private:
    std::string label_;
    bool enabled_;
    bool shown_ = false;
    int64_t startMs_;
};

// Runs a worker while this thread serves its messages (progress, questions,
// Ctrl-C) until doneMessage arrives or the worker ends.
void serve(ThreadFn& worker, MessageQueue& queue, ProgressLine& line, uint32_t doneMessage);

// The bytes of standard input, read once when the FILE argument "-" is first
// used and shared by every later use.
std::shared_ptr<const std::vector<uint8_t>> standardInput();

// The bytes of an input that gives them only once: standard input ("-"), or
// a FIFO, socket or character device, read whole (within memoryInputLimit)
// and kept until another such file is asked for, so that recognising and
// then loading it read the same bytes. Null for a regular file. Throws what
// reading throws; waits end on Ctrl-C.
std::shared_ptr<const std::vector<uint8_t>> heldInput(const std::string& file);

struct Loaded {
    std::shared_ptr<ImageDocument> document = std::make_shared<ImageDocument>();
    uint32_t result = 0;  // message id, kSlideshowCode or 0
    int osError = 0;      // the errno behind a "File I/O error" result

    bool failed() const;
    bool partial() const;
};

// Loads page `page` of file ("-": standard input) on the load worker;
// thumbnail non-zero loads for a thumbnail of that side (readers that can
// decode at a reduced size do so).
Loaded loadFile(const FormatRegistry& registry, const std::string& file, uint32_t page, uint32_t thumbnail = 0);
// Reports a finished load; returns the exit status it stands for.
int reportLoad(const std::string& file, const Loaded& loaded);

struct OutputRules {
    // A partly decoded picture may replace an existing file other than the
    // one it was read from.
    bool allowPartial = false;
};

// Whether the picture loaded from source may be written to target: a partly
// decoded picture never replaces its own source, and replaces another
// existing file only when the rules allow it. Prints why not.
bool mayWritePartial(const std::string& source, const std::string& target, const OutputRules& rules);

// What writeOutput did. An interrupt that arrives while a complete file is
// being put in place does not undo it: written then tells the truth.
struct OutputResult {
    std::string error;  // empty on success
    bool written = false;
};

// Writes an output file: "-" is standard output (also a pipe); a regular file
// or new name is replaced only by a complete temporary file, also through
// symbolic links (the link stays); devices, FIFOs and sockets are written
// straight through. Returns an error text ending in the system's reason,
// empty on success; a fill that throws leaves the old target in place.
OutputResult writeOutput(const FormatRegistry& registry, const std::string& target,
                         const std::function<void(int handle)>& fill);

// The exit status after writeOutput: interrupted, failed (message printed) or
// status; an interrupt after the file was complete is reported as such.
int finishOutput(const std::string& target, const OutputResult& result, int status);

// One line for the terminal when the output name's extension belongs to
// another format than the one written (code; for pamNameWarning, PAM).
std::optional<std::string> fileNameWarning(const FormatRegistry& registry, const std::string& name, FormatCode code);
std::optional<std::string> pamNameWarning(const FormatRegistry& registry, const std::string& name);

// Replaces the regular file at path (links already followed) by what fill
// writes, through a temporary file beside it that keeps the old file's mode
// and, where the system allows, its owner. The old file stays as it was
// unless the new one is complete and in place.
struct ReplaceResult {
    enum Kind { Replaced, CannotCreate, CannotReplace, Interrupted, Failed } kind = Failed;
    std::string temporary;  // the temporary file's name (CannotCreate)
    int error = 0;          // errno of the call that failed
};
ReplaceResult replaceFile(const std::string& path, const std::function<void(OutStream&)>& fill);

// The text of message id with each "%s" replaced by the next of args.
std::string messageWith(uint32_t id, std::initializer_list<std::string> args);

// The name to show for an output target ("-" is standard output).
std::string outputLabel(const std::string& target);

// The text of message id followed by the reason the latest output call
// failed, if one did during writeOutput.
std::string outputFailure(uint32_t id);

}  // namespace app
}  // namespace tabrix
