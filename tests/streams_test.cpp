// Byte streams: field readers across refills, seeks, marks, files and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/endian.h"
#include "core/streams.h"
#include "platform/files.h"
#include "tests/test_support.h"

using namespace tabrix;

namespace {

std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
    return v;
}

// Counts refills so tests can tell a cursor move from a reload.
class CountingStream : public MemoryInStream {
public:
    using MemoryInStream::MemoryInStream;
    int refills = 0;

protected:
    void refill() override {
        ++refills;
        MemoryInStream::refill();
    }
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/tabrix-test-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::string p = (path / name).string();
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }
};

}  // namespace

TEST(Endian, LoadStoreBothOrders) {
    uint8_t b[4];
    store32LE(b, 0x11223344);
    EXPECT_EQ(b[0], 0x44);
    EXPECT_EQ(load32LE(b), 0x11223344u);
    EXPECT_EQ(load32BE(b), 0x44332211u);
    store32BE(b, 0xA1B2C3D4);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(load32BE(b), 0xA1B2C3D4u);
    store16LE(b, 0xBEEF);
    EXPECT_EQ(load16LE(b), 0xBEEF);
    EXPECT_EQ(load16BE(b), 0xEFBE);
    store16BE(b, 0xBEEF);
    EXPECT_EQ(b[0], 0xBE);
}

TEST(InStream, FieldsStraddlingRefillsReadTheSame) {
    const auto bytes = counting(64);
    // Every offset 0..7 with an 8-byte buffer puts the field across a boundary
    // at some point; compare with the plain loads over memory.
    for (size_t at = 0; at < 8; ++at) {
        MemoryInStream in(bytes.data(), bytes.size(), 8);
        in.skip(int64_t(at));
        EXPECT_EQ(in.read32LE(), load32LE(&bytes[at])) << at;
        EXPECT_EQ(in.read32BE(), load32BE(&bytes[at + 4])) << at;
        EXPECT_EQ(in.read16LE(), load16LE(&bytes[at + 8])) << at;
        EXPECT_EQ(in.read16BE(), load16BE(&bytes[at + 10])) << at;
        EXPECT_EQ(in.tell(), int64_t(at + 12));
    }
}

TEST(InStream, ReadAcrossManyRefillsAndEndOfFile) {
    const auto bytes = counting(1000);
    MemoryInStream in(bytes.data(), bytes.size(), 7);
    std::vector<uint8_t> got(999);
    in.read(got.data(), got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    uint8_t two[2];
    EXPECT_THROW(in.read(two, 2), INFILEERROR);
    try {
        MemoryInStream empty(bytes.data(), 0);
        empty.readByte();
        FAIL() << "reading an empty stream must throw";
    } catch (INFILEERROR e) {
        EXPECT_EQ(e, INFILEERROR::EndOfFile);
    }
}

TEST(InStream, ZeroByteReadNeverRefills) {
    const auto bytes = counting(16);
    CountingStream in(bytes.data(), bytes.size(), 8);
    in.read(nullptr, 0);
    EXPECT_EQ(in.refills, 0);
}

TEST(InStream, SeekInsideBufferOnlyMovesCursor) {
    const auto bytes = counting(100);
    CountingStream in(bytes.data(), bytes.size(), 32);
    EXPECT_EQ(in.readByte(), bytes[0]);
    EXPECT_EQ(in.refills, 1);
    in.seek(20);
    EXPECT_EQ(in.readByte(), bytes[20]);
    in.seek(0);
    EXPECT_EQ(in.readByte(), bytes[0]);
    EXPECT_EQ(in.refills, 1);
    // Outside the buffer: lazy, reloads on the next read.
    in.seek(90);
    EXPECT_EQ(in.refills, 1);
    EXPECT_EQ(in.readByte(), bytes[90]);
    EXPECT_EQ(in.refills, 2);
    in.skip(-50);
    EXPECT_EQ(in.tell(), 41);
    EXPECT_EQ(in.readByte(), bytes[41]);
    // Past the end is fine until something is read.
    in.seek(1000);
    EXPECT_THROW(in.readByte(), INFILEERROR);
}

TEST(InStream, BaseShiftsLogicalPositions) {
    const auto bytes = counting(300);
    MemoryInStream in(bytes.data(), bytes.size(), 64);
    in.setBase(128);
    in.seek(0);
    EXPECT_EQ(in.readByte(), bytes[128]);
    EXPECT_EQ(in.tell(), 1);
    in.seek(100);
    EXPECT_EQ(in.readByte(), bytes[228]);
}

TEST(InStream, MarkRewindAcrossRefills) {
    const auto bytes = counting(500);
    for (uint32_t bufferSize : {16u, 64u, 1000u}) {
        MemoryInStream in(bytes.data(), bytes.size(), bufferSize);
        in.skip(10);
        in.readByte();
        in.mark(40);
        std::vector<uint8_t> first(100);
        in.read(first.data(), first.size());
        EXPECT_TRUE(std::equal(first.begin(), first.end(), bytes.begin() + 11));
        in.rewind();
        EXPECT_EQ(in.tell(), 11) << bufferSize;
        EXPECT_EQ(in.readByte(), bytes[11]) << bufferSize;
        std::vector<uint8_t> again(150);
        in.read(again.data(), again.size());
        EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin() + 12)) << bufferSize;
    }
}

TEST(InStream, NestedMarksAndDestructionWithOpenMarks) {
    const auto bytes = counting(200);
    auto* in = new MemoryInStream(bytes.data(), bytes.size(), 16);
    in->mark(0);
    in->skip(30);
    in->mark(100000);  // capped, still works
    in->read16LE();
    in->skip(50);
    EXPECT_EQ(in->markDepth(), 2u);
    in->rewind();
    EXPECT_EQ(in->tell(), 30);
    EXPECT_EQ(in->readByte(), bytes[30]);
    in->mark(8);
    in->skip(70);
    // Two marks left open: destruction must unwind them without leaking.
    delete in;
}

TEST(InFile, ReadsSeeksAndReportsErrors) {
    TempDir dir;
    const auto bytes = counting(70000);
    std::string path = dir.file("data.bin", bytes);
    InFile in(path, 4096);
    EXPECT_EQ(in.size(), 70000);
    EXPECT_EQ(in.name(), path);
    in.seek(65530);
    EXPECT_EQ(in.read32LE(), load32LE(&bytes[65530]));
    in.seek(3);
    EXPECT_EQ(in.read32BE(), load32BE(&bytes[3]));
    in.seek(69999);
    in.readByte();
    EXPECT_THROW(in.readByte(), INFILEERROR);

    struct Case {
        std::string name;
        INFILEERROR expected;
    } cases[] = {
        {dir.path.string(), INFILEERROR::IsDirectory},
        {(dir.path / "missing").string(), INFILEERROR::OpenFailed},
    };
    for (const Case& c : cases) {
        try {
            InFile bad(c.name);
            FAIL() << c.name << " opened";
        } catch (INFILEERROR e) {
            EXPECT_EQ(e, c.expected) << c.name;
        }
    }
}

// Reads of a buffer's worth or more bypass the buffer; seeking back after one
// must not hand out the bytes the buffer held before it, and the read limit
// and marks still hold.
TEST(InStream, LargeReadsPastTheBufferStayConsistent) {
    TempDir dir;
    const auto bytes = counting(5000);
    const std::string path = dir.file("data.bin", bytes);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind ? "file" : "memory");
        std::unique_ptr<InStream> in;
        if (kind)
            in = std::make_unique<InFile>(path, 64);
        else
            in = std::make_unique<MemoryInStream>(bytes.data(), bytes.size(), 64);
        std::vector<uint8_t> got(1000);
        in->read(got.data(), 10);  // fills the buffer with bytes 0..63
        in->read(got.data(), 54);
        in->read(got.data(), 1000);  // 64..1063, straight into got
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + 64));
        EXPECT_EQ(in->tell(), 1064);
        in->seek(1010);  // where the old buffer would claim to stand
        EXPECT_EQ(in->readByte(), bytes[1010]);
        in->seek(20);
        EXPECT_EQ(in->readByte(), bytes[20]);
        in->seek(1060);
        in->read(got.data(), 200);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 200, bytes.begin() + 1060));

        in->seek(2000);
        in->mark();
        in->read(got.data(), 500);
        in->rewind();
        EXPECT_EQ(in->tell(), 2000);
        in->read(got.data(), 500);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 500, bytes.begin() + 2000));

        in->seek(0);
        in->setReadLimit(300);
        EXPECT_THROW(in->read(got.data(), 400), INFILEERROR);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + 300, bytes.begin()));
        in->setReadLimit(-1);
        in->seek(4900);
        EXPECT_THROW(in->read(got.data(), 200), INFILEERROR);
    }
}

TEST(InFile, SeekBeforeStartFailsOnRead) {
    TempDir dir;
    InFile in(dir.file("x", counting(10)));
    in.seek(-5);
    try {
        in.readByte();
        FAIL();
    } catch (INFILEERROR e) {
        EXPECT_EQ(e, INFILEERROR::SeekFailed);
    }
    // The position is forgotten, not stuck: a valid seek reads again.
    in.seek(2);
    EXPECT_EQ(in.readByte(), counting(10)[2]);
}

TEST(ShortFileControl, EndsOnceTheWriterIsDone) {
    TempDir dir;
    std::string path = dir.file("growing", counting(100));
    ShortFileLowLevelControl control;
    InFile in(path, 64, &control);
    std::vector<uint8_t> got(100);
    in.read(got.data(), got.size());
    EXPECT_THROW(in.readByte(), INFILEERROR);
}

TEST(OutStream, MemoryOutFileWritesFieldsAndPatchesBack) {
    MemoryOutFile out(8);
    out.write32LE(0);  // placeholder
    out.write16BE(0x1234);
    out.writeText(std::u16string(u"AB\u0143"));
    const auto payload = counting(30);
    out.write(payload.data(), payload.size());
    EXPECT_EQ(out.tell(), 4 + 2 + 3 + 30);
    out.seek(0);
    out.write32LE(39);
    out.seek(39);
    out.writeByte(0xEE);
    const auto& data = out.data();
    ASSERT_EQ(data.size(), 40u);
    EXPECT_EQ(load32LE(&data[0]), 39u);
    EXPECT_EQ(load16BE(&data[4]), 0x1234);
    EXPECT_EQ(data[6], 'A');
    EXPECT_EQ(data[8], 0x43);  // low 8 bits of U+0143
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data.begin() + 9));
    EXPECT_EQ(data[39], 0xEE);
}

namespace {
// Counts flushes of a file stream.
class CountingOutFile : public OutFile {
public:
    using OutFile::OutFile;
    int flushes = 0;
    void flush() override {
        ++flushes;
        OutFile::flush();
    }
};
}  // namespace

TEST(OutFile, FlushesOnlyWhenTheNextByteComes) {
    TempDir dir;
    std::string path = (dir.path / "out.bin").string();
    int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        CountingOutFile out(fd, 16);
        const auto bytes = counting(16);
        out.write(bytes.data(), bytes.size());
        EXPECT_EQ(out.flushes, 0);
        out.writeByte(0x55);
        EXPECT_EQ(out.flushes, 1);
        out.seek(2);
        out.writeByte(0xAA);
        out.close();
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(got[2], 0xAA);
    EXPECT_EQ(got[16], 0x55);
    EXPECT_EQ(got[3], counting(16)[3]);
}

TEST(OutFile, FullDeviceIsDiskFull) {
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "/dev/full not available";
    OutFile out(fd, 16);
    for (int i = 0; i < 16; ++i) out.writeByte(1);
    try {
        out.writeByte(2);
        FAIL() << "writing to a full device must fail";
    } catch (OUTFILEERROR e) {
        EXPECT_EQ(e, OUTFILEERROR::DiskFull);
    }
}

// A read limit is the end of the file for everyone reading, whatever is
// already buffered, and lifting it gives the rest back.
TEST(InStream, ReadLimitActsAsTheEndOfTheFile) {
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    for (uint32_t buffer : {16u, 4096u}) {
        SCOPED_TRACE(buffer);
        MemoryInStream in(bytes.data(), bytes.size(), buffer);
        EXPECT_EQ(in.readByte(), 0);  // the whole file may be buffered now
        in.setBase(100);
        in.seek(0);
        in.setReadLimit(50);
        uint8_t got[50];
        in.read(got, sizeof got);
        EXPECT_EQ(got[0], 100);
        EXPECT_EQ(got[49], 149);
        EXPECT_THROW(in.readByte(), INFILEERROR);
        in.seek(10);
        EXPECT_EQ(in.readByte(), 110) << "seeking back inside the view works";
        in.seek(60);
        EXPECT_THROW(in.readByte(), INFILEERROR) << "past the view";
        in.setReadLimit(-1);
        EXPECT_EQ(in.readByte(), 160);
        in.setBase(0);
        in.seek(999);
        EXPECT_EQ(in.readByte(), 231);  // 999 & 0xFF
    }
}

TEST(InStream, BlocksInMemoryAreLentWithinTheViewOnly) {
    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    MemoryInStream in(bytes.data(), bytes.size(), 16);
    EXPECT_EQ(in.inMemory(0, 1000), bytes.data());
    EXPECT_EQ(in.inMemory(990, 10), bytes.data() + 990);
    EXPECT_EQ(in.inMemory(1000, 0), bytes.data() + 1000);
    EXPECT_EQ(in.inMemory(990, 11), nullptr) << "past the end";
    EXPECT_EQ(in.inMemory(-1, 1), nullptr);
    EXPECT_EQ(in.inMemory(1, UINT64_MAX), nullptr) << "a count that wraps";
    EXPECT_EQ(in.inMemory(INT64_MAX, 1), nullptr);
    // Positions are logical, and the read limit is the end.
    in.setBase(100);
    in.setReadLimit(50);
    EXPECT_EQ(in.inMemory(0, 50), bytes.data() + 100);
    EXPECT_EQ(in.inMemory(10, 41), nullptr);
    in.setReadLimit(-1);
    EXPECT_EQ(in.inMemory(850, 50), bytes.data() + 950);
    EXPECT_EQ(in.inMemory(850, 51), nullptr);
    // Lending moves nothing.
    in.seek(3);
    (void)in.inMemory(500, 10);
    EXPECT_EQ(in.readByte(), 103);
}

TEST(InFile, LendsNoMemory) {
    TempDir dir;
    InFile in(dir.file("f", counting(10)));
    EXPECT_EQ(in.inMemory(0, 4), nullptr);
}

// ---------------------------------------------------------------- pipes

namespace {

// A pipe whose read end a thread drains until the write end is closed.
class Drain {
public:
    Drain() {
        int fds[2];
        if (pipe(fds) != 0) return;
        writeEnd_ = fds[1];
        reader_ = std::thread([this, r = fds[0]] {
            uint8_t buf[4096];
            ssize_t n;
            while ((n = ::read(r, buf, sizeof buf)) > 0) bytes_.insert(bytes_.end(), buf, buf + n);
            ::close(r);
        });
    }
    ~Drain() {
        if (writeEnd_ >= 0) ::close(writeEnd_);
        if (reader_.joinable()) reader_.join();
    }
    // The write end, owned by the caller from here on.
    int release() { return std::exchange(writeEnd_, -1); }
    // Everything that came through, once the write end is closed.
    std::vector<uint8_t> take() {
        if (writeEnd_ >= 0) ::close(std::exchange(writeEnd_, -1));
        reader_.join();
        return std::move(bytes_);
    }

private:
    int writeEnd_ = -1;
    std::thread reader_;
    std::vector<uint8_t> bytes_;
};

// A pipe whose write end a thread feeds with bytes, then closes. Counts what
// the pipe took before the read end went away.
class Feed {
public:
    explicit Feed(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        int fds[2];
        if (pipe(fds) != 0) return;
        readEnd_ = fds[0];
        writer_ = std::thread([this, w = fds[1]] {
            size_t at = 0;
            while (at < bytes_.size()) {
                const ssize_t n = ::write(w, bytes_.data() + at, std::min<size_t>(65536, bytes_.size() - at));
                if (n <= 0) break;  // the reader closed its end
                at += size_t(n);
            }
            accepted_ = at;
            ::close(w);
        });
    }
    ~Feed() {
        closeReadEnd();
        if (writer_.joinable()) writer_.join();
    }
    int readEnd() const { return readEnd_; }
    void closeReadEnd() {
        if (readEnd_ >= 0) ::close(std::exchange(readEnd_, -1));
    }
    // Bytes the writer got into the pipe; waits for the writer to stop.
    size_t accepted() {
        writer_.join();
        return accepted_;
    }

private:
    std::vector<uint8_t> bytes_;
    int readEnd_ = -1;
    std::thread writer_;
    std::atomic<size_t> accepted_{0};
};

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // namespace

// Whether a descriptor can seek is told by what it is, and decides whether
// seek may move.
TEST(OutFile, SeeksOnlyWhereTheDescriptorCan) {
    TempDir dir;
    const std::string path = (dir.path / "f").string();
    int sockets[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    Drain drain;
    struct Case {
        const char* what;
        int fd;
        bool seekable;
    } cases[] = {
        {"regular file", ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644), true},
        {"file opened for appending", ::open(path.c_str(), O_WRONLY | O_APPEND), false},
        {"pipe", drain.release(), false},
        {"socket", sockets[0], false},
        {"character device", ::open("/dev/null", O_WRONLY), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        OutFile out(c.fd, 16);
        EXPECT_EQ(out.canSeek(), c.seekable);
        out.writeText("0123456789");
        out.seek(10);  // staying put is always allowed
        if (c.seekable) {
            out.seek(2);
            out.writeByte('x');
        } else {
            EXPECT_THROW(out.seek(2), OUTFILEERROR);
        }
        EXPECT_EQ(out.tell(), c.seekable ? 3 : 10);
        out.close();
    }
    ::close(sockets[1]);
    const std::vector<uint8_t> piped = drain.take();
    EXPECT_EQ(std::string(piped.begin(), piped.end()), "0123456789");
    EXPECT_EQ(testsupport::slurp(path), "01x34567890123456789") << "the patch went in place, the appended copy at the end";
}

// The constructor owns the descriptor from the call on: when it refuses one,
// nothing stays open behind it.
TEST(OutFile, RefusedDescriptorIsClosed) {
    TempDir dir;
    const std::string path = dir.file("readonly", counting(4));
    struct Case {
        const char* what;
        int fd;
    } cases[] = {
        {"opened for reading only", ::open(path.c_str(), O_RDONLY)},
        {"a folder", ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.fd, 0);
        const size_t before = openDescriptors();
        EXPECT_THROW(OutFile(c.fd, 16), OUTFILEERROR);
        EXPECT_FALSE(isOpen(c.fd));
        EXPECT_EQ(openDescriptors(), before - 1);
    }
}

// Many small buffers in a row go through a pipe in order.
TEST(OutFile, StreamsIntoAPipeInOrder) {
    Drain drain;
    const auto bytes = counting(300000);
    {
        OutFile out(drain.release(), 100);
        for (size_t at = 0; at < bytes.size(); at += 777)
            out.write(bytes.data() + at, std::min<size_t>(777, bytes.size() - at));
        EXPECT_EQ(out.tell(), int64_t(bytes.size()));
        out.close();
    }
    EXPECT_EQ(drain.take(), bytes);
}

// A writer that patches its header: in memory before a pipe, in place on a
// file, the same bytes either way; straight into a pipe it cannot.
TEST(OutStream, WriteSeekableBuffersOnlyWhenItMust) {
    const auto payload = counting(70000);
    auto patching = [&](OutStream& out) {
        out.write32BE(0);
        out.write(payload.data(), payload.size());
        const int64_t end = out.tell();
        out.seek(0);
        out.write32BE(uint32_t(end));
        out.seek(end);
        out.writeByte(0xEE);
    };
    MemoryOutFile reference;
    patching(reference);
    const std::vector<uint8_t> expected = reference.data();
    ASSERT_EQ(load32BE(expected.data()), 70004u);

    TempDir dir;
    const std::string path = (dir.path / "f").string();
    {
        OutFile file(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
        writeSeekable(file, [&](OutStream& out) {
            EXPECT_EQ(&out, &file) << "a file is written in place";
            patching(out);
        });
        file.close();
    }
    EXPECT_EQ(testsupport::readFile(path), expected);

    Drain drain;
    {
        OutFile pipe(drain.release());
        writeSeekable(pipe, patching);
        pipe.close();
    }
    EXPECT_EQ(drain.take(), expected);

    Drain direct;
    OutFile pipe(direct.release());
    EXPECT_THROW(patching(pipe), OUTFILEERROR);
}

// ---------------------------------------------------------------- memory input

// Input of every size up to the limit comes whole, held in no more than the
// limit; one byte more is refused.
TEST(MemoryInput, ReadsAPipeToItsEndWithinTheLimit) {
    constexpr uint64_t kLimit = 100000;  // not a power of two: growth stops at it
    struct Case {
        size_t size;
        bool accepted;
    } cases[] = {{0, true}, {1, true}, {65536, true}, {65537, true}, {kLimit - 1, true},
                 {kLimit, true}, {kLimit + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const auto bytes = counting(c.size);
        Feed feed(bytes);
        if (c.accepted) {
            const std::vector<uint8_t> got = readWhole(feed.readEnd(), kLimit);
            EXPECT_EQ(got, bytes);
            EXPECT_LE(got.capacity(), kLimit);
        } else {
            try {
                readWhole(feed.readEnd(), kLimit);
                ADD_FAILURE() << "accepted";
            } catch (InputTooLarge e) {
                EXPECT_EQ(e.limit, kLimit);
            }
        }
    }
}

// A long input is refused as soon as it passes the limit: the reader has
// taken no more than the limit and a probe when the writer is cut off.
TEST(MemoryInput, RefusesALongPipeWithoutReadingOn) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    constexpr uint64_t kLimit = 1 << 20;
    Feed feed(counting(64 << 20));
    const size_t pipeCapacity = size_t(fcntl(feed.readEnd(), F_GETPIPE_SZ));
    EXPECT_THROW(readWhole(feed.readEnd(), kLimit), InputTooLarge);
    feed.closeReadEnd();
    EXPECT_LE(feed.accepted(), kLimit + 4096 + pipeCapacity);
    sigaction(SIGPIPE, &old, nullptr);
}

// A regular file's size is known up front: too large is refused before
// reading, and the block is exactly the file's size.
TEST(MemoryInput, RegularFileTakesItsSizeAtOnce) {
    TempDir dir;
    const auto bytes = counting(150000);
    const std::string path = dir.file("f", bytes);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> got = readWhole(fd, 1 << 30);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(got.capacity(), bytes.size());
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_THROW(readWhole(fd, bytes.size() - 1), InputTooLarge);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "refused before reading";
    ::close(fd);
}

// Standard input becomes a stream that seeks like a file.
TEST(MemoryInput, StandardInputIsASeekableStream) {
    const auto bytes = counting(200000);
    Feed feed(bytes);
    const int savedStdin = dup(STDIN_FILENO);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(feed.readEnd(), STDIN_FILENO), STDIN_FILENO);
    std::unique_ptr<InStream> in;
    try {
        in = readStandardInput();
    } catch (...) {
    }
    dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->name(), "-");
    EXPECT_EQ(in->size(), int64_t(bytes.size()));
    in->seek(199990);
    EXPECT_EQ(in->read32LE(), load32LE(&bytes[199990]));
    in->seek(5);
    EXPECT_EQ(in->readByte(), bytes[5]);
    EXPECT_GT(memoryInputLimit(), 0u);
    EXPECT_LE(memoryInputLimit(), kMemoryInputLimit);
}
