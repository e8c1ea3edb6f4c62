// What every command of the tabrix program shares: exit statuses, messages,
// Ctrl-C, the progress line, running a worker, loading a file and writing an
// output file.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

// Loads page `page` of file ("-": standard input) on the load worker.
Loaded loadFile(const FormatRegistry& registry, const std::string& file, uint32_t page);
// Reports a finished load; returns the exit status it stands for.
int reportLoad(const std::string& file, const Loaded& loaded);

// Writes an output file: "-" is standard output (also a pipe); a regular file
// or new name is replaced only by a complete temporary file, also through
// symbolic links (the link stays); devices, FIFOs and sockets are written
// straight through. Returns an error text ending in the system's reason,
// empty on success; a fill that throws leaves the old target in place.
std::string writeOutput(const FormatRegistry& registry, const std::string& target,
                        const std::function<void(int handle)>& fill);

// The text of message id followed by the reason the latest output call
// failed, if one did during writeOutput.
std::string outputFailure(uint32_t id);

}  // namespace app
}  // namespace tabrix
