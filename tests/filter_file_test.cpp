// Filter files: what Tabrix writes reads back to the same kernel, every
// defect is refused with its own message and without reading past the
// defect, the filter folder follows the environment, and a file is replaced
// only by a complete one.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/streams.h"
#include "core/strings.h"
#include "platform/user_folders.h"
#include "processing/convolution.h"
#include "processing/filter_file.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"
#include "viewer/filter_files.h"

using namespace tabrix;
using namespace testsupport;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

ConvolutionKernel readText(const std::string& text, uint32_t bufferSize = 0) {
    MemoryInStream in(reinterpret_cast<const uint8_t*>(text.data()), text.size(), bufferSize);
    return readFilter(in);
}

std::string writeText(const FilterText& t) {
    MemoryOutFile out;
    writeFilter(t, out);
    const std::vector<uint8_t>& b = out.data();
    return std::string(b.begin(), b.end());
}

// A kernel from fixed-point values given as whole numbers of 1/65536.
ConvolutionKernel fixedKernel(uint32_t w, uint32_t h, bool absolute, int32_t bias, int32_t divisor,
                              std::vector<int32_t> c) {
    ConvolutionKernel k;
    k.width = w;
    k.height = h;
    k.absolute = absolute;
    k.bias = bias;
    k.divisor = divisor;
    k.coefficients = std::move(c);
    return k;
}

constexpr int32_t kOne = 65536;

// The FilterError the call throws; message 0 when it throws none.
template <typename F>
FilterError errorOf(F&& f) {
    try {
        f();
    } catch (FilterError e) {
        return e;
    }
    return FilterError{};
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(FilterFile, WrittenTextIsExact) {
    FilterText t;
    t.width = 3;
    t.height = 1;
    t.absolute = true;
    t.bias = "+1.50";
    t.divisor = "2e1";
    t.coefficients = {"-1", "0.25", "7"};
    EXPECT_EQ(writeText(t), "Tabrix Filter\r\n3 1\r\n1\r\n+1.50 2e1\r\n-1 0.25 7\r\n");
    const ConvolutionKernel k = readText(writeText(t));
    EXPECT_EQ(k, fixedKernel(3, 1, true, 3 * kOne / 2, 20 * kOne, {-kOne, kOne / 4, 7 * kOne}));

    // The texts of a kernel are its shortest exact decimals.
    const FilterText back = filterTextOf(fixedKernel(3, 1, false, 0, 44 * kOne, {kOne / 2, -kOne, -3 * kOne / 4}));
    EXPECT_EQ(back.bias, "0");
    EXPECT_EQ(back.divisor, "44");
    EXPECT_EQ(back.coefficients, (std::vector<std::string>{"0.5", "-1", "-0.75"}));
    EXPECT_EQ(writeText(back), "Tabrix Filter\r\n3 1\r\n0\r\n0 44\r\n0.5 -1 -0.75\r\n");
}

// Written by Tabrix and read back, from memory in small and default buffers
// and from a file: exactly the same kernel.
TEST(FilterFile, RoundTrip) {
    std::vector<ConvolutionKernel> kernels;
    for (uint32_t n = 0; n < kBuiltinKernelCount; ++n) kernels.push_back(*builtinKernel(n));
    kernels.push_back(fixedKernel(1, 1, false, 0, kOne, {kOne}));
    kernels.push_back(fixedKernel(1, 1, true, -kOne * 200, 1, {-1}));  // the smallest steps
    kernels.push_back(fixedKernel(3, 1, false, 5, -kOne / 3, {kOne / 3, 2 * kOne / 3, INT32_MIN}));
    kernels.push_back(fixedKernel(1, 3, true, INT32_MAX, INT32_MIN, {INT32_MAX, 0, -kOne * 3 / 2}));
    std::vector<int32_t> big(25 * 25);
    for (size_t i = 0; i < big.size(); ++i) big[i] = int32_t(i * 2654435761u % 200000) - 100000;  // -1.5 ... 1.5
    kernels.push_back(fixedKernel(25, 25, false, kOne * 10, kOne * 625, big));
    kernels.push_back(fixedKernel(25, 1, true, 0, kOne, std::vector<int32_t>(25, -7 * kOne)));
    kernels.push_back(fixedKernel(1, 25, false, 0, kOne, std::vector<int32_t>(25, kOne / 8)));

    ScratchDir dir("filter");
    for (size_t i = 0; i < kernels.size(); ++i) {
        SCOPED_TRACE("kernel " + std::to_string(i));
        const ConvolutionKernel& k = kernels[i];
        const FilterText t = filterTextOf(k);
        EXPECT_EQ(kernelOf(t), k);
        const std::string text = writeText(t);
        EXPECT_EQ(readText(text), k);
        EXPECT_EQ(readText(text, 7), k);
        const std::string path = dir.path() + "/k.FLT";
        writeFilterFile(path, t);
        EXPECT_EQ(slurp(path), text);
        EXPECT_EQ(readFilterFile(path), k);
    }
}

// Every fixed-point value's text is at most 12 characters and gives the
// value back: all 17-bit ones (every fraction, both signs), the extremes and
// a random sample.
TEST(FilterFile, EveryFixedValueHasAShortExactText) {
    std::vector<int32_t> values;
    for (int32_t v = -70000; v <= 70000; ++v) values.push_back(v);
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) values.push_back(int32_t(random()));
    values.insert(values.end(), {INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1});
    size_t longest = 0;
    int wrong = 0;
    for (int32_t v : values) {
        const FilterText t = filterTextOf(fixedKernel(1, 1, false, 0, kOne, {v}));
        longest = std::max(longest, t.coefficients[0].size());
        if (kernelOf(t).coefficients[0] != v && ++wrong < 5) ADD_FAILURE() << v << " became " << t.coefficients[0];
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(longest, 12u);
}

// Files from other writers and hands: "\n" line ends, tabs and runs of
// spaces, no line end at the end, any title, signs and exponents, any
// non-zero absolute flag, and lines after the last row.
TEST(FilterFile, ForgivingWhereTheFormAllows) {
    EXPECT_EQ(readText("x\n3 1\n0\n0 1\n1 2 3"), fixedKernel(3, 1, false, 0, kOne, {kOne, 2 * kOne, 3 * kOne}));
    EXPECT_EQ(readText("\r\n \t1  1 \r\n 7\r\n\t-.5\t+2. \r\n 1E-1 \r\nmore\r\n"),
              fixedKernel(1, 1, true, -kOne / 2, 2 * kOne, {6554}));
    EXPECT_EQ(readText("Tabrix Filter\r\n1 3\r\n0\r\n0 4\r\n1\r\n2\r\n1\r\n"),
              fixedKernel(1, 3, false, 0, 4 * kOne, {kOne, 2 * kOne, kOne}));
    // The divisor's smallest size that is not 0 once in fixed point; and
    // the largest and smallest coefficient.
    EXPECT_EQ(readText("T\r\n1 1\r\n0\r\n0 0.0000077\r\n-32768\r\n"), fixedKernel(1, 1, false, 0, 1, {INT32_MIN}));
    EXPECT_EQ(readText("T\r\n1 1\r\n0\r\n0 1\r\n32767.99999\r\n"), fixedKernel(1, 1, false, 0, kOne, {INT32_MAX}));
    // A line of exactly the most characters, with either line end.
    const std::string widest = std::string(kFilterLineMax - 2, ' ') + "+1";
    EXPECT_EQ(readText("T\r\n1 1\r\n0\r\n0 1\r\n" + widest + "\r\n").coefficients[0], kOne);
    EXPECT_EQ(readText("T\n1 1\n0\n0 1\n" + widest + "\n").coefficients[0], kOne);
}

// The faults mended and every other defect: each refused with its message
// (and the sizes where it names them), none gives a kernel.
TEST(FilterFile, DefectsAreRefused) {
    const std::string head = "Tabrix Filter\r\n";
    const std::string one = head + "1 1\r\n0\r\n";  // a 1 x 1 kernel up to its bias and divisor
    const std::string three = head + "3 3\r\n0\r\n0 1\r\n";
    const std::string longLine(kFilterLineMax + 1, '1');
    constexpr uint32_t kRead = msg::FilterCannotRead, kEven = msg::FilterEvenSize, kLarge = msg::FilterTooLarge,
                       kZero = msg::FilterZeroDivisor;
    const struct {
        const char* name;
        std::string text;
        uint32_t message, width = 0, height = 0;
    } cases[] = {
        {"empty", "", kRead},
        {"the title alone", head, kRead},
        {"no flag line", head + "1 1\r\n", kRead},
        {"no bias line", head + "1 1\r\n0\r\n", kRead},
        {"no rows", one + "0 1\r\n", kRead},
        {"an even width", head + "4 3\r\n0\r\n0 1\r\n", kEven, 4, 3},
        {"an even height", head + "3 2\r\n0\r\n0 1\r\n1 1 1\r\n1 1 1\r\n", kEven, 3, 2},
        {"sides of 0", head + "0 0\r\n0\r\n0 1\r\n", kEven, 0, 0},
        {"an even side of a billion", head + "1000000000 1\r\n", kEven, 1000000000, 1},
        {"an odd side over a billion", head + "1000000001 1\r\n", kLarge, 1000000001, 1},
        {"60001 x 60001", head + "60001 60001\r\n0\r\n0 1\r\n", kLarge, 60001, 60001},
        {"one more than 25", head + "3 27\r\n0\r\n0 1\r\n", kLarge, 3, 27},
        {"even outranks too large", head + "27 4\r\n", kEven, 27, 4},
        {"a side past 32 bits", head + "4294967297 1\r\n", kRead},
        {"a negative side", head + "-1 1\r\n", kRead},
        {"one side", head + "3\r\n", kRead},
        {"three sides", head + "3 3 3\r\n", kRead},
        {"sides run together", head + "3x3\r\n", kRead},
        {"text for a side", head + "three 3\r\n", kRead},
        {"text for the flag", head + "1 1\r\nyes\r\n0 1\r\n1\r\n", kRead},
        {"an empty flag line", head + "1 1\r\n\r\n0 1\r\n1\r\n", kRead},
        {"a bias without divisor", one + "0\r\n1\r\n", kRead},
        {"a third number after the divisor", one + "0 1 2\r\n1\r\n", kRead},
        {"text for the divisor", one + "0 one\r\n1\r\n", kRead},
        {"too few rows", three + "1 1 1\r\n1 1 1\r\n", kRead},
        {"an empty row", three + "1 1 1\r\n\r\n1 1 1\r\n", kRead},
        {"a row with too few numbers", three + "1 1 1\r\n1 1\r\n1 1 1\r\n", kRead},
        {"a row with too many numbers", three + "1 1 1\r\n1 1 1 1\r\n1 1 1\r\n", kRead},
        {"text where a number belongs", three + "1 1 1\r\n1 x 1\r\n1 1 1\r\n", kRead},
        {"numbers run together", three + "1 1 1\r\n1,1,1\r\n1 1 1\r\n", kRead},
        {"a number with a unit", three + "1 1 1\r\n1 1px 1\r\n1 1 1\r\n", kRead},
        {"a hexadecimal number", one + "0 1\r\n0x10\r\n", kRead},
        {"two signs", one + "0 1\r\n+-1\r\n", kRead},
        {"a NUL in the title", "Tabrix\0Filter\r\n1 1\r\n0\r\n0 1\r\n1\r\n"s, kRead},
        {"a NUL after a number", one + "0 1\r\n1\0\r\n"s, kRead},
        {"a title too long", longLine + "\r\n1 1\r\n0\r\n0 1\r\n1\r\n", kRead},
        {"a row too long", one + "0 1\r\n" + longLine + "\r\n", kRead},
        {"divisor 0", one + "0 0\r\n1\r\n", kZero},
        {"divisor -0", one + "0 -0.0\r\n1\r\n", kZero},
        {"divisor 1e-9", one + "0 1e-9\r\n1\r\n", kZero},
        {"divisor under half a step", one + "0 0.0000076\r\n1\r\n", kZero},
        {"a NaN coefficient", one + "0 1\r\nnan\r\n", kRead},
        {"an infinite divisor", one + "0 inf\r\n1\r\n", kRead},
        {"a negative infinite bias", one + "-infinity 1\r\n1\r\n", kRead},
        {"a NaN divisor", one + "0 NAN\r\n1\r\n", kRead},
        {"1e300", one + "0 1\r\n1e300\r\n", kRead},
        {"past the range of a double", one + "0 1\r\n1e400\r\n", kRead},
        {"32768 leaves 32 bits", one + "0 1\r\n32768\r\n", kRead},
        {"a bias just past 32 bits", one + "-32768.00001 1\r\n1\r\n", kRead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t buffer : {0u, 5u}) {
            const FilterError e = errorOf([&] { readText(c.text, buffer); });
            EXPECT_EQ(e.message, c.message);
            if (c.message == kEven || c.message == kLarge) {
                EXPECT_EQ(e.width, c.width);
                EXPECT_EQ(e.height, c.height);
            }
        }
    }
}

// A 10 MB line, and 60001 x 60001 with 200 MB of rows behind it, are
// refused within the first buffer.
TEST(FilterFile, HugeInputIsNotReadWhole) {
    constexpr uint64_t k10MB = 10ull << 20, k200MB = 200ull << 20;
    for (const std::string& head : {std::string(), std::string("T\r\n3 3\r\n0\r\n0 1\r\n1 1 1\r\n")}) {
        EndlessStream endless(head, '1', k10MB);
        EXPECT_EQ(errorOf([&] { readFilter(endless); }).message, msg::FilterCannotRead);
        EXPECT_LE(endless.handedOut, uint64_t(InStream::kDefaultBufferSize));
    }
    EndlessStream rows("T\r\n60001 60001\r\n0\r\n0 1\r\n", ' ', k200MB);
    const FilterError e = errorOf([&] { readFilter(rows); });
    EXPECT_EQ(e.message, msg::FilterTooLarge);
    EXPECT_EQ(e.width, 60001u);
    EXPECT_LE(rows.handedOut, uint64_t(InStream::kDefaultBufferSize));

    // And what a filter holds is all that is read of a file 200 MB long
    // (sparse, so it takes no disk space).
    ScratchDir dir("filter");
    const std::string path = dir.path() + "/huge.FLT";
    const std::string text = "T\r\n1 1\r\n0\r\n0 2\r\n3\r\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ASSERT_EQ(::ftruncate(fd, off_t(k200MB)), 0);
    ::close(fd);
    EXPECT_EQ(readFilterFile(path), fixedKernel(1, 1, false, 0, 2 * kOne, {3 * kOne}));
}

TEST(FilterFile, MessagesNameTheSizesAndTheFile) {
    const std::string path = "/filters/50% off.FLT";
    EXPECT_EQ(filterErrorText({msg::FilterZeroDivisor}, path), "Divisor must not be zero");
    EXPECT_EQ(filterErrorText({msg::FilterEvenSize, 4, 3}, path),
              "Filter dimensions must be odd (Filter has dimensions 4x3)");
    EXPECT_EQ(filterErrorText({msg::FilterTooLarge, 60001, 27}, path),
              "Filter too large (Filter has dimensions 60001x27)");
    EXPECT_EQ(filterErrorText({msg::FilterCannotRead}, path), "Unable to read filter file /filters/50% off.FLT");
    EXPECT_EQ(filterErrorText({msg::FilterCannotWrite}, "%s%u"), "Unable to write filter file %s%u");

    // Files that cannot be read give the reading message.
    ScratchDir dir("filter");
    for (const std::string& p : {dir.path() + "/missing.FLT", dir.path()})
        EXPECT_EQ(errorOf([&] { readFilterFile(p); }).message, msg::FilterCannotRead) << p;
}

// The editor's texts are checked as a file's are, so nothing Tabrix writes
// is refused when read back; a row no reader would take is not written.
TEST(FilterFile, WriterRefusesWhatTheReaderWould) {
    FilterText t;
    t.divisor = "0";
    EXPECT_EQ(errorOf([&] { writeText(t); }).message, msg::FilterZeroDivisor);
    t.divisor = "1 2";
    EXPECT_EQ(errorOf([&] { writeText(t); }).message, msg::FilterCannotRead);
    t.divisor = "1";
    t.coefficients = {"1", "2"};
    EXPECT_EQ(errorOf([&] { writeText(t); }).message, msg::FilterCannotRead);
    t.width = 2;
    EXPECT_EQ(errorOf([&] { writeText(t); }).message, msg::FilterEvenSize);
    t.width = 27;
    t.coefficients.assign(27, "1");
    EXPECT_EQ(errorOf([&] { writeText(t); }).message, msg::FilterTooLarge);

    // 25 values of 11 characters make a row of 299.
    const ConvolutionKernel wide = fixedKernel(25, 1, false, 0, kOne, std::vector<int32_t>(25, -1000 * kOne - 1));
    ASSERT_EQ(filterTextOf(wide).coefficients[0], "-1000.00002");
    EXPECT_EQ(errorOf([&] { writeText(filterTextOf(wide)); }).message, msg::FilterCannotWrite);
}

TEST(FilterFolder, FollowsTheEnvironment) {
    ScopedEnv filter("TABRIX_FILTER", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/pat");
    EXPECT_EQ(dataFolder(), "/home/pat/.local/share/tabrix");
    EXPECT_EQ(filterFolder(), "/home/pat/.local/share/tabrix/Filters");
    {
        ScopedEnv relative("XDG_DATA_HOME", "data");  // relative: ignored
        EXPECT_EQ(filterFolder(), "/home/pat/.local/share/tabrix/Filters");
    }
    {
        ScopedEnv empty("XDG_DATA_HOME", "");
        EXPECT_EQ(filterFolder(), "/home/pat/.local/share/tabrix/Filters");
    }
    ScopedEnv absolute("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(dataFolder(), "/srv/data/tabrix");
    EXPECT_EQ(filterFolder(), "/srv/data/tabrix/Filters");
    {
        ScopedEnv named("TABRIX_FILTER", "/opt/filters");
        EXPECT_EQ(filterFolder(), "/opt/filters");
        EXPECT_EQ(dataFolder(), "/srv/data/tabrix");
    }
    ScopedEnv empty("TABRIX_FILTER", "");
    EXPECT_EQ(filterFolder(), "/srv/data/tabrix/Filters");
}

TEST(FilterFolder, NamesOnTheCommandLine) {
    ScratchDir dir("filter");
    const std::string folder = dir.path() + "/Filters";
    fs::create_directory(folder);
    for (const char* name : {"Sharp.FLT", "soft.flt", "Both.FLT", "Both.flt", "dotted.v2.FLT"})
        dir.save(std::string("Filters/") + name, Bytes{'x'});
    ScopedEnv env("TABRIX_FILTER", folder);
    const struct {
        std::string name, resolved;
    } cases[] = {
        {dir.path() + "/Filters/soft.flt", dir.path() + "/Filters/soft.flt"},  // there as given
        {"Sharp", folder + "/Sharp.FLT"},
        {"soft", folder + "/soft.flt"},
        {"Both", folder + "/Both.FLT"},
        {"Sharp.FLT", folder + "/Sharp.FLT"},
        {"dotted.v2.FLT", folder + "/dotted.v2.FLT"},
        {"missing", folder + "/missing.FLT"},     // where it was expected
        {"missing.txt", folder + "/missing.txt"},  // an extension is kept
        {"sub/Sharp", "sub/Sharp"},                // a path is not looked up
        {dir.path() + "/Sharp", dir.path() + "/Sharp"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveFilterFile(c.name), c.resolved) << c.name;
    ScopedEnv none("TABRIX_FILTER", "/nonexistent-tabrix-test/Filters");
    EXPECT_EQ(resolveFilterFile("Sharp"), "/nonexistent-tabrix-test/Filters/Sharp.FLT");
}

// A replaced file keeps its mode; a link stays a link and the file it names
// (even one yet to be made) gets the filter.
TEST(FilterFileWrite, ReplacesTheFileALinkNames) {
    ScratchDir dir("filter");
    const FilterText t = filterTextOf(*builtinKernel(8));
    const std::string text = writeText(t);
    const std::string target = dir.path() + "/real.FLT", link = dir.path() + "/link.FLT";
    dir.save("real.FLT", Bytes{'o', 'l', 'd'});
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    fs::create_symlink("real.FLT", link);
    writeFilterFile(link, t);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), text);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    fs::create_directory(dir.path() + "/sub");
    fs::create_symlink("sub/new.FLT", dir.path() + "/dangling.FLT");
    writeFilterFile(dir.path() + "/dangling.FLT", t);
    EXPECT_TRUE(fs::is_symlink(dir.path() + "/dangling.FLT"));
    EXPECT_EQ(slurp(dir.path() + "/sub/new.FLT"), text);
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"dangling.FLT", "link.FLT", "real.FLT", "sub"}));
}

// A write that fails on the way, or texts that are refused, leave the old
// file as it was and no temporary file behind.
TEST(FilterFileWrite, FailureKeepsTheOldFile) {
    ScratchDir dir("filter");
    const std::string path = dir.path() + "/keep.FLT";
    dir.save("keep.FLT", Bytes{'o', 'l', 'd'});
    const FilterText good = filterTextOf(*builtinKernel(0));

    // The file size limit makes the write itself fail (the tests run as root,
    // where a read-only folder would not).
    {
        struct rlimit old;
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 8;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const FilterError e = errorOf([&] { writeFilterFile(path, good); });
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
        EXPECT_EQ(e.message, msg::FilterCannotWrite);
    }
    EXPECT_EQ(slurp(path), "old");

    FilterText zero = good;
    zero.divisor = "0.000001";
    EXPECT_EQ(errorOf([&] { writeFilterFile(path, zero); }).message, msg::FilterZeroDivisor);
    EXPECT_EQ(slurp(path), "old");

    // Not a regular file, and no folder to write in.
    EXPECT_EQ(errorOf([&] { writeFilterFile(dir.path(), good); }).message, msg::FilterCannotWrite);
    EXPECT_EQ(errorOf([&] { writeFilterFile(dir.path() + "/no/such.FLT", good); }).message, msg::FilterCannotWrite);
    EXPECT_EQ(errorOf([&] { writeFilterFile("/dev/null", good); }).message, msg::FilterCannotWrite);
    // A loop of links.
    fs::create_symlink("b.FLT", dir.path() + "/a.FLT");
    fs::create_symlink("a.FLT", dir.path() + "/b.FLT");
    EXPECT_EQ(errorOf([&] { writeFilterFile(dir.path() + "/a.FLT", good); }).message, msg::FilterCannotWrite);
    EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"a.FLT", "b.FLT", "keep.FLT"}));
}
