// Text-wrapped input: where the scan finds an encoding, and that each decoder
// gives back exactly the bytes that were encoded, however it is read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/image.h"
#include "core/pipeline.h"
#include "formats/registry.h"
#include "core/registry.h"
#include "core/strings.h"
#include "core/textdecoders.h"
#include "platform/files.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kCorpus = std::string(TABRIX_TEST_DATA) + "/corpus/";

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Every byte value, then random ones: escapes and table edges all show up.
Bytes sampleBytes(size_t n, uint32_t seed = 7) {
    Bytes b = randomBytes(n, seed);
    for (size_t i = 0; i < n && i < 256; ++i) b[i] = uint8_t(i);
    return b;
}

MemoryInStream textStream(const std::string& text, uint32_t bufferSize = 0) {
    return MemoryInStream(Bytes(text.begin(), text.end()), bufferSize);
}

// Reads until the stream reports its end; any other error fails the test.
Bytes drain(InStream& s) {
    Bytes out;
    for (;;) {
        try {
            s.fill();
        } catch (INFILEERROR e) {
            EXPECT_EQ(e, INFILEERROR::EndOfFile);
            break;
        }
        const size_t n = s.available(), at = out.size();
        out.resize(at + n);
        std::memcpy(out.data() + at, s.cursor(), n);
        s.advance(n);
    }
    return out;
}

Bytes drainBytewise(InStream& s) {
    Bytes out;
    for (;;) {
        try {
            out.push_back(s.readByte());
        } catch (INFILEERROR e) {
            EXPECT_EQ(e, INFILEERROR::EndOfFile);
            break;
        }
    }
    return out;
}

// The INFILEERROR f throws, if any.
template <class F>
std::optional<INFILEERROR> errorOf(F f) {
    try {
        f();
    } catch (INFILEERROR e) {
        return e;
    }
    return std::nullopt;
}

Bytes prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(std::min(n, b.size()))); }

// ---- independent encoders for the fixtures

std::string base64(const Bytes& d) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (size_t i = 0; i < d.size(); i += 3) {
        uint32_t v = uint32_t(d[i]) << 16;
        if (i + 1 < d.size()) v |= uint32_t(d[i + 1]) << 8;
        if (i + 2 < d.size()) v |= d[i + 2];
        s += a[v >> 18];
        s += a[(v >> 12) & 63];
        s += i + 1 < d.size() ? a[(v >> 6) & 63] : '=';
        s += i + 2 < d.size() ? a[v & 63] : '=';
    }
    return s;
}

std::string wrap(const std::string& s, size_t width, const std::string& eol = "\n") {
    std::string out;
    for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + eol;
    return out;
}

std::string lines(size_t count, const std::string& line, const std::string& eol = "\n") {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += line + eol;
    return out;
}

constexpr const char* kUUAlphabet = "`!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr const char* kUUSpaceAlphabet = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_";
constexpr const char* kXXAlphabet = "+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

std::string uuEncode(const Bytes& d, const char* alphabet, const std::string& eol = "\n", bool stripTrailingBlanks = false) {
    std::string out = "begin 644 data.bin" + eol;
    auto endLine = [&](std::string line) {
        if (stripTrailingBlanks)
            while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + eol;
    };
    for (size_t at = 0; at < d.size(); at += 45) {
        const size_t n = std::min<size_t>(45, d.size() - at);
        std::string line(1, alphabet[n]);
        for (size_t i = 0; i < n; i += 3) {
            uint32_t v = uint32_t(d[at + i]) << 16;
            if (i + 1 < n) v |= uint32_t(d[at + i + 1]) << 8;
            if (i + 2 < n) v |= d[at + i + 2];
            for (int k = 3; k >= 0; --k) line += alphabet[(v >> (6 * k)) & 63];
        }
        endLine(line);
    }
    endLine(std::string(1, alphabet[0]));
    return out + "end" + eol;
}

std::string yEncode(const Bytes& d, size_t lineLength, const std::string& eol = "\r\n") {
    std::string out, line;
    for (uint8_t b : d) {
        const uint8_t e = uint8_t(b + 42);
        if (e == 0 || e == '\n' || e == '\r' || e == '=') {
            line += '=';
            line += char(uint8_t(e + 64));
        } else {
            line += char(e);
        }
        if (line.size() >= lineLength) {
            out += line + eol;
            line.clear();
        }
    }
    if (!line.empty()) out += line + eol;
    return out;
}

const char* kBinHexIntro = "(This file must be converted with BinHex 4.0)";

// 0x90 is the run marker: a literal one travels as 0x90 0x00.
Bytes rleEscape(const Bytes& b) {
    Bytes out;
    for (uint8_t x : b) {
        out.push_back(x);
        if (x == 0x90) out.push_back(0);
    }
    return out;
}

// The run-length coded stream: header with its CRC, then codedData as given.
Bytes binHexStream(const std::string& name, uint32_t dataLength, const Bytes& codedData, bool damageCrc = false) {
    Bytes header{uint8_t(name.size())};
    header.insert(header.end(), name.begin(), name.end());
    const char* rest = "\0TEXTttxt\0\0";
    header.insert(header.end(), rest, rest + 11);
    for (int k = 3; k >= 0; --k) header.push_back(uint8_t(dataLength >> (8 * k)));
    for (int k = 0; k < 4; ++k) header.push_back(0);
    uint16_t crc = BinHexDecoder::crc16(header.data(), header.size());
    if (damageCrc) crc ^= 0x0100;
    header.push_back(uint8_t(crc >> 8));
    header.push_back(uint8_t(crc));
    Bytes stream = rleEscape(header);
    stream.insert(stream.end(), codedData.begin(), codedData.end());
    for (int k = 0; k < 4; ++k) stream.push_back(0);  // data CRC (unchecked), empty resource fork CRC
    return stream;
}

std::string binHexText(const Bytes& stream, const std::string& eol = "\n") {
    static const char* a = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string chars;
    for (size_t i = 0; i < stream.size(); i += 3) {
        const size_t n = std::min<size_t>(3, stream.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? stream[i + k] : 0);
        for (size_t k = 0; k < n + 1; ++k) chars += a[(v >> (18 - 6 * k)) & 63];
    }
    std::string body = ":" + chars + ":";
    return std::string(kBinHexIntro) + eol + eol + wrap(body, 64, eol);
}

}  // namespace

// ---------------------------------------------------------------- the scan

TEST(TextDecoderFind, BareBase64NeedsTwentyEqualLines) {
    const Bytes a = sampleBytes(1500, 1), b = sampleBytes(1500, 2);
    const std::string a76 = wrap(base64(a), 76);  // 26 full lines, then a shorter one
    auto firstLines = [](const std::string& text, size_t n) {
        size_t at = 0;
        for (size_t i = 0; i < n; ++i) at = text.find('\n', at) + 1;
        return text.substr(0, at);
    };
    const std::string tail16 = "QUJDREVGR0hJSktM\n";  // "ABCDEFGHIJKL": too short to count
    Bytes twentyLinesAndTail = prefix(a, 20 * 57);
    for (char ch : std::string("ABCDEFGHIJKL")) twentyLinesAndTail.push_back(uint8_t(ch));
    struct Case {
        const char* what;
        std::string text;
        const Bytes* expected;  // nullptr: nothing is found
    };
    const Case cases[] = {
        {"19 lines of 76 then a shorter line", firstLines(a76, 19) + tail16, nullptr},
        {"20 lines of 76 then a shorter line", firstLines(a76, 20) + tail16, &twentyLinesAndTail},
        {"whole block after some prose", "Hello,\n\nhere it is:\n" + a76, &a},
        {"CRLF line ends", wrap(base64(a), 76, "\r\n"), &a},
        {"19 lines, a blank line, 19 lines", firstLines(a76, 19) + "\n" + firstLines(a76, 19), nullptr},
        // The decoder starts at the first line of the counted block.
        {"a change of length starts the count again", firstLines(a76, 10) + wrap(base64(b), 64), &b},
        {"lines longer than 80", wrap(base64(a), 84), nullptr},
        {"lines of 16", wrap(base64(a), 16), nullptr},
        {"lines of 22, not a multiple of 4", wrap(base64(a), 22), nullptr},
        {"lines of 80", wrap(base64(a), 80), &a},
        {"lines of 20", wrap(base64(a), 20), &a},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryInStream src = textStream(c.text);
        auto d = findEncodedStream(src, 1000);
        if (!c.expected) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_NE(dynamic_cast<Base64Decoder*>(d.get()), nullptr);
        EXPECT_EQ(drain(*d), *c.expected);
    }
}

TEST(TextDecoderFind, MimeBase64Part) {
    const Bytes data = sampleBytes(300, 3);  // 5 lines: too few to be found as bare Base64
    const std::string body = wrap(base64(data), 76, "\r\n");
    const std::string head =
        "From: a@example.org\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"xyz\"\r\n\r\n--xyz\r\n";
    const std::string partType = "Content-Type: application/octet-stream\r\n";
    const std::string cte = "Content-Transfer-Encoding: base64\r\n";
    const std::string tail = "\r\n--xyz--\r\n";
    struct Case {
        const char* what;
        std::string text;
        bool found;
    };
    const Case cases[] = {
        {"blank line after the part headers", head + partType + cte + "\r\n" + body + tail, true},
        {"header names in any case", head + "content-transfer-encoding: BASE64\r\n\r\n" + body + tail, true},
        {"folded header line", head + cte + "Content-Disposition: attachment;\r\n\tfilename=\"a.bin\"\r\n\r\n" + body + tail,
         true},
        {"data on the tenth line tried", head + cte + lines(9, "x") + body + tail, true},
        {"data on the eleventh line tried", head + cte + lines(10, "x") + body + tail, false},
        {"not base64", head + "Content-Transfer-Encoding: 7bit\r\n\r\n" + body + tail, false},
        {"base64 only in the header name's place", head + "X-Base64: yes\r\n\r\n" + body + tail, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryInStream src = textStream(c.text);
        auto d = findEncodedStream(src, 1000);
        if (!c.found) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        // Lines after the data ("--xyz--" starts with a non-Base64 character)
        // add nothing.
        EXPECT_EQ(drain(*d), data);
    }
}

TEST(TextDecoderFind, MimeMessageWithPngPartLoadsAsPng) {
    const Bytes png = readFile(kCorpus + "png/im-rgb8.png");
    ASSERT_FALSE(png.empty());
    const std::string message =
        "From: someone@example.org\r\nSubject: picture\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\nThis is a multi-part message.\r\n\r\n"
        "--b1\r\nContent-Type: text/plain\r\n\r\nSee the picture.\r\n\r\n"
        "--b1\r\nContent-Type: image/png; name=\"im.png\"\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"im.png\"\r\n\r\n" +
        wrap(base64(png), 76, "\r\n") + "\r\n--b1--\r\n";
    MemoryInStream src = textStream(message);
    auto d = findEncodedStream(src, 1000);
    ASSERT_NE(d, nullptr);
    DetectResult r;
    ASSERT_NE(detectFormat(builtinFormats(), *d, &r), nullptr);
    EXPECT_EQ(r.formatCode.str(), "PNG ");
    EXPECT_EQ(r.width, 101u);
    EXPECT_EQ(r.height, 67u);
    d->seek(0);
    EXPECT_EQ(drain(*d), png);
}

TEST(TextDecoderFind, ReadsAtMostMaxLines) {
    const Bytes data = sampleBytes(200);
    const std::string uu = lines(30, "some prose") + uuEncode(data, kUUAlphabet);  // "begin" is line 31
    const std::string bare = lines(10, "some prose") + wrap(base64(sampleBytes(2000)), 76);  // 20th equal line is line 30
    struct Case {
        const char* what;
        const std::string* text;
        uint32_t maxLines;
        bool found;
    };
    const Case cases[] = {
        {"begin beyond the limit", &uu, 30, false},
        {"begin on the last line allowed", &uu, 31, true},
        {"20th equal line beyond the limit", &bare, 29, false},
        {"20th equal line on the last allowed", &bare, 30, true},
        {"no lines at all", &uu, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryInStream src = textStream(*c.text);
        EXPECT_EQ(findEncodedStream(src, c.maxLines) != nullptr, c.found);
    }
}

TEST(TextDecoderFind, LongLinesAreSkippedWhole) {
    const Bytes data = sampleBytes(500);
    // A megabyte-long line counts as one line; none of its text leaks into
    // the next one.
    const std::string longLine(1 << 20, 'A');
    {
        MemoryInStream src = textStream(longLine + "\n" + uuEncode(data, kUUAlphabet), 4096);
        auto d = findEncodedStream(src, 3);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drain(*d), data);
    }
    {
        // Cut at 80 characters this line would start with "begin".
        MemoryInStream src = textStream(std::string(80, 'x') + "begin\n" + wrap(base64(sampleBytes(2000)), 76));
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(dynamic_cast<Base64Decoder*>(d.get()), nullptr);
    }
    {
        // An unwrapped Base64 part is one line far longer than a decode step.
        const Bytes big = sampleBytes(20000, 5);
        MemoryInStream src =
            textStream("Content-Transfer-Encoding: base64\n\n" + base64(big) + "\n", 7);
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drain(*d), big);
    }
}

// ---------------------------------------------------------------- uuencode

TEST(TextDecoderUU, RoundTrip) {
    struct Variant {
        const char* what;
        const char* alphabet;
        std::string eol;
        bool stripBlanks;
        std::string before;
    };
    const Variant variants[] = {
        {"backquote for zero, LF", kUUAlphabet, "\n", false, ""},
        {"space for zero, CRLF", kUUSpaceAlphabet, "\r\n", false, ""},
        {"trailing blanks stripped", kUUSpaceAlphabet, "\n", true, ""},
        {"CR line ends", kUUAlphabet, "\r", false, ""},
        {"after prose", kUUAlphabet, "\n", false, "Subject: a file\n\nHere it comes.\n"},
        {"table section", kXXAlphabet, "\n", false,
         "table\n+-0123456789ABCDEFGHIJKLMNOPQRST\nUVWXYZabcdefghijklmnopqrstuvwxyz\n"},
        {"charmap section, upper case", kXXAlphabet, "\n", false,
         "CHARMAP\n+-0123456789ABCDEFGHIJKLMNOPQRST\nUVWXYZabcdefghijklmnopqrstuvwxyz\n"},
    };
    for (const Variant& v : variants) {
        for (size_t n : {0, 1, 2, 3, 44, 45, 46, 89, 90, 91, 1000}) {
            SCOPED_TRACE(std::string(v.what) + ", " + std::to_string(n) + " bytes");
            const Bytes data = sampleBytes(n, uint32_t(n));
            MemoryInStream src = textStream(v.before + uuEncode(data, v.alphabet, v.eol, v.stripBlanks));
            auto d = findEncodedStream(src, 1000);
            ASSERT_NE(d, nullptr);
            EXPECT_NE(dynamic_cast<UUDecoder*>(d.get()), nullptr);
            // The "end" line after the terminating count line is not data.
            EXPECT_EQ(drain(*d), data);
        }
    }
}

TEST(TextDecoderUU, TableSectionNeedsSixtyFourNewCharacters) {
    const Bytes data = sampleBytes(300);
    struct Case {
        const char* what;
        std::string before;
        const char* alphabet;  // the one the scan should end up using
    };
    const Case cases[] = {
        // A repeated character is no table: the standard one stays.
        {"repeated character", "table\n+-0123456789ABCDEFGHIJKLMNOPQRST\nUVWXYZabcdefghijklmnopqrstuvwxy+\n",
         kUUAlphabet},
        {"only 32 characters", "table\n+-0123456789ABCDEFGHIJKLMNOPQRST\n", kUUAlphabet},
        {"prose after the word table", "Table of contents\nthe file follows\n", kUUAlphabet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryInStream src = textStream(c.before + uuEncode(data, c.alphabet));
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drain(*d), data);
    }
    // Prose that contains the word "table" must not swallow the line that
    // starts another encoding.
    MemoryInStream src = textStream("table of files:\n=ybegin size=300\r\n" + yEncode(data, 128));
    auto d = findEncodedStream(src, 1000);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(drain(*d), data);
}

// ---------------------------------------------------------------- yEnc

TEST(TextDecoderYEnc, LoadsExactlySizeBytes) {
    const Bytes data = sampleBytes(3000);
    Bytes more = data;
    for (uint8_t x : {1, 2, 3, 4, 5, 6, 7}) more.push_back(x);
    const std::string extra = yEncode(more, 128);  // the last line carries 7 bytes too many
    struct Case {
        const char* what;
        std::string text;
        uint32_t bufferSize;
    };
    const Case cases[] = {
        {"last line carries more", "=ybegin line=128 size=3000 name=a.bin\r\n" + extra + "=yend size=3000\r\n", 0},
        {"same, tiny source buffer", "=ybegin line=128 size=3000 name=a.bin\r\n" + extra, 7},
        {"exact body, ypart line, LF ends",
         "news\n\n=ybegin part=1 line=64 SIZE=3000 name=a.bin\n=ypart begin=1 end=3000\n" + yEncode(data, 64, "\n") +
             "=yend size=3000 part=1\n",
         0},
        {"one line longer than a decode step", "=ybegin size=3000\r\n" + yEncode(more, 5000), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemoryInStream src = textStream(c.text, c.bufferSize);
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->size(), 3000);
        EXPECT_EQ(drain(*d), data);
        // Asking past "size=" is the end of the file, also after a seek back.
        d->seek(2999);
        EXPECT_EQ(d->readByte(), data[2999]);
        EXPECT_EQ(errorOf([&] { d->readByte(); }), INFILEERROR::EndOfFile);
    }
}

TEST(TextDecoderYEnc, HugeAnnouncedSizeIsBoundedByTheSource) {
    const Bytes data = sampleBytes(100);
    const std::string body = yEncode(data, 128);
    MemoryInStream src = textStream("=ybegin line=128 size=4294967296 name=big\r\n" + body);
    auto d = findEncodedStream(src, 1000);
    ASSERT_NE(d, nullptr);
    // No more than a byte per character of what follows the begin line.
    EXPECT_EQ(d->size(), int64_t(body.size()));
    EXPECT_EQ(drain(*d), data);
    EXPECT_EQ(d->decodedCount(), 100u);
    EXPECT_EQ(d->size(), 100);
    // A reader that believes the size seeks far ahead: the source runs out.
    d->seek(int64_t(4294967295));
    EXPECT_EQ(errorOf([&] { d->readByte(); }), INFILEERROR::EndOfFile);
    EXPECT_EQ(d->decodedCount(), 100u);
}

TEST(TextDecoderYEnc, BeginLineWithoutSizeIsNotAccepted) {
    const Bytes data = sampleBytes(100);
    for (const char* begin : {"=ybegin line=128 name=a.bin", "=ybegin size= name=a.bin"}) {
        SCOPED_TRACE(begin);
        MemoryInStream src = textStream(std::string(begin) + "\r\n" + yEncode(data, 128));
        EXPECT_EQ(findEncodedStream(src, 1000), nullptr);
    }
}

// ---------------------------------------------------------------- BinHex

TEST(TextDecoderBinHex, HeaderCrc) {
    // The CRC-16/XMODEM check value: BinHex's CRC with the two zero bytes
    // pushed through is that CRC.
    const char* check = "123456789";
    EXPECT_EQ(BinHexDecoder::crc16(reinterpret_cast<const uint8_t*>(check), 9), 0x31C3);

    const Bytes data = sampleBytes(3000);  // 3000 = 0x0BB8; holds 0x90 bytes
    const std::string good = binHexText(binHexStream("a.bin", 3000, rleEscape(data)));
    const std::string bad = binHexText(binHexStream("a.bin", 3000, rleEscape(data), true));
    {
        MemoryInStream src = textStream(good);
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        auto* bh = dynamic_cast<BinHexDecoder*>(d.get());
        ASSERT_NE(bh, nullptr);
        EXPECT_EQ(bh->fileName(), "a.bin");
        EXPECT_EQ(d->size(), 3000);
        EXPECT_EQ(drain(*d), data);
    }
    {
        MemoryInStream src = textStream(bad);
        EXPECT_EQ(findEncodedStream(src, 1000), nullptr);
        src.seek(0);
        BinHexDecoder direct(src);
        EXPECT_FALSE(direct.readHeader());
    }
    {
        // The scan goes on after a refused header and finds what follows.
        const Bytes other = sampleBytes(400, 9);
        MemoryInStream src = textStream(bad + "\n" + uuEncode(other, kUUAlphabet));
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_NE(dynamic_cast<UUDecoder*>(d.get()), nullptr);
        EXPECT_EQ(drain(*d), other);
    }
    {
        // The intro line alone: the search for ':' runs to the end, and the
        // scan then goes on from the line after it.
        const Bytes other = sampleBytes(2000, 10);
        MemoryInStream src = textStream(std::string(kBinHexIntro) + "\n" + wrap(base64(other), 76));
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drain(*d), other);
    }
    {
        // Cut inside the header.
        MemoryInStream src = textStream(good.substr(0, good.find(':') + 10) + ":\n");
        EXPECT_EQ(findEncodedStream(src, 1000), nullptr);
    }
}

TEST(TextDecoderBinHex, RunLengthStep) {
    const uint8_t A = 'A', B = 'B';
    struct Case {
        const char* what;
        Bytes coded;
        Bytes decoded;
    };
    Bytes longRun{A};
    for (int i = 0; i < 12; ++i) {
        longRun.push_back(0x90);
        longRun.push_back(0xFF);
    }
    const Case cases[] = {
        {"run of 5", {A, 0x90, 5, B}, {A, A, A, A, A, B}},
        {"literal 0x90", {A, 0x90, 0, B}, {A, 0x90, B}},
        {"run of a literal 0x90", {0x90, 0, 0x90, 3}, {0x90, 0x90, 0x90}},
        {"count 1 adds nothing", {A, 0x90, 1, B}, {A, B}},
        {"count 2", {A, 0x90, 2, B}, {A, A, B}},
        {"run after a run repeats the same byte", {A, 0x90, 2, 0x90, 3}, {A, A, A, A}},
        // 12 * 254 more: several decode steps end inside the run.
        {"long run", longRun, Bytes(1 + 12 * 254, A)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* eol : {"\n", "\r\n", "\r"}) {
            MemoryInStream src = textStream(binHexText(binHexStream("x", uint32_t(c.decoded.size()), c.coded), eol), 7);
            auto d = findEncodedStream(src, 1000);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(drain(*d), c.decoded);
        }
    }
}

TEST(TextDecoderBinHex, DataEndsAtTheForkLengthOrTheClosingColon) {
    const Bytes data = sampleBytes(500);
    // Announced shorter than coded: only the fork length comes out.
    {
        MemoryInStream src = textStream(binHexText(binHexStream("x", 200, rleEscape(data))));
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(drain(*d), prefix(data, 200));
    }
    // Announced longer than the text holds: what is there, then end of file.
    {
        Bytes stream = binHexStream("x", 5000, rleEscape(data));
        for (int i = 0; i < 4; ++i) stream.pop_back();  // no fork CRCs either
        MemoryInStream src = textStream(binHexText(stream));
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->size(), 5000);
        EXPECT_EQ(drain(*d), data);
    }
}

// ---------------------------------------------------------------- Base64 per RFC 2045

namespace {

// text with piece inserted at position at.
std::string inserted(std::string text, size_t at, const std::string& piece) { return text.insert(at, piece); }

}  // namespace

TEST(TextDecoderBase64, CharactersOutsideTheAlphabetAreIgnored) {
    const Bytes data = sampleBytes(600, 21);  // 800 characters, no padding
    const Bytes odd = sampleBytes(301, 22);   // ends in "=="
    const std::string text = wrap(base64(data), 76);
    const size_t line2 = 77, line2Middle = 77 + 38, line2End = 77 + 76;
    std::string several = text;
    for (size_t at : {700u, 500u, 310u, 200u, 77u, 0u}) several.insert(at, at % 2 ? "~ " : "\t\x01*");
    struct Case {
        const char* what;
        std::string text;
        Bytes expected;
    };
    const Case cases[] = {
        {"stray character at the start of a line", inserted(text, line2, "*"), data},
        {"stray character in the middle of a line", inserted(text, line2Middle, "!"), data},
        {"stray character at the end of a line", inserted(text, line2End, "."), data},
        {"stray character at the very start", inserted(text, 0, "#"), data},
        {"several, blanks and control characters among them", several, data},
        {"eight-bit bytes and NUL", inserted(inserted(text, line2Middle, std::string("\xFF\0\x80", 3)), 5, "\xC3\xA9"),
         data},
        {"a single '-' at the start of a line", inserted(text, line2, "-"), data},
        {"CRLF line ends", wrap(base64(data), 76, "\r\n"), data},
        // Line breaks are ignored too: a group of four may span two lines.
        {"lines of 75, groups split over lines", wrap(base64(data), 75), data},
        {"lines of 75 ending CRLF", wrap(base64(data), 75, "\r\n"), data},
        {"a bare CR inside a group", inserted(text, line2Middle + 1, "\r"), data},
        {"a bare LF inside a group", inserted(text, line2Middle + 2, "\n"), data},
        {"blank lines inside the data", inserted(text, line2, "\n\n\r\n"), data},
        {"padding at the end", wrap(base64(odd), 76), odd},
        // "=" says the data is complete: what follows is not part of it.
        {"padding, then more data on the next line", wrap(base64(odd), 76) + wrap(base64(data), 76), odd},
        {"padding, then more data on the same line", base64(odd) + base64(data) + "\n", odd},
        {"a single '=' after two of a group", base64({0x41, 0x42}).substr(0, 3) + "=QUJD\n", Bytes{0x41, 0x42}},
        {"a MIME boundary line ends the data", text + "--xyz\r\nQUJD\r\n", data},
        {"a boundary after a group left open", base64(odd).substr(0, 402) + "\n--xyz--\n", odd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t sourceBuffer : {0u, 1u, 5u}) {
            SCOPED_TRACE(sourceBuffer);
            MemoryInStream src = textStream(c.text, sourceBuffer);
            Base64Decoder d(src, 7);
            EXPECT_GE(d.size(), int64_t(c.expected.size()));
            EXPECT_EQ(drainBytewise(d), c.expected);
            EXPECT_EQ(d.size(), int64_t(c.expected.size()));
        }
    }
}

// ---------------------------------------------------------------- the stream

TEST(TextDecoderStream, SeekBackwardsNeverNeedsTheSource) {
    const Bytes data = sampleBytes(300000, 11);  // several 64 KiB blocks
    MemoryInStream src = textStream(wrap(base64(data), 76));
    Base64Decoder d(src, 1000);
    Bytes all(data.size());
    d.read(all.data(), all.size());
    ASSERT_EQ(all, data);
    EXPECT_EQ(errorOf([&] { d.readByte(); }), INFILEERROR::EndOfFile);
    const int64_t sourceAt = src.tell();

    for (int64_t at : {0, 1, 65535, 65536, 65537, 131071, 200000, 299990}) {
        SCOPED_TRACE(at);
        d.seek(at);
        uint8_t got[10];
        d.read(got, 10);
        EXPECT_EQ(Bytes(got, got + 10), Bytes(data.begin() + at, data.begin() + at + 10));
    }
    // Marks: rewind to bytes that a small mark buffer had to refill several
    // times to get past, across a block boundary.
    d.seek(65500);
    d.mark(40);
    uint8_t first[100], again[100];
    d.read(first, 100);
    d.mark(0);
    EXPECT_EQ(d.read32BE(), uint32_t(data[65600]) << 24 | uint32_t(data[65601]) << 16 | uint32_t(data[65602]) << 8 |
                                data[65603]);
    d.rewind();
    EXPECT_EQ(d.tell(), 65600);
    d.rewind();
    EXPECT_EQ(d.tell(), 65500);
    d.read(again, 100);
    EXPECT_EQ(Bytes(first, first + 100), Bytes(data.begin() + 65500, data.begin() + 65600));
    EXPECT_EQ(Bytes(again, again + 100), Bytes(first, first + 100));
    EXPECT_EQ(src.tell(), sourceAt);
}

TEST(TextDecoderStream, SeekAheadDecodesOnDemand) {
    const Bytes data = sampleBytes(200000, 12);
    MemoryInStream src = textStream(wrap(base64(data), 64));
    Base64Decoder d(src, 7);
    d.seek(150000);
    EXPECT_EQ(d.readByte(), data[150000]);
    // Only about what was asked for has been decoded.
    EXPECT_LT(d.decodedCount(), 150000u + 4096);
    d.seek(3);
    EXPECT_EQ(d.read32LE(), uint32_t(data[3]) | uint32_t(data[4]) << 8 | uint32_t(data[5]) << 16 |
                                uint32_t(data[6]) << 24);
}

TEST(TextDecoderStream, TinyBuffersGiveIdenticalBytes) {
    const Bytes data = sampleBytes(5000, 13);
    struct Kind {
        const char* what;
        std::string text;
    };
    const Kind kinds[] = {
        {"uuencode", uuEncode(data, kUUAlphabet, "\r\n")},
        {"base64", wrap(base64(data), 76, "\r\n")},
        {"yenc", "=ybegin line=128 size=5000 name=x\r\n" + yEncode(data, 128)},
        {"binhex", binHexText(binHexStream("x", 5000, rleEscape(data)), "\r\n")},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        for (uint32_t sourceBuffer : {1u, 7u, 0u}) {
            MemoryInStream src = textStream(k.text, sourceBuffer);
            auto d = findEncodedStream(src, 1000);
            ASSERT_NE(d, nullptr);
            // A 7-byte buffer on the decoder side too.
            d->mark(7);
            EXPECT_EQ(drainBytewise(*d), data);
        }
    }
}

// ---------------------------------------------------------------- size

namespace {

// A source whose size is not known, as a pipe's.
class UnsizedStream : public MemoryInStream {
public:
    explicit UnsizedStream(const std::string& text) : MemoryInStream(Bytes(text.begin(), text.end())) {}
    int64_t size() override { return 0; }
};

}  // namespace

TEST(TextDecoderSize, AnUpperBoundOfWhatTheTextCanHoldThatEndsExact) {
    const Bytes data = sampleBytes(5000, 14);
    Bytes longRun{'A'};
    for (int i = 0; i < 20; ++i) longRun.insert(longRun.end(), {0x90, 0xFF});
    const Bytes runDecoded(1 + 20 * 254, 'A');
    struct Kind {
        const char* what;
        std::string text;
        Bytes decoded;
        uint32_t mostPerChar;  // decoded bytes per character of text the bound may allow
    };
    const Kind kinds[] = {
        {"base64", wrap(base64(data), 76), data, 1},
        {"base64 in one line", "Content-Transfer-Encoding: base64\n\n" + base64(data), data, 1},
        {"uuencode", uuEncode(data, kUUAlphabet), data, 32},
        // Lines of zeros shrink to their count character: 45 bytes from two
        // characters, which a bound of three bytes for four characters misses.
        {"uuencoded zeros, blanks stripped", uuEncode(Bytes(5000, 0), kUUSpaceAlphabet, "\n", true), Bytes(5000, 0),
         32},
        {"yenc", "=ybegin line=128 size=5000 name=x\r\n" + yEncode(data, 128), data, 1},
        {"yenc announcing more than its text", "=ybegin line=128 size=4000000000 name=x\r\n" + yEncode(data, 128),
         data, 1},
        {"binhex", binHexText(binHexStream("x", 5000, rleEscape(data))), data, 255},
        {"binhex of long runs", binHexText(binHexStream("x", uint32_t(runDecoded.size()), longRun)), runDecoded, 255},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        const int64_t decoded = int64_t(k.decoded.size());
        MemoryInStream src = textStream(k.text, 512);
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        // Never below what comes out, or a reader would refuse a good file.
        EXPECT_GE(d->size(), decoded);
        EXPECT_LE(d->size(), int64_t(k.mostPerChar * k.text.size()));
        d->seek(decoded / 2);
        EXPECT_EQ(d->readByte(), k.decoded[size_t(decoded / 2)]);
        EXPECT_GE(d->size(), decoded);
        d->seek(0);
        EXPECT_EQ(drain(*d), k.decoded);
        EXPECT_EQ(d->size(), decoded);
    }

    // Without the source's size only the declared lengths are known.
    const Kind* declared[] = {&kinds[0], &kinds[4], &kinds[5], &kinds[6]};
    const int64_t expect[] = {0, 5000, 4000000000, 5000};
    for (size_t i = 0; i < std::size(declared); ++i) {
        SCOPED_TRACE(declared[i]->what);
        UnsizedStream src(declared[i]->text);
        auto d = findEncodedStream(src, 1000);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->size(), expect[i]);
    }
}

// ---------------------------------------------------------------- declared sizes the text cannot fill

namespace {

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(data.size() >> (8 * k)));
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uint32_t crc = crc32(out.data() + typeAt, out.size() - typeAt);
    for (int k = 3; k >= 0; --k) out.push_back(uint8_t(crc >> (8 * k)));
}

// An 8-bit RGB PNG of that size whose data is a few bytes.
Bytes pngDeclaring(uint32_t w, uint32_t h) {
    Bytes f{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    for (uint32_t v : {w, h})
        for (int k = 3; k >= 0; --k) ihdr.push_back(uint8_t(v >> (8 * k)));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    pngChunk(f, "IHDR", ihdr);
    pngChunk(f, "IDAT", Bytes{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01});
    pngChunk(f, "IEND", {});
    return f;
}

// A GIF of that size with a two-colour table and one short data block.
Bytes gifDeclaring(uint16_t w, uint16_t h) {
    Bytes f{'G', 'I', 'F', '8', '9', 'a', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0x80, 0, 0};
    f.insert(f.end(), {0, 0, 0, 0xFF, 0xFF, 0xFF});
    f.insert(f.end(), {',', 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0});
    f.insert(f.end(), {2, 3, 0x4C, 0x01, 0x00, 0, ';'});  // 36 bytes: Base64 without padding
    return f;
}

struct AllocationWatch : ReadProgress {
    int imagesReady = 0;
    void imageReady() override { ++imagesReady; }
};

// Pictures of about 2 GB in files of about a hundred bytes, wrapped every way.
std::vector<std::pair<std::string, std::string>> wrappedBombs() {
    const Bytes png = pngDeclaring(26000, 26000);
    const Bytes gif = gifDeclaring(40000, 40000);
    const std::string pngSize = std::to_string(png.size());
    return {
        {"PNG in a MIME part", "Content-Transfer-Encoding: base64\n\n" + wrap(base64(png), 76)},
        {"GIF in a MIME part", "Content-Transfer-Encoding: base64\n\n" + wrap(base64(gif), 76)},
        {"PNG uuencoded", uuEncode(png, kUUAlphabet)},
        {"PNG in yEnc", "=ybegin line=128 size=" + pngSize + " name=x\r\n" + yEncode(png, 128)},
        {"PNG in yEnc announcing 4 GB", "=ybegin line=128 size=4000000000 name=x\r\n" + yEncode(png, 128)},
        {"PNG in BinHex", binHexText(binHexStream("x", uint32_t(png.size()), rleEscape(png)))},
        {"PNG unwrapped", std::string(png.begin(), png.end())},
    };
}

}  // namespace

TEST(TextDecoderBombs, DeclaredSizesTheTextCannotFillAreRefusedBeforeAllocating) {
    const auto bombs = wrappedBombs();
    EXPECT_LT(bombs[0].second.size(), 140u);
    for (const auto& [what, text] : bombs) {
        SCOPED_TRACE(what);
        MemoryInStream in = textStream(text);
        ImageDocument doc;
        AllocationWatch progress;
        EXPECT_EQ(loadDocument(builtinFormats(), in, doc, progress), msg::UnexpectedEndOfFile);
        EXPECT_EQ(progress.imagesReady, 0);
        EXPECT_FALSE(doc.image().hasPixels());
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define TABRIX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TABRIX_UNDER_ASAN 1
#endif
#endif

TEST(TextDecoderBombs, RefusedWithinASmallAddressSpace) {
#ifdef TABRIX_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's shadow memory needs far more address space than the limit";
#else
    const auto bombs = wrappedBombs();
    long pages = 0;
    {
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
    }
    ASSERT_GT(pages, 0);
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit lim{limit, limit};
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(3);
        // The limit must bite: half a picture's worth is already out of reach.
        void* volatile big = std::malloc(size_t(1) << 30);
        const bool limited = big == nullptr;
        std::free(big);
        if (!limited) _exit(2);
        for (const auto& bomb : bombs) {
            MemoryInStream in(Bytes(bomb.second.begin(), bomb.second.end()));
            ImageDocument doc;
            ReadProgress progress;
            if (loadDocument(builtinFormats(), in, doc, progress) != msg::UnexpectedEndOfFile) _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a bomb was not refused as it should be, 2: the limit did not bite";
#endif
}

// ---------------------------------------------------------------- corpus

TEST(TextDecoderCorpus, DecodesToTheOriginalBytes) {
    struct Case {
        const char* encoded;
        const char* original;
    };
    const Case cases[] = {
        {"encoded/png-base64-76.txt", "png/im-rgb8.png"},   {"encoded/png-base64-64.txt", "png/im-rgb8.png"},
        {"encoded/png-uuencode.uue", "png/im-rgb8.png"},    {"encoded/png-yenc.txt", "png/im-rgb8.png"},
        {"encoded/png-yenc-line64.txt", "png/im-rgb8.png"}, {"encoded/png-binhex.hqx", "png/im-rgb8.png"},
        {"encoded/gif-mime.eml", "gif/im-pal256.gif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        const Bytes original = readFile(kCorpus + c.original);
        ASSERT_FALSE(original.empty());
        for (uint32_t bufferSize : {7u, 0u}) {
            InFile file(kCorpus + c.encoded, bufferSize);
            auto d = findEncodedStream(file, 1000);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(drain(*d), original);
        }
    }
}

TEST(TextDecoderCorpus, ManifestRows) {
    std::ifstream manifest(kCorpus + "manifest.tsv");
    std::string line;
    std::getline(manifest, line);
    int rows = 0, refused = 0;
    while (std::getline(manifest, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) f.push_back(cell);
        if (f.size() < 13 || f[0].rfind("encoded/", 0) != 0) continue;
        SCOPED_TRACE(f[0]);
        ++rows;
        InFile file(kCorpus + f[0]);
        auto d = findEncodedStream(file, 1000);
        DetectResult r;
        const FileDetector* found = d ? detectFormat(builtinFormats(), *d, &r) : nullptr;
        if (f[12] == "unrecognised" || f[1] == "-") {
            ++refused;
            EXPECT_EQ(found, nullptr) << "recognised as " << r.formatCode.str();
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(r.formatCode.str(), f[1]);
        EXPECT_EQ(r.width, uint32_t(std::stoul(f[2])));
        EXPECT_EQ(r.height, uint32_t(std::stoul(f[3])));
    }
    EXPECT_GE(rows, 11);
    EXPECT_GE(refused, 4);
}
