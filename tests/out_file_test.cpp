// OutFile on a real descriptor: flushes in sequence, seeks back to patch, and
// a descriptor that did not start at offset 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

namespace {

// Reads the whole file back through a fresh read-only descriptor, so the check sees what reached
// the disk rather than anything still held by OutFile.
std::string contents(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
    ::close(fd);
    return bytes;
}

std::string temporaryPath() {
    return testing::TempDir() + "/out_file_" + testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Traced: "ABCDEFGHIJ", then "xy" over C and D, "KLMNOP" from offset 10, 'z' over A, and "QR" from
// 16 gives "zBxyEFGHIJKLMNOPQR".
TEST(OutFileSeeks, PatchesLandWhereAskedAndLaterFlushesFollowOn) {
    const std::string path = temporaryPath();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        // A 4-byte buffer forces a flush every few bytes.
        tabrix::OutFile out(fd, 4);
        out.writeText(std::string_view("ABCDEFGHIJ"));
        out.seek(2);
        out.writeText(std::string_view("xy"));
        out.seek(10);
        out.writeText(std::string_view("KLMNOP"));
        out.seek(0);
        out.writeByte('z');
        out.seek(16);
        out.writeText(std::string_view("QR"));
        out.close();
    }
    EXPECT_EQ(contents(path), "zBxyEFGHIJKLMNOPQR");
    ::unlink(path.c_str());
}

TEST(OutFileSeeks, PositionsCountFromWhereTheDescriptorStood) {
    const std::string path = temporaryPath();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The descriptor now stands at offset 5, which the expected result treats as OutFile's
    // position 0.
    ASSERT_EQ(::write(fd, "head:", 5), 5);
    {
        tabrix::OutFile out(fd, 4);
        out.writeText(std::string_view("0123456789"));
        // After ten digits, tell() - 3 lands on '7', so "ab" overwrites "78" and the '9' stays.
        out.seek(out.tell() - 3);
        out.writeText(std::string_view("ab"));
        out.close();
    }
    EXPECT_EQ(contents(path), "head:0123456ab9");
    ::unlink(path.c_str());
}

}  // namespace
