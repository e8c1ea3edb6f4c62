/*
 * Decoders for uuencode, Base64, BinHex 4.0 and yEnc that read a text source and act as input
 * streams of the decoded bytes, plus a scan that finds where such data begins. DecoderBase::refill
 * asks the subclass's decodeLine for one line at a time until the requested position has been
 * decoded. Every decoded byte is appended to 64 KiB blocks, and the stream buffer is copied out of
 * those blocks. Subclasses read text only through nextByte, finishLineEnd and skipLine, and call
 * endOfData when their data stops. size() combines the bytes decoded so far with each subclass's
 * mostDecodedFrom. findEncodedStream reads lines from offset 0, matches each encoding's start
 * marker and returns a decoder positioned on the data.
 */
#include "core/textdecoders.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/checked.h"

namespace tabrix {

namespace {
// a * b + c, saturated: bounds only need to be large enough.
uint64_t saturated(uint64_t a, uint64_t b, uint64_t c = 0) { return mulAdd(a, b, c).value_or(UINT64_MAX); }
}  // namespace

static_assert(DecoderBase::kLineRoom >= 64, "a UU line decodes to up to 63 bytes at once");

// ---------------------------------------------------------------- DecoderBase

DecoderBase::DecoderBase(InStream& source, uint32_t bufferSize) : InStream(bufferSize), source_(source) {}

DecoderBase::~DecoderBase() = default;

// An EndOfFile from the source becomes the sticky sourceEnded_ flag, so later calls return false
// without touching the source again; any other error propagates. A fill that succeeds but leaves
// nothing available also returns false, without setting the flag.
bool DecoderBase::fillSource() {
    if (sourceEnded_) return false;
    try {
        source_.fill();
    } catch (INFILEERROR e) {
        if (e != INFILEERROR::EndOfFile) throw;
        sourceEnded_ = true;
        return false;
    }
    return source_.available() != 0;
}

// Takes the character that ended a line; -1 and '\n' need nothing more. After '\r' it peeks one
// byte, filling the source if needed, so a CRLF counts as one line end and the next read does not
// see an empty line.
void DecoderBase::finishLineEnd(int c) {
    if (c != '\r') return;
    if (source_.available() == 0 && !fillSource()) return;
    if (*source_.cursor() == '\n') source_.advance(1);
}

// Scans each available chunk for CR or LF; a chunk without one is consumed whole and the loop
// refills. It stops quietly at the end of the source.
void DecoderBase::skipLine() {
    for (;;) {
        if (source_.available() == 0 && !fillSource()) return;
        const uint8_t* p = source_.cursor();
        const size_t n = source_.available();
        size_t i = 0;
        while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
        if (i == n) {
            source_.advance(n);
            continue;
        }
        const int c = p[i];
        source_.advance(i + 1);
        finishLineEnd(c);
        return;
    }
}

// decoded_ is also the write position. Example: decoded_ 65530 and count 10 put 6 bytes at the end
// of block 0, then allocate block 1 for the other 4. Writes are contiguous, so a block is only
// ever needed right after the last one. Bytes are left uninitialised, and only bytes below
// decoded_ are read.
void DecoderBase::append(const uint8_t* bytes, size_t count) {
    while (count) {
        const size_t block = size_t(decoded_ / kBlockSize);
        const size_t offset = size_t(decoded_ % kBlockSize);
        if (block == blocks_.size()) blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlockSize));
        const size_t n = std::min(count, kBlockSize - offset);
        std::memcpy(blocks_[block].get() + offset, bytes, n);
        bytes += n;
        count -= n;
        decoded_ += n;
    }
}

// Once either flag is set, the bytes decoded so far are the bound. Otherwise the text left is the
// source size minus its absolute position (base plus tell), clamped at 0. Example: 100 decoded,
// 400 Base64 bytes left and no group begun give 100 + 400/4*3 + 2 = 402. The sum saturates and is
// capped to fit int64_t.
int64_t DecoderBase::decodedBound() {
    if (dataEnded_ || sourceEnded_) return int64_t(decoded_);
    const int64_t sourceSize = source_.size();
    if (sourceSize <= 0) return -1;
    const int64_t left = std::max<int64_t>(0, sourceSize - source_.base() - source_.tell());
    return int64_t(std::min<uint64_t>(saturated(1, decoded_, mostDecodedFrom(uint64_t(left))), INT64_MAX));
}

// Maps the -1 for an unknown size to 0.
int64_t DecoderBase::size() { return std::max<int64_t>(0, decodedBound()); }

// The buffer is emptied first, so a throw leaves no stale bytes. filePosition_ is the decoded
// offset the next buffer starts at; a failed seek leaves it negative.
void DecoderBase::refill() {
    cursor_ = end_ = buffer_;
    if (filePosition_ < 0) throw INFILEERROR::SeekFailed;
    const uint64_t at = uint64_t(filePosition_);
    uint8_t line[kLineRoom];
    // Lines are decoded until the byte at `at` exists; a line that yields 0 bytes is appended as
    // nothing, and the end flags stop the loop.
    while (decoded_ <= at) {
        if (dataEnded_ || sourceEnded_) throw INFILEERROR::EndOfFile;
        append(line, decodeLine(line, kLineRoom));
    }
    // Example: at 70000, decoded_ 70100 and bufferSize_ 4096 give n = 100, copied from block 1 at
    // offset 4464.
    const size_t n = size_t(std::min<uint64_t>(bufferSize_, decoded_ - at));
    uint64_t from = at;
    uint8_t* out = buffer_;
    for (size_t left = n; left;) {
        const size_t offset = size_t(from % kBlockSize);
        const size_t k = std::min(left, kBlockSize - offset);
        std::memcpy(out, blocks_[size_t(from / kBlockSize)].get() + offset, k);
        out += k;
        from += k;
        left -= k;
    }
    end_ = buffer_ + n;
    filePosition_ += int64_t(n);
}

// ---------------------------------------------------------------- UUDecoder

const CharTable& UUDecoder::standardTable() {
    // Backquote (96) maps to 64 & 63 = 0, the same as space, so either character encodes zero.
    static const CharTable table = [] {
        CharTable t;
        t.fill(kInvalid);
        for (int c = 32; c <= 96; ++c) t[size_t(c)] = uint8_t((c - 32) & 63);
        return t;
    }();
    return table;
}

// table_ is a copy, so the caller's table need not outlive the decoder.
UUDecoder::UUDecoder(InStream& source, const CharTable& table, uint32_t bufferSize)
    : DecoderBase(source, bufferSize), table_(table) {}

// A line gives up to 63 bytes from as little as its count character and line
// end, since characters stripped from its end count as zeros.
uint64_t UUDecoder::mostDecodedFrom(uint64_t textBytes) const { return saturated(textBytes / 2 + 1, 63); }

// A line holds at most 63 bytes, always within kLineRoom.
size_t UUDecoder::decodeLine(uint8_t* buffer, size_t) {
    // The first character is the line's byte count. At the end of the source this returns 0
    // without endOfData; sourceEnded_ is already set, so refill stops on its next check.
    int c = nextByte();
    if (c < 0) return 0;
    if (c == '\n' || c == '\r') {
        // An empty line is a count line whose blank was stripped: count 0.
        finishLineEnd(c);
        endOfData();
        return 0;
    }
    // A zero count (space or backquote) is the closing line before "end", and an invalid one means
    // this is not a data line; both end the data and drop the rest of the line.
    const uint8_t n = table_[size_t(c)];
    if (n == 0 || n == kInvalid) {
        endOfData();
        skipLine();
        return 0;
    }
    // Missing characters count as 0: mailers strip the trailing blanks that
    // encode it.
    uint8_t values[88] = {};
    // Four characters per three bytes, rounded up: n = 45 needs 60 characters, n = 1 needs 2.
    const size_t chars = (8 * size_t(n) + 5) / 6;
    size_t got = 0;
    bool lineDone = false;
    while (got < chars) {
        c = nextByte();
        if (c < 0 || c == '\n' || c == '\r') {
            finishLineEnd(c);
            lineDone = true;
            break;
        }
        const uint8_t v = table_[size_t(c)];
        // An invalid character stops collection; the values not read stay 0 and skipLine drops the
        // rest of the line.
        if (v == kInvalid) break;
        values[got++] = v;
    }
    // After a full line, its line end has not been read yet, so skipLine consumes it.
    if (!lineDone) skipLine();  // also drops the check character some encoders add
    size_t out = 0;
    // Each group of four six-bit values gives three bytes; the last group writes only up to n, so
    // n = 1 uses just b[0].
    for (size_t i = 0; out < n; i += 4) {
        const uint8_t b[3] = {uint8_t(values[i] << 2 | values[i + 1] >> 4),
                              uint8_t(values[i + 1] << 4 | values[i + 2] >> 2),
                              uint8_t(values[i + 2] << 6 | values[i + 3])};
        for (int k = 0; k < 3 && out < n; ++k) buffer[out++] = b[k];
    }
    return n;
}

// ---------------------------------------------------------------- Base64Decoder

const CharTable& Base64Decoder::table() {
    // This is the RFC 4648 alphabet; '=', '-' and whitespace map to kInvalid.
    static const CharTable table = [] {
        CharTable t;
        t.fill(kInvalid);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (uint8_t v = 0; v < 64; ++v) t[uint8_t(alphabet[v])] = v;
        return t;
    }();
    return table;
}

Base64Decoder::Base64Decoder(InStream& source, uint32_t bufferSize) : DecoderBase(source, bufferSize) {}

// Four characters give three bytes, counting those of a group already begun;
// a leftover two or three at the end give one or two.
uint64_t Base64Decoder::mostDecodedFrom(uint64_t textBytes) const {
    // Example: 10 text bytes with 2 characters of a group begun give (12 / 4) * 3 + 2 = 11.
    return saturated(1, textBytes, uint64_t(count_)) / 4 * 3 + 2;
}

// acc_ holds count_ * 6 bits. Two characters are 12 bits, whose top 8 form a byte (shift 4); three
// are 18 bits, giving bytes at shifts 10 and 2. The trailing bits are padding and are dropped.
void Base64Decoder::finishData(uint8_t* buffer, size_t& out) {
    if (count_ == 2) {
        buffer[out++] = uint8_t(acc_ >> 4);
    } else if (count_ == 3) {
        buffer[out++] = uint8_t(acc_ >> 10);
        buffer[out++] = uint8_t(acc_ >> 2);
    }
    acc_ = 0;
    count_ = 0;
    endOfData();
}

// RFC 2045: line breaks and characters outside the alphabet are ignored, so a
// group of four may span lines, and "=" means the data is complete.
size_t Base64Decoder::decodeLine(uint8_t* buffer, size_t room) {
    const CharTable& t = table();
    size_t out = 0;
    for (;;) {
        // An unwrapped block is one endless line: hand it out in pieces.
        if (room - out < 3) return out;
        const int c = nextByte();
        if (c < 0) {
            finishData(buffer, out);
            return out;
        }
        // Resetting the dash count lets the next line's first characters be checked for a "--"
        // boundary.
        if (c == '\n' || c == '\r') {
            finishLineEnd(c);
            leadingDashes_ = 0;
            return out;
        }
        if (c == '=') {
            finishData(buffer, out);
            return out;
        }
        // Only '-' at the very start of a line counts. A single leading dash followed by other
        // text is skipped, and the text after it is decoded as usual.
        if (c == '-' && leadingDashes_ >= 0) {
            // A MIME boundary line ends the part; the alphabet has no '-'.
            if (++leadingDashes_ == 2) {
                finishData(buffer, out);
                return out;
            }
            continue;
        }
        // Setting this before the validity check means a leading space or other invalid character
        // also stops boundary detection for the rest of the line.
        leadingDashes_ = -1;
        const uint8_t v = t[size_t(c)];
        if (v == kInvalid) continue;
        // Six bits per character; after four characters the 24 bits become three bytes, high byte
        // first.
        acc_ = acc_ << 6 | v;
        if (++count_ == 4) {
            buffer[out++] = uint8_t(acc_ >> 16);
            buffer[out++] = uint8_t(acc_ >> 8);
            buffer[out++] = uint8_t(acc_);
            acc_ = 0;
            count_ = 0;
        }
    }
}

// ---------------------------------------------------------------- BinHexDecoder

namespace {

// Built like the Base64 table, from the BinHex alphabet.
const CharTable& binHexTable() {
    static const CharTable table = [] {
        CharTable t;
        t.fill(kInvalid);
        const char* alphabet = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
        for (uint8_t v = 0; v < 64; ++v) t[uint8_t(alphabet[v])] = v;
        return t;
    }();
    return table;
}

// Header fields are big-endian.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

// Until readHeader accepts a header the data length is 0, so nothing decodes.
BinHexDecoder::BinHexDecoder(InStream& source, uint32_t bufferSize) : DecoderBase(source, bufferSize) {}

// Each data bit enters at the bottom, and the polynomial is applied when a set top bit is shifted
// out. The two zero bytes push the last data bits through, so the result can be compared directly
// with the CRC stored in the text.
uint16_t BinHexDecoder::crc16(const uint8_t* bytes, size_t count) {
    uint16_t crc = 0;
    auto feed = [&crc](uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool top = crc & 0x8000;
            crc = uint16_t(crc << 1 | ((byte >> bit) & 1));
            if (top) crc ^= 0x1021;
        }
    };
    for (size_t i = 0; i < count; ++i) feed(bytes[i]);
    feed(0);
    feed(0);
    return crc;
}

// The length byte is expanded first because it sets how many name bytes follow. Example: n = 8
// gives rest = 29, the data length at offset 20, the resource length at 24 and the CRC at 28. The
// CRC covers every byte before it, the length byte included. Header expansion ignores line breaks,
// and the bit and run state left over carries into the data fork.
bool BinHexDecoder::readHeader() {
    for (;;) {
        const int c = nextByte();
        if (c < 0) return false;
        if (c == ':') break;
    }
    // length byte, name, version, type, creator, flags, two fork lengths, CRC
    uint8_t header[1 + 255 + 11 + 8 + 2];
    if (expand(header, 1, false) != 1) return false;
    const size_t n = header[0];
    const size_t rest = n + 11 + 8 + 2;
    if (expand(header + 1, rest, false) != rest) return false;
    const size_t crcAt = 1 + n + 11 + 8;
    const uint16_t stored = uint16_t(header[crcAt] << 8 | header[crcAt + 1]);
    if (crc16(header, crcAt) != stored) return false;
    fileName_.assign(reinterpret_cast<const char*>(header + 1), n);
    dataLength_ = be32(header + 1 + n + 11);
    resourceLength_ = be32(header + 1 + n + 15);
    dataLeft_ = dataLength_;
    return true;
}

// Work is taken in this order: pending run bytes first, then whole bytes already in bits_, and
// only then new characters. 0x90 marks a run: 0x90 00 is a literal 0x90, and 0x90 k repeats the
// last byte k - 1 more times. So 41 90 04 yields four 0x41 bytes.
size_t BinHexDecoder::expand(uint8_t* out, size_t want, bool oneLine) {
    const CharTable& t = binHexTable();
    size_t n = 0;
    while (n < want) {
        if (pendingRun_) {
            const size_t k = std::min<size_t>(pendingRun_, want - n);
            std::memset(out + n, last_, k);
            n += k;
            pendingRun_ -= uint32_t(k);
            continue;
        }
        // bits_ keeps only its low 24 bits; bitCount_ stays below 14, since 6 bits are added only
        // while fewer than 8 are held.
        if (bitCount_ >= 8) {
            bitCount_ -= 8;
            const uint8_t raw = uint8_t(bits_ >> bitCount_);
            if (afterMarker_) {
                afterMarker_ = false;
                if (raw == 0) {
                    out[n++] = 0x90;
                    last_ = 0x90;
                } else {
                    // The count includes the byte already sent; a count of 1
                    // thus adds nothing and just closes the run.
                    pendingRun_ = raw - 1u;
                }
            } else if (raw == 0x90) {
                afterMarker_ = true;
            } else {
                out[n++] = raw;
                last_ = raw;
            }
            continue;
        }
        if (textEnded_) break;
        const int c = nextByte();
        // A ':' closes BinHex text, as does the end of the source. The loop continues so that held
        // bits and runs drain before the break above.
        if (c < 0 || c == ':') {
            textEnded_ = true;
            continue;
        }
        // For the header, line breaks are ignored; for data, each line end returns, so decodeLine
        // yields one line per call.
        if (c == '\n' || c == '\r') {
            if (oneLine) {
                finishLineEnd(c);
                break;
            }
            continue;
        }
        // Spaces and control characters are skipped without affecting the bit stream.
        if (c <= ' ') continue;
        const uint8_t v = t[size_t(c)];
        if (v == kInvalid) {
            // Anything outside the alphabet means the text was damaged:
            // stop rather than shift every later byte.
            textEnded_ = true;
            continue;
        }
        bits_ = (bits_ << 6 | v) & 0xFFFFFF;
        bitCount_ += 6;
    }
    return n;
}

// Four characters give three coded bytes, and a coded byte gives at most 254
// (a run count); the bits and the run held back add theirs.
uint64_t BinHexDecoder::mostDecodedFrom(uint64_t textBytes) const {
    // Example: 100 text bytes with 12 bits held give 75 + 2 + 1 = 78 coded bytes, times 254, plus
    // any run still pending.
    const uint64_t coded = textBytes / 4 * 3 + 2 + uint64_t(bitCount_ / 8);
    return saturated(coded, 254, pendingRun_);
}

// With an unknown bound, the header's data length is used as is. Before a header is read,
// dataLength_ is 0, so the size is 0.
int64_t BinHexDecoder::size() {
    const int64_t bound = decodedBound();
    return bound < 0 ? int64_t(dataLength_) : std::min<int64_t>(dataLength_, bound);
}

size_t BinHexDecoder::decodeLine(uint8_t* buffer, size_t room) {
    // Capping at dataLeft_ keeps decoding from running into the resource fork; the bytes after the
    // data fork are never decoded.
    const size_t want = std::min<size_t>(room, dataLeft_);
    const size_t n = expand(buffer, want, true);
    dataLeft_ -= uint32_t(n);
    // A short result alone is not an end, because a line end also stops expand early. The data
    // ends only when the fork is complete, or when the text has ended with nothing held back. With
    // no header, dataLeft_ is 0 and the data ends at once.
    if (dataLeft_ == 0 || (n < want && textEnded_ && pendingRun_ == 0 && bitCount_ < 8)) endOfData();
    return n;
}

// ---------------------------------------------------------------- YDecoder

YDecoder::YDecoder(InStream& source, int64_t size, uint32_t bufferSize)
    : DecoderBase(source, bufferSize), size_(size), left_(size) {
    // A zero or negative size gives an empty stream.
    if (left_ <= 0) endOfData();
}

// Every decoded byte takes at least one character.
uint64_t YDecoder::mostDecodedFrom(uint64_t textBytes) const { return textBytes; }

// Falls back to the announced size when the source size is unknown.
int64_t YDecoder::size() {
    const int64_t bound = decodedBound();
    return bound < 0 ? size_ : std::min(size_, bound);
}

// midLine_ records that the previous call stopped inside a line (room full or the size reached),
// so atStart is true only at a real line start, where "=y" lines are recognised.
size_t YDecoder::decodeLine(uint8_t* buffer, size_t room) {
    bool atStart = !midLine_;
    midLine_ = true;
    size_t out = 0;
    while (out < room) {
        int c = nextByte();
        if (c < 0 || c == '\n' || c == '\r') {
            finishLineEnd(c);
            midLine_ = false;
            return out;
        }
        // An escaped byte is the next character minus 64, then minus 42 like any other: "=j" (106)
        // decodes to 0, and a plain '*' (42) also gives 0.
        if (c == '=') {
            c = nextByte();
            if (c < 0 || c == '\n' || c == '\r') {
                finishLineEnd(c);
                midLine_ = false;
                return out;
            }
            if (atStart && c == 'y') {
                // "=ypart" and "=yend" lines are not data (an encoder never
                // escapes 'y'); "=yend" closes a body shorter than announced.
                char word[3] = {};
                size_t k = 0;
                for (;;) {
                    const int d = nextByte();
                    if (d < 0 || d == '\n' || d == '\r') {
                        finishLineEnd(d);
                        break;
                    }
                    if (k < 3) word[k++] = char(d);
                }
                if (k == 3 && std::memcmp(word, "end", 3) == 0) endOfData();
                midLine_ = false;
                return out;
            }
            c -= 64;
        }
        atStart = false;
        buffer[out++] = uint8_t(c - 42);
        // left_ counts down the announced size; at 0 the data ends mid-line, and the rest of the
        // text is left unread.
        if (--left_ == 0) {
            endOfData();
            return out;
        }
    }
    return out;
}

// ---------------------------------------------------------------- findEncodedStream

namespace {

// kMaxLine is how much of a line is kept, kBareBase64Lines is how many equal lines count as bare
// Base64, and kMimeTries is how many lines after a Base64 header are examined.
constexpr size_t kMaxLine = 80;
constexpr uint32_t kBareBase64Lines = 20;
constexpr int kMimeTries = 10;

struct Line {
    char text[kMaxLine];
    size_t length = 0;
    bool truncated = false;  // longer than kMaxLine; the rest was skipped
    // Stream positions of the line's first byte and of the byte after its line end, used to seek
    // back.
    int64_t start = 0, end = 0;
    std::string_view view() const { return {text, length}; }
};

class LineReader {
public:
    explicit LineReader(InStream& s) : s_(s) {}

    // Returns false only when no byte is left at the start; a last line without a line end is
    // still returned. Bytes beyond kMaxLine are consumed but dropped, setting truncated, and CRLF
    // is consumed as one line end.
    bool read(Line& line) {
        line.start = s_.tell();
        line.length = 0;
        line.truncated = false;
        if (!fill()) return false;
        for (;;) {
            if (!fill()) break;
            const uint8_t* p = s_.cursor();
            const size_t n = s_.available();
            size_t i = 0;
            while (i < n && p[i] != '\n' && p[i] != '\r') ++i;
            // Once the text is full, keep is 0 for every later chunk of the same line.
            const size_t keep = std::min(i, kMaxLine - line.length);
            std::memcpy(line.text + line.length, p, keep);
            line.length += keep;
            if (keep < i) line.truncated = true;
            if (i == n) {
                s_.advance(n);
                continue;
            }
            const uint8_t c = p[i];
            s_.advance(i + 1);
            if (c == '\r' && fill() && *s_.cursor() == '\n') s_.advance(1);
            break;
        }
        line.end = s_.tell();
        return true;
    }

private:
    // Same as DecoderBase::fillSource, without a sticky end flag.
    bool fill() {
        if (s_.available()) return true;
        try {
            s_.fill();
        } catch (INFILEERROR e) {
            if (e != INFILEERROR::EndOfFile) throw;
            return false;
        }
        return s_.available() != 0;
    }

    InStream& s_;
};

// Only ASCII letters are folded.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool containsNoCase(std::string_view text, std::string_view word) {
    for (size_t i = 0; i + word.size() <= text.size(); ++i)
        if (startsWithNoCase(text.substr(i), word)) return true;
    return false;
}

// Counts only leading alphabet characters, so a '=' or space ends the run.
size_t base64Run(std::string_view text) {
    const CharTable& t = Base64Decoder::table();
    size_t n = 0;
    while (n < text.size() && t[uint8_t(text[n])] != kInvalid) ++n;
    return n;
}

// The decimal number after "size=", saturated; -1 when there is none.
int64_t yencSize(std::string_view text) {
    // Takes the first "size=" anywhere in the line, in any case: "=ybegin line=128 size=5000
    // name=x" gives 5000. If the first "size=" has no digit after it, the result is -1 without a
    // further search. Below kMax, v * 10 + 9 cannot overflow, and from kMax on the value
    // saturates.
    for (size_t i = 0; i + 5 <= text.size(); ++i) {
        if (!startsWithNoCase(text.substr(i), "size=")) continue;
        size_t at = i + 5;
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return -1;
        int64_t v = 0;
        constexpr int64_t kMax = INT64_MAX / 10 - 9;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) v = v < kMax ? v * 10 + (text[at] - '0') : INT64_MAX;
        return v;
    }
    return -1;
}

// A "table" or "charmap" section lists the 64 characters of a custom UU
// alphabet in value order, over the lines that follow (the old BSD layout is
// two lines of 32). Lines count as table lines while they bring only new
// characters, so ordinary text after the word "table" ends the section.
class TableSection {
public:
    // A new section drops the characters gathered by the last one.
    void start() {
        open_ = true;
        chars_.clear();
    }
    // Ends the section; only a complete table survives it.
    void close() {
        open_ = false;
        if (chars_.size() != 64) chars_.clear();
    }
    // A line is taken only while the section is open, nonempty, fits in 64 with the earlier ones
    // and repeats no character; otherwise the section closes and a partial table is dropped.
    // Returning false lets the caller examine that line as ordinary text.
    bool take(std::string_view line) {
        if (!open_) return false;
        if (line.empty() || chars_.size() + line.size() > 64 || !allNew(line)) {
            close();
            return false;
        }
        chars_.append(line);
        if (chars_.size() == 64) open_ = false;
        return true;
    }
    // The custom table when a complete one was given, the standard otherwise.
    CharTable table() const {
        // The character at position v decodes to v.
        if (chars_.size() != 64) return UUDecoder::standardTable();
        CharTable t;
        t.fill(kInvalid);
        for (size_t v = 0; v < 64; ++v) t[uint8_t(chars_[v])] = uint8_t(v);
        return t;
    }

private:
    // Checks the line against the earlier characters and against itself.
    bool allNew(std::string_view line) const {
        bool seen[256] = {};
        for (char c : chars_) seen[uint8_t(c)] = true;
        for (char c : line) {
            if (seen[uint8_t(c)]) return false;
            seen[uint8_t(c)] = true;
        }
        return true;
    }

    bool open_ = false;
    std::string chars_;
};

}  // namespace

// Each check below resets equalLines unless the line extends a run, so bare Base64 needs
// uninterrupted equal lines. The matches are checked in this order: a table section start, "begin"
// (any case), the BinHex banner, "=ybegin", a MIME Base64 header, table lines, and bare Base64.
std::unique_ptr<DecoderBase> findEncodedStream(InStream& source, uint32_t maxLines) {
    source.seek(0);
    LineReader reader(source);
    Line line;
    uint32_t linesRead = 0;
    auto nextLine = [&] {
        if (linesRead >= maxLines) return false;
        ++linesRead;
        return reader.read(line);
    };

    TableSection table;
    uint32_t equalLines = 0;
    size_t equalLength = 0;
    int64_t firstEqual = 0;

    while (nextLine()) {
        const std::string_view text = line.view();
        if (startsWithNoCase(text, "charmap") || startsWithNoCase(text, "table")) {
            table.start();
            equalLines = 0;
            continue;
        }
        // Reading the "begin" line has left the source at the next line, where the decoder starts;
        // the last complete table section is used, else the standard table.
        if (startsWithNoCase(text, "begin")) return std::make_unique<UUDecoder>(source, table.table());

        if (text.starts_with("(This file must be converted with BinHex 4.0)")) {
            auto binhex = std::make_unique<BinHexDecoder>(source);
            // The failed header read consumed text, so the scan seeks back to just after the
            // banner line.
            if (binhex->readHeader()) return binhex;
            source.seek(line.end);
            equalLines = 0;
            continue;
        }

        if (text.starts_with("=ybegin")) {
            const int64_t size = yencSize(text);
            // A "=ybegin" line without a size is not taken as yEnc.
            if (size >= 0) return std::make_unique<YDecoder>(source, size);
            equalLines = 0;
            continue;
        }

        // The text after the header name must contain "base64". Further "Content" lines are
        // skipped, then up to kMimeTries lines are tried; a blank line counts as a try. A hit
        // seeks back to its start, so the decoder sees the whole line.
        if (startsWithNoCase(text, "Content-Transfer-Encoding") &&
            containsNoCase(text.substr(sizeof "Content-Transfer-Encoding" - 1), "base64")) {
            equalLines = 0;
            bool have = nextLine();
            while (have && startsWithNoCase(line.view(), "Content")) have = nextLine();
            for (int tries = 0; have && tries < kMimeTries; ++tries) {
                if (tries > 0 && !(have = nextLine())) break;
                // A line cut at kMaxLine is an unwrapped block: its run is
                // longer still.
                const size_t run = base64Run(line.view());
                if (run >= 20 && run % 4 == 0) {
                    source.seek(line.start);
                    return std::make_unique<Base64Decoder>(source);
                }
            }
            // When lines run out or the limit is reached, the scan stops; otherwise it resumes
            // after the last line tried, which gets no other check.
            if (!have) break;
            continue;
        }

        if (table.take(text)) {
            equalLines = 0;
            continue;
        }

        // Bare Base64: a block of equal lines. A line cut at kMaxLine is
        // longer than any that counts.
        const size_t run = base64Run(text);
        // Only an uncut line whose leading run is a multiple of 4, from 20 up, can join a block.
        if (line.truncated || run < 20 || run > kMaxLine || run % 4 != 0) {
            equalLines = 0;
            continue;
        }
        // A qualifying line of a different length starts a new block at this line. Twenty equal
        // lines in a row seek back to the first of them.
        if (equalLines > 0 && run == equalLength) {
            ++equalLines;
        } else {
            equalLines = 1;
            equalLength = run;
            firstEqual = line.start;
        }
        if (equalLines == kBareBase64Lines) {
            source.seek(firstEqual);
            return std::make_unique<Base64Decoder>(source);
        }
    }
    // Reached when maxLines lines were read or the source ended.
    return nullptr;
}

}  // namespace tabrix
