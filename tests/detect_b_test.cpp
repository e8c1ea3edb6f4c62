// Content detection for the formats from SGI to Bio-Rad PIC: minimal headers
// built in memory, each with the near misses that a detector must refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/registry.h"
#include "core/endian.h"
#include "core/registry.h"
#include "core/streams.h"
#include "formats/fits/fits.h"
#include "formats/fits/fits_header.h"
#include "formats/img/img.h"
#include "formats/lgo/lgo.h"
#include "formats/msp/msp.h"
#include "formats/pic/pic.h"
#include "formats/picb/picb.h"
#include "formats/pics/pics.h"
#include "formats/pnm/pnm.h"
#include "formats/pnm/pnm_header.h"
#include "formats/ras/ras.h"
#include "formats/rlec/rlec.h"
#include "formats/rleu/rleu.h"
#include "formats/sgi/sgi.h"
#include "formats/tga/tga.h"
#include "formats/wbmp/wbmp.h"
#include "formats/wpg/wpg.h"
#include "formats/xbm/xbm.h"
#include "formats/xpm/xpm.h"
#include "formats/xpm/xpm_header.h"
#include "formats/xwd/xwd.h"

using namespace tabrix;

namespace {

using Bytes = std::vector<uint8_t>;

// A block of zeros with fields written at their offsets; grows as needed.
class Fields {
public:
    // Starts as `size` zero bytes. Writes past the end grow the buffer, so `size` is a floor and
    // not a cap. For example, pics starts with Fields(104) and then appends packets past it.
    explicit Fields(size_t size = 0) : b_(size, 0) {}
    // Wraps a finished buffer so one field can be patched afterwards. The near-miss cases use
    // this, as in Fields(sgi(64, 64, 3)).be16(0, 475).
    explicit Fields(Bytes b) : b_(std::move(b)) {}
    Fields& u8(size_t at, uint8_t v) { return put(at, &v, 1); }
    // Every setter returns *this so writes can chain. The store helpers fix the byte order on any
    // host, so le16(0, 0xCC52) gives the bytes 52 CC.
    Fields& le16(size_t at, uint16_t v) { uint8_t p[2]; store16LE(p, v); return put(at, p, 2); }
    Fields& be16(size_t at, uint16_t v) { uint8_t p[2]; store16BE(p, v); return put(at, p, 2); }
    Fields& le32(size_t at, uint32_t v) { uint8_t p[4]; store32LE(p, v); return put(at, p, 4); }
    Fields& be32(size_t at, uint32_t v) { uint8_t p[4]; store32BE(p, v); return put(at, p, 4); }
    // Copies the characters only, with no terminator. For example, text(88, "PICT") fills offsets
    // 88..91 and leaves 92 free for the width.
    Fields& text(size_t at, std::string_view s) { return put(at, s.data(), s.size()); }
    // Appends after the current end, which includes any bytes already written by offset. This is
    // how packets and records follow a fixed-size header.
    Fields& append(const Bytes& more) { b_.insert(b_.end(), more.begin(), more.end()); return *this; }
    size_t size() const { return b_.size(); }
    // The implicit conversion lets a setter chain be returned, or passed where Bytes is expected,
    // without a named variable. It returns a copy of the buffer.
    operator Bytes() const { return b_; }

private:
    // Zero-fills any gap between the old end and `at`. Writing 4 bytes at 20 into an empty Fields
    // gives 24 bytes, with 0..19 zero.
    Fields& put(size_t at, const void* p, size_t n) {
        if (b_.size() < at + n) b_.resize(at + n, 0);
        std::memcpy(b_.data() + at, p, n);
        return *this;
    }
    Bytes b_;
};

// Turns a string into its bytes with no terminator, so text("\x1bGM") is exactly 3 bytes.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Drops the last n bytes; n must not exceed the size. cut(gem(8, 1, 1, 1), 1) turns 18 bytes into
// 17, removing the byte at offset 17.
Bytes cut(Bytes b, size_t n) { b.erase(b.end() - std::ptrdiff_t(n), b.end()); return b; }

// One const instance per detector at namespace scope. The table holds pointers to these, so they
// outlive every case built from cases().
const DetectSGI kSGI{};
const DetectRLEC kRLEC{};
const DetectRLEU kRLEU{};
const DetectRAS kRAS{};
const DetectPNM kPNM{};
const DetectPIC kPIC{};
const DetectPICS kPICS{};
const DetectMSP kMSP{};
const DetectIMG kIMG{};
const DetectWPG kWPG{};
const DetectXWD kXWD{};
const DetectTGA kTGA{};
const DetectFITS kFITS{};
const DetectXPM kXPM{};
const DetectXBM kXBM{};
const DetectWBMP kWBMP{};
const DetectLGO kLGO{};
const DetectPICB kPICB{};

// --- header builders -------------------------------------------------------

Bytes sgi(uint16_t w, uint16_t h, uint16_t channels, size_t size = 512) {
    // Fields are big-endian: width at 6, height at 8, channels at 10. The default size of 512
    // gives a complete header. Passing 511 yields a file one byte short, which sgi_header_short
    // expects to be refused.
    return Fields(size).be16(0, 474).u8(2, 1).u8(3, 1).be16(4, 3).be16(6, w).be16(8, h).be16(10, channels);
}

Bytes rleu(uint16_t w, uint16_t h, uint8_t colours, uint8_t bitsPerChannel) {
    // A 15-byte header with little-endian width at 6 and height at 8, colours at byte 11 and bits
    // per channel at byte 12. The cases expect colours × bits, so 3 × 8 gives 24. A colour count
    // of 0 still yields 8.
    return Fields(15).le16(0, 0xCC52).le16(6, w).le16(8, h).u8(11, colours).u8(12, bitsPerChannel);
}

Bytes ras(uint32_t w, uint32_t h, uint32_t depth) {
    // Eight big-endian 32-bit words: width at 4, height at 8, depth at 12, and 1 at 20. A width of
    // 0x80000000 is refused as negative, so the detector treats these fields as signed.
    return Fields(32).be32(0, 0x59A66A95).be32(4, w).be32(8, h).be32(12, depth).be32(20, 1);
}

Bytes pic(uint16_t w, uint16_t h, uint8_t planesAndBits) {
    // Width and height are little-endian at 2 and 4. Byte 10 packs planes and bits. Per the cases,
    // 0x31 yields 4 bits and 0x08 yields 8, while 0x30, whose low nibble is zero, is refused.
    return Fields(17).le16(0, 0x1234).le16(2, w).le16(4, h).u8(10, planesAndBits);
}

// Four bytes appended verbatim after the 104-byte header. A nonzero `chained` means another packet
// follows; pics_chain_cut_off ends on a chained packet and expects a refusal.
struct Packet {
    uint8_t chained, size, type, channels;
};
// The id sits at 88..91, just before the big-endian width at 92 and height at 94. The cases count
// set bits in `channels` times `size`: 0xE0 at size 8 gives 3 × 8 = 24, and an extra 0x10 packet
// adds 8 for 32.
Bytes pics(uint16_t w, uint16_t h, const std::vector<Packet>& packets, const char* id = "PICT") {
    Fields f(104);
    f.be32(0, 0x5380F634).text(88, id).be16(92, w).be16(94, h);
    for (const Packet& p : packets) f.append({p.chained, p.size, p.type, p.channels});
    return f;
}

// The four-character key goes at 0..3, followed by little-endian width at 4 and height at 6, in a
// 32-byte block.
Bytes msp(const char* key, uint16_t w, uint16_t h) { return Fields(32).text(0, key).le16(4, w).le16(6, h); }

// Big-endian words hold 1 at 0, the header length in words at 2, planes at 4, 1 at 6, width at 12
// and height at 14. `byte17` is the low byte of word 8. That byte lies inside the header only when
// headerWords is 9 (18 bytes); with 8 words it is the first data byte.
Bytes gem(uint16_t headerWords, uint16_t planes, uint16_t w, uint16_t h, uint8_t byte17 = 0) {
    return Fields(18).be16(0, 1).be16(2, headerWords).be16(4, planes).be16(6, 1).be16(12, w).be16(14, h).u8(17, byte17);
}

// WPG records: a type byte, then a one-byte length, or 0xFF and a 16-bit one,
// whose top bit announces 16 more bits.
Bytes record(uint8_t type, const Bytes& body) {
    // Short bodies take one length byte. Longer ones take 0xFF and a little-endian 16-bit length;
    // the longest take 0xFF, a high half with 0x8000 set, and a low half. For example, 300 gives
    // FF 2C 01, and 0x9000 gives FF 00 80 00 90.
    Bytes r{type};
    // A body of exactly 255 bytes must take the long form, because 0xFF in the length position is
    // the escape byte.
    if (body.size() < 0xFF) {
        r.push_back(uint8_t(body.size()));
    } else if (body.size() < 0x8000) {
        r.insert(r.end(), {0xFF, uint8_t(body.size()), uint8_t(body.size() >> 8)});
    } else {
        const uint32_t n = uint32_t(body.size());
        const uint16_t hi = uint16_t(0x8000 | (n >> 16)), lo = uint16_t(n);
        r.insert(r.end(), {0xFF, uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)});
    }
    r.insert(r.end(), body.begin(), body.end());
    return r;
}
Bytes wpgBitmap1(uint16_t w, uint16_t h, uint16_t depth) {
    // Type 11 body of 10 bytes: little-endian width, height and depth, then 75 twice.
    return record(11, Fields(10).le16(0, w).le16(2, h).le16(4, depth).le16(6, 75).le16(8, 75));
}
Bytes wpgBitmap2(uint16_t w, uint16_t h, uint16_t depth) {
    // Type 20 body of 20 bytes with width, height and depth at 10, 12 and 14. The first ten bytes
    // stay zero.
    return record(20, Fields(20).le16(10, w).le16(12, h).le16(14, depth));
}
// An end record is the two bytes 10 00 (type 16, length 0).
Bytes wpgEnd() { return record(16, {}); }
Bytes wpg(const std::vector<Bytes>& records, uint8_t product = 1, uint8_t fileType = 22) {
    Fields f(16);
    // The 16-byte prefix is FF, "WPC", the 32-bit value 16 (equal to the prefix length), product
    // at 8, file type at 9 and 1 at 10. The cases refuse product 2, file type 23, and a nonzero
    // byte at 12.
    f.u8(0, 0xFF).text(1, "WPC").le32(4, 16).u8(8, product).u8(9, fileType).u8(10, 1);
    for (const Bytes& r : records) f.append(r);
    return f;
}

// An X11 (version 7, 25 fields of 32 bits) or X10 (version 6) window dump header.
Bytes xwd(bool bigEndian, uint32_t version, uint32_t headerSize, uint32_t w, uint32_t h, uint32_t depth) {
    // The header size is the buffer length and also field 0. The too-short and too-long cases
    // therefore change both, while fields not written stay zero.
    Fields f(headerSize);
    // Every field goes through this one lambda, so the whole header has a single byte order.
    // xwd_mixed_byte_order then overwrites field 0 in the other order.
    auto put = [&](size_t at, uint32_t v) { bigEndian ? f.be32(at, v) : f.le32(at, v); };
    put(0, headerSize);
    put(4, version);
    // Version 7 puts 2 at 8, then depth, width and height at 12, 16 and 20. The other branch puts
    // depth at 12, 2 at 16, and width and height at 20 and 24.
    if (version == 7) {
        put(8, 2), put(12, depth), put(16, w), put(20, h);
    } else {
        put(12, depth), put(16, 2), put(20, w), put(24, h);
    }
    return f;
}

// The defaults describe a 101 × 67 picture of image type 2 and depth 24, with no map. Designated
// initialisers change single fields. Positional ones fill mapType through depth in declaration
// order, as in Tga{1, 9, 255, 256, 24, 37, 23, 8}.
struct Tga {
    uint8_t mapType = 0, imageType = 2;
    uint16_t firstIndex = 0, mapLength = 0;
    uint8_t entrySize = 0;
    uint16_t w = 101, h = 67;
    uint8_t depth = 24;
    operator Bytes() const {
        // An 18-byte little-endian header. Bytes 0 and 8..11 stay zero, with first index at 3, map
        // length at 5, entry size at 7, width at 12, height at 14 and depth at 16.
        return Fields(18).u8(1, mapType).u8(2, imageType).le16(3, firstIndex).le16(5, mapLength)
            .u8(7, entrySize).le16(12, w).le16(14, h).u8(16, depth);
    }
};

// Cards padded to 80 columns, END added, the header padded to whole blocks.
Bytes fits(const std::vector<std::string>& cards, bool withEnd = true) {
    std::string s;
    // Each card is taken by value, so resizing it leaves the caller's vector untouched. Longer
    // cards are truncated to 80 columns and shorter ones padded with spaces.
    for (std::string card : cards) {
        card.resize(80, ' ');
        s += card;
    }
    if (withEnd) s += std::string("END").append(77, ' ');
    // Rounds up to whole 2880-byte blocks of 36 cards. Five cards plus END make 480 characters and
    // give 2880 bytes. 36 cards plus END make 2960 and give 5760.
    s.resize((s.size() + 2879) / 2880 * 2880, ' ');
    return text(s);
}
// The keyword is padded to 8 columns and followed by "= ". The value is right-aligned so it ends
// at column 30. A value of 20 or more characters gets no padding and runs on.
std::string card(const char* keyword, const std::string& value) {
    std::string c(keyword);
    c.resize(8, ' ');
    c += "= ";
    c += std::string(20 - std::min<size_t>(20, value.size()), ' ') + value;
    return c;
}
// Builds SIMPLE, BITPIX, then NAXIS with the axis count, then NAXIS1..NAXISn in order. Axes are
// written as decimal text, so -4 appears as "-4".
std::vector<std::string> fitsCards(const std::string& bitpix, std::vector<int> axes) {
    std::vector<std::string> cards{card("SIMPLE", "T"), card("BITPIX", bitpix),
                                   card("NAXIS", std::to_string(axes.size()))};
    for (size_t i = 0; i < axes.size(); ++i)
        cards.push_back(card(("NAXIS" + std::to_string(i + 1)).c_str(), std::to_string(axes[i])));
    return cards;
}

// `values` becomes the first array string, followed by one colour line. The array is left open
// because the detectors only read the header.
std::string xpm3(const std::string& values) {
    return "/* XPM */\nstatic char *x[] = {\n/* columns rows colors chars-per-pixel */\n\"" + values +
           "\",\n\"a c #000000\",\n";
}

// Emits 7-bit groups, most significant first, with 0x80 set on all but the last. For example, 200
// = 1 × 128 + 72 gives 81 48. The do-while makes 0 encode as the single byte 00.
Bytes mbi(uint32_t v) {  // WBMP multi-byte integer
    Bytes groups;
    do {
        groups.insert(groups.begin(), uint8_t(v & 0x7F));
        v >>= 7;
    } while (v);
    for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
    return groups;
}
// Type 0, the fixed header field, width, height and (width + 7) / 8 * height
// bytes of rows, give or take `extra`.
Bytes wbmp(uint32_t w, uint32_t h, int extra = 0, Bytes fixedHeader = {0x00}, uint8_t type = 0) {
    // The type byte comes first, then the fixed-header bytes verbatim, then width and height in
    // multi-byte form.
    Bytes b{type};
    // push_back rather than insert: GCC 12 misreports bounds on the insert.
    for (uint8_t x : fixedHeader) b.push_back(x);
    for (uint32_t v : {w, h})
        for (uint8_t x : mbi(v)) b.push_back(x);
    // Pixel bytes are filled with 0x55. A 35 × 21 image needs 5 × 21 = 105 bytes; extra -1 gives
    // 104. The row size is widened to int64 first, so a negative `extra` subtracts instead of
    // wrapping.
    b.resize(b.size() + size_t(int64_t((w + 7) / 8) * h + extra), 0x55);
    return b;
}

struct Plane {
    uint32_t length, offset;
};
// Each plane writes a little-endian length and offset pair at 8·i and 8·i+4 inside a 32-byte
// header. In the accepted four-plane case the offsets run contiguously from 32: each is the
// previous offset plus its length.
Bytes lgo(const std::vector<Plane>& planes) {
    Fields f(32);
    for (size_t i = 0; i < planes.size(); ++i) f.le32(8 * i, planes[i].length).le32(8 * i + 4, planes[i].offset);
    return f;
}

Bytes picb(uint16_t w, uint16_t h, uint16_t byteFormat, uint16_t magic = 12345) {
    // A 76-byte little-endian header: width at 0, height at 2, 1 at 4, byte format at 14 and the
    // id at 54. The cases accept byte format 1 as 8 bits and 0 as 16, and refuse 2 or an id of
    // 12346.
    return Fields(76).le16(0, w).le16(2, h).le16(4, 1).le16(14, byteFormat).le16(54, magic);
}

// --- the table ---------------------------------------------------------------

struct Expect {
    // Expected size, bits per pixel and four-character format code for an accepted file.
    uint32_t width, height, bits;
    FormatCode code;
};

// One row of the table. The detector pointer refers to one of the namespace-scope instances above.
struct Case {
    std::string name;
    const FileDetector* detector;
    Bytes file;
    std::optional<Expect> expect;  // nothing: the detector must refuse
};

// Lets gtest print a failing parameter by its name instead of dumping the whole byte vector.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

std::vector<Case> cases() {
    // An empty optional, used to mark the rows the detector must refuse.
    const std::optional<Expect> no;
    std::vector<Case> v = {
        {"sgi_rgb", &kSGI, sgi(101, 67, 3), Expect{101, 67, 24, "SGI "}},
        {"sgi_grey", &kSGI, sgi(33, 1, 1), Expect{33, 1, 8, "SGI "}},
        {"sgi_rgba", &kSGI, sgi(64, 64, 4), Expect{64, 64, 32, "SGI "}},
        {"sgi_no_channels", &kSGI, sgi(64, 64, 0), no},
        {"sgi_header_short", &kSGI, sgi(64, 64, 3, 511), no},
        {"sgi_wrong_magic", &kSGI, Fields(sgi(64, 64, 3)).be16(0, 475), no},

        {"rlec_medium", &kRLEC, text("\x1bGM"), Expect{128, 96, 1, "RLEC"}},
        {"rlec_high", &kRLEC, text("\x1bGH"), Expect{256, 192, 1, "RLEC"}},
        {"rlec_other_mode", &kRLEC, text("\x1bGL"), no},

        {"rleu_rgb", &kRLEU, rleu(101, 67, 3, 8), Expect{101, 67, 24, "RLEU"}},
        {"rleu_no_channel_count", &kRLEU, rleu(10, 5, 0, 8), Expect{10, 5, 8, "RLEU"}},
        {"rleu_zero_width", &kRLEU, rleu(0, 5, 3, 8), no},
        {"rleu_zero_bits", &kRLEU, rleu(10, 5, 3, 0), no},

        {"ras_24", &kRAS, ras(101, 67, 24), Expect{101, 67, 24, "RAS "}},
        {"ras_1", &kRAS, ras(35, 21, 1), Expect{35, 21, 1, "RAS "}},
        {"ras_depth_0", &kRAS, ras(35, 21, 0), no},
        {"ras_depth_256", &kRAS, ras(35, 21, 256), no},
        {"ras_negative_width", &kRAS, ras(0x80000000u, 21, 8), no},
        {"ras_zero_height", &kRAS, ras(35, 0, 8), no},

        {"pbm_plain", &kPNM, text("P1\n3 2\n0 1 0\n1 0 1\n"), Expect{3, 2, 1, "PBM "}},
        {"pbm_raw", &kPNM, text("P4 35 21\n"), Expect{35, 21, 1, "PBM "}},
        {"pgm_maxval_255", &kPNM, text("P5\n101 67\n255\n"), Expect{101, 67, 8, "PGM "}},
        {"pgm_maxval_65535", &kPNM, text("P5\n40 30\n65535\n"), Expect{40, 30, 16, "PGM "}},
        {"pgm_maxval_15", &kPNM, text("P2 4 4 15\n"), Expect{4, 4, 4, "PGM "}},
        {"ppm_plain_times_three", &kPNM, text("P3\n33 17\n255\n"), Expect{33, 17, 24, "PPM "}},
        {"ppm_maxval_1023", &kPNM, text("P6 64 64 1023\n"), Expect{64, 64, 30, "PPM "}},
        {"ppm_comments_between_fields", &kPNM,
         text("P6\n# made by hand\n64 # width\n#height next\n\t48\n# maxval:\n255\n"), Expect{64, 48, 24, "PPM "}},
        {"pnm_comment_right_after_number", &kPNM, text("P5 7#c\n9#d\n255\n"), Expect{7, 9, 8, "PGM "}},
        {"pnm_p7", &kPNM, text("P7\nWIDTH 4\nHEIGHT 4\n"), no},
        {"pam_rgb_alpha", &kPNM, text("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n"),
         Expect{4, 3, 32, "PPM "}},
        {"pam_grayscale_16", &kPNM, text("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\nENDHDR\n"),
         Expect{4, 3, 16, "PGM "}},
        {"pam_blackandwhite", &kPNM, text("P7\nWIDTH 4\nHEIGHT 3\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\nENDHDR\n"),
         Expect{4, 3, 1, "PBM "}},
        {"pam_endless_comment", &kPNM, text("P7\n#" + std::string(10000, 'c') + "\nWIDTH 4\nHEIGHT 3\nENDHDR\n"), no},
        {"pnm_p0", &kPNM, text("P0 4 4 255\n"), no},
        {"pnm_zero_width", &kPNM, text("P5 0 4 255\n"), no},
        {"pnm_maxval_0", &kPNM, text("P5 4 4 0\n"), no},
        {"pnm_maxval_65536", &kPNM, text("P5 4 4 65536\n"), no},
        {"pnm_negative_size", &kPNM, text("P6 -4 4 255\n"), no},
        {"pnm_size_beyond_32_bits", &kPNM, text("P632 358888888863 2\n"), no},
        {"pnm_letters_for_height", &kPNM, text("P5 4 four 255\n"), no},
        {"pnm_truncated_before_maxval", &kPNM, text("P5 4 4"), no},
        {"pnm_endless_comment", &kPNM, text("P5 4 #" + std::string(10000, 'c') + "\n4 255\n"), no},

        {"pic_4_planes_of_1", &kPIC, pic(320, 200, 0x31), Expect{320, 200, 4, "PIC "}},
        {"pic_8_bits", &kPIC, pic(320, 200, 0x08), Expect{320, 200, 8, "PIC "}},
        {"pic_no_bits", &kPIC, pic(320, 200, 0x30), no},
        {"pic_zero_height", &kPIC, pic(320, 0, 0x08), no},

        {"pics_rgb", &kPICS, pics(64, 32, {{0, 8, 2, 0xE0}}), Expect{64, 32, 24, "PICS"}},
        {"pics_rgb_then_alpha", &kPICS, pics(64, 32, {{1, 8, 2, 0xE0}, {0, 8, 2, 0x10}}),
         Expect{64, 32, 32, "PICS"}},
        {"pics_bad_id", &kPICS, pics(64, 32, {{0, 8, 2, 0xE0}}, "PICX"), no},
        {"pics_chain_cut_off", &kPICS, pics(64, 32, {{1, 8, 2, 0xE0}}), no},
        // The walk is bounded: a chain far longer than there are channels is refused
        // even when it ends.
        {"pics_chain_longer_than_channels", &kPICS,
         [] {
             // 1001 packets, each with one channel bit, chained all but the last. The chain ends
             // properly, so only its length can cause the refusal.
             std::vector<Packet> packets(1000, {1, 8, 2, 0x80});
             packets.push_back({0, 8, 2, 0x80});
             return pics(64, 32, packets);
         }(),
         no},

        {"msp_v1", &kMSP, msp("DanM", 35, 21), Expect{35, 21, 1, "MSP "}},
        {"msp_v2", &kMSP, msp("LinS", 800, 40), Expect{800, 40, 1, "MSP "}},
        {"msp_other_key", &kMSP, msp("DanX", 35, 21), no},
        {"msp_zero_width", &kMSP, msp("DanM", 0, 21), no},

        {"gem_bilevel", &kIMG, gem(8, 1, 35, 21), Expect{35, 21, 1, "GEMP"}},
        {"gem_9_words_flag_reduces", &kIMG, gem(9, 4, 35, 21, 1), Expect{35, 21, 3, "GEMP"}},
        {"gem_9_words_no_flag", &kIMG, gem(9, 4, 35, 21, 0), Expect{35, 21, 4, "GEMP"}},
        {"gem_flag_needs_multiple_of_4", &kIMG, gem(9, 6, 35, 21, 1), Expect{35, 21, 6, "GEMP"}},
        {"gem_flag_ignored_for_8_words", &kIMG, gem(8, 4, 35, 21, 1), Expect{35, 21, 4, "GEMP"}},
        // A white 1 x 1 picture is the header and one solid-run byte.
        {"gem_one_data_byte", &kIMG, cut(gem(8, 1, 1, 1), 1), Expect{1, 1, 1, "GEMP"}},
        {"gem_9_words_cut_in_header", &kIMG, cut(gem(9, 4, 35, 21, 1), 1), no},
        {"gem_header_10_words", &kIMG, gem(10, 1, 35, 21), no},
        {"gem_version_2", &kIMG, Fields(gem(8, 1, 35, 21)).be16(0, 2), no},

        {"wpg_bitmap1", &kWPG, wpg({record(14, Bytes(8)), wpgBitmap1(120, 80, 8), wpgEnd()}),
         Expect{120, 80, 8, "WPG "}},
        {"wpg_bitmap2_after_long_records", &kWPG,
         wpg({record(5, Bytes(300)), record(5, Bytes(0x9000)), wpgBitmap2(640, 480, 4), wpgEnd()}),
         Expect{640, 480, 4, "WPG "}},
        {"wpg_bitmap1_odd_depth_skipped", &kWPG, wpg({wpgBitmap1(9, 9, 3), wpgBitmap1(7, 5, 1), wpgEnd()}),
         Expect{7, 5, 1, "WPG "}},
        {"wpg_vector_only_has_no_size", &kWPG, wpg({record(5, Bytes(12)), wpgEnd()}), Expect{0, 0, 0, "WPG "}},
        {"wpg_no_end_record", &kWPG, wpg({record(5, Bytes(12))}), no},
        {"wpg_record_walk_is_bounded", &kWPG,
         [] {
             // 5000 empty type-5 records of two bytes each come before the only bitmap. The case
             // expects a refusal, not the bitmap's 7 × 5 × 1.
             std::vector<Bytes> records(5000, record(5, {}));
             records.push_back(wpgBitmap1(7, 5, 1));
             return wpg(records);
         }(),
         no},
        {"wpg_product_2", &kWPG, wpg({wpgEnd()}, 2), no},
        {"wpg_file_type_23", &kWPG, wpg({wpgEnd()}, 1, 23), no},
        {"wpg_encrypted", &kWPG, Fields(wpg({wpgEnd()})).u8(12, 0x12), no},

        {"xwd_x11_big_endian", &kXWD, xwd(true, 7, 101, 101, 67, 24), Expect{101, 67, 24, "XWD "}},
        {"xwd_x11_little_endian", &kXWD, xwd(false, 7, 140, 35, 21, 1), Expect{35, 21, 1, "XWD "}},
        {"xwd_x10_big_endian", &kXWD, xwd(true, 6, 48, 33, 17, 8), Expect{33, 17, 8, "XWD "}},
        {"xwd_x11_longest_name", &kXWD, xwd(false, 7, 356, 5, 6, 8), Expect{5, 6, 8, "XWD "}},
        {"xwd_x11_header_too_short", &kXWD, xwd(true, 7, 99, 5, 6, 8), no},
        {"xwd_x11_header_too_long", &kXWD, xwd(true, 7, 357, 5, 6, 8), no},
        {"xwd_x10_header_too_long", &kXWD, xwd(false, 6, 297, 5, 6, 8), no},
        {"xwd_version_8", &kXWD, xwd(true, 8, 101, 5, 6, 8), no},
        {"xwd_mixed_byte_order", &kXWD, Fields(xwd(true, 7, 101, 5, 6, 8)).le32(0, 101), no},

        {"tga_true_colour", &kTGA, Tga{}, Expect{101, 67, 24, "TGA "}},
        {"tga_grey_rle", &kTGA, Tga{.imageType = 11, .depth = 8}, Expect{101, 67, 8, "TGA "}},
        {"tga_mapped", &kTGA, Tga{1, 1, 0, 256, 24, 37, 23, 8}, Expect{37, 23, 8, "TGA "}},
        {"tga_mapped_first_index_inside", &kTGA, Tga{1, 9, 255, 256, 24, 37, 23, 8}, Expect{37, 23, 8, "TGA "}},
        {"tga_true_colour_with_map", &kTGA, Tga{1, 10, 0, 16, 32, 4, 4, 16}, Expect{4, 4, 16, "TGA "}},
        {"tga_first_index_equals_length", &kTGA, Tga{1, 1, 256, 256, 24, 37, 23, 8}, no},
        {"tga_first_index_above_length", &kTGA, Tga{1, 9, 300, 256, 24, 37, 23, 8}, no},
        {"tga_empty_map", &kTGA, Tga{1, 2, 0, 0, 24}, no},
        {"tga_mapped_without_map", &kTGA, Tga{.imageType = 1, .depth = 8}, no},
        {"tga_map_type_2", &kTGA, Tga{.mapType = 2}, no},
        {"tga_image_type_0", &kTGA, Tga{.imageType = 0}, no},
        {"tga_pixel_depth_12", &kTGA, Tga{.depth = 12}, no},
        {"tga_entry_size_12", &kTGA, Tga{1, 1, 0, 256, 12, 37, 23, 8}, no},
        {"tga_zero_width", &kTGA, Tga{.w = 0}, no},

        {"fits_16", &kFITS, fits(fitsCards("16", {40, 30})), Expect{40, 30, 16, "FITS"}},
        {"fits_float", &kFITS, fits(fitsCards("-32", {101, 67})), Expect{101, 67, 32, "FITS"}},
        {"fits_rgb_cube", &kFITS, fits(fitsCards("8", {64, 48, 3})), Expect{64, 48, 8, "FITS"}},
        // Axis cards beyond NAXIS do not count: the reader reports the NAXIS value.
        {"fits_naxis_0", &kFITS,
         fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "0"), card("NAXIS1", "128")}),
         Expect{0, 0, 8, "FITS"}},
        {"fits_end_in_second_block", &kFITS,
         [] {
             // Five header cards plus 40 comments make 45 cards, so END is card 46 and lands in
             // the second 2880-byte block.
             auto cards = fitsCards("8", {10, 20});
             cards.insert(cards.end(), 40, "COMMENT padding");
             return fits(cards);
         }(),
         Expect{10, 20, 8, "FITS"}},
        {"fits_simple_false", &kFITS,
         fits({card("SIMPLE", "F"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "4"), card("NAXIS2", "4")}),
         no},
        {"fits_no_bitpix", &kFITS, fits({card("SIMPLE", "T"), card("NAXIS", "2"), card("NAXIS1", "4"), card("NAXIS2", "4")}),
         no},
        {"fits_axis_card_missing", &kFITS,
         fits({card("SIMPLE", "T"), card("BITPIX", "8"), card("NAXIS", "2"), card("NAXIS1", "4")}), no},
        {"fits_negative_axis", &kFITS, fits(fitsCards("8", {4, -4})), no},
        {"fits_no_end", &kFITS, fits(fitsCards("8", {4, 4}), false), no},
        {"fits_end_after_scan_limit", &kFITS,
         [] {
             // Five cards plus 360 comments put END at card 366, in the eleventh 36-card block.
             // The case expects that to be refused.
             auto cards = fitsCards("8", {4, 4});
             cards.insert(cards.end(), 10 * 36, "COMMENT padding");
             return fits(cards);
         }(),
         no},

        {"xpm3_16_colours", &kXPM, text(xpm3("37 23 16 1 ")), Expect{37, 23, 4, "XPM "}},
        {"xpm3_256_colours", &kXPM, text(xpm3("8 8 256 2")), Expect{8, 8, 8, "XPM "}},
        {"xpm3_257_colours", &kXPM, text(xpm3("8 8 257 2")), Expect{8, 8, 9, "XPM "}},
        {"xpm3_one_colour", &kXPM, text(xpm3("8 8 1 1")), Expect{8, 8, 0, "XPM "}},
        {"xpm3_hot_spot_and_extensions", &kXPM, text(xpm3("5 6 3 1 2 2 XPMEXT")), Expect{5, 6, 2, "XPM "}},
        {"xpm3_const_crlf", &kXPM,
         text("/* XPM */\r\nstatic const char *im[] = {\r\n\"101 67 255 2 \",\r\n"), Expect{101, 67, 8, "XPM "}},
        {"xpm2", &kXPM, text("! XPM2\n48 4 2 1\na c #FFFFFF\nb c #000000\n"), Expect{48, 4, 1, "XPM "}},
        {"xpm1", &kXPM,
         text("#define drunk_format 1\n#define drunk_width 18\n#define drunk_height 21\n"
              "#define drunk_ncolors 4\n#define drunk_chars_per_pixel 2\nstatic char *drunk_colors[] = {\n"),
         Expect{18, 21, 2, "XPM "}},
        {"xpm1_without_format", &kXPM,
         text("#define d_width 18\n#define d_height 21\n#define d_ncolors 4\n#define d_chars_per_pixel 2\n"), no},
        {"xpm1_missing_ncolors", &kXPM,
         text("#define d_format 1\n#define d_width 18\n#define d_height 21\n#define d_chars_per_pixel 2\n"), no},
        {"xpm3_string_outside_array", &kXPM, text("/* XPM */\n\"8 8 2 1\",\n"), no},
        {"xpm1_format_2", &kXPM,
         text("#define d_format 2\n#define d_width 18\n#define d_height 21\n#define d_ncolors 4\n"
              "#define d_chars_per_pixel 2\n"),
         no},
        {"xpm_c_comment_not_xpm", &kXPM, text("/* XBM */\nstatic char *x[] = {\n\"8 8 2 1\",\n"), no},
        {"xpm3_zero_width", &kXPM, text(xpm3("0 8 2 1")), no},
        {"xpm3_three_values", &kXPM, text(xpm3("8 8 2")), no},
        {"xpm3_values_string_cut_off", &kXPM, text("/* XPM */\nstatic char *x[] = {\n\"8 8 2 1"), no},
        {"xpm3_values_beyond_scan_limit", &kXPM,
         text("/* XPM */\n/*" + std::string(5000, ' ') + "*/\nstatic char *x[] = {\n\"8 8 2 1\",\n"), no},
        {"xpm_rejects_xbm", &kXPM, text("#define im_width 35\n#define im_height 21\nstatic char im_bits[] = {\n"),
         no},

        {"xbm_x11", &kXBM, text("#define im_width 35\n#define im_height 21\nstatic char im_bits[] = {\n  0xFF,"),
         Expect{35, 21, 1, "XBM "}},
        {"xbm_x10_short", &kXBM,
         text("#define n_width 33\n#define n_height 17\nstatic short n_bits[] = {\n 0xc78f,"), Expect{33, 17, 1, "XBM "}},
        {"xbm_comment_hot_spot_unsigned_brace_on_next_line", &kXBM,
         text("/* drawn\n   by hand */\n#define a_b_width 16\n#define a_b_height 8\n#define a_b_x_hot 1\n"
              "#define a_b_y_hot 2\nstatic unsigned char a_b_bits[]\n= { 0x00 };\n"),
         Expect{16, 8, 1, "XBM "}},
        {"xbm_missing_height", &kXBM, text("#define im_width 35\nstatic char im_bits[] = {\n"), no},
        {"xbm_zero_width", &kXBM, text("#define im_width 0\n#define im_height 21\nstatic char im_bits[] = {\n"), no},
        {"xbm_width_not_an_integer", &kXBM,
         text("#define im_width 35.5\n#define im_height 21\nstatic char im_bits[] = {\n"), no},
        {"xbm_no_array", &kXBM, text("#define im_width 35\n#define im_height 21\n"), no},
        {"xbm_declaration_not_an_array", &kXBM,
         text("#define im_width 35\n#define im_height 21\nstatic char im_bits = {\n"), no},
        {"xbm_array_of_int", &kXBM, text("#define im_width 35\n#define im_height 21\nstatic int im_bits[] = {\n"), no},
        {"xbm_name_merely_ends_in_width", &kXBM,
         text("#define imwidth 35\n#define im_height 21\nstatic char im_bits[] = {\n"), no},

        {"wbmp_exact_size", &kWBMP, wbmp(35, 21), Expect{35, 21, 1, "WBMP"}},
        {"wbmp_wide_multibyte", &kWBMP, wbmp(200, 3), Expect{200, 3, 1, "WBMP"}},
        {"wbmp_one_extra_byte", &kWBMP, wbmp(35, 21, +1), no},
        {"wbmp_one_byte_short", &kWBMP, wbmp(35, 21, -1), no},
        {"wbmp_type_1", &kWBMP, wbmp(35, 21, 0, {0x00}, 1), no},
        {"wbmp_64_extension_bytes", &kWBMP, wbmp(8, 2, 0, [] { Bytes b(64, 0x80); b.push_back(0); return b; }()),
         Expect{8, 2, 1, "WBMP"}},
        {"wbmp_65_extension_bytes", &kWBMP, wbmp(8, 2, 0, [] { Bytes b(65, 0x80); b.push_back(0); return b; }()), no},
        {"wbmp_zero_height", &kWBMP, wbmp(8, 0), no},
        // A width of 16 * 2^28 wraps to 1 in 32 bits: without the limit on
        // continuing values this would pass as a 1 x 1 image.
        {"wbmp_integer_too_long", &kWBMP, Bytes{0, 0, 0x90, 0x80, 0x80, 0x80, 0x01, 0x01, 0xAA}, no},

        {"lgo_four_planes", &kLGO, lgo({{76800, 32}, {76800, 76832}, {76800, 153632}, {76800, 230432}}),
         Expect{640, 480, 4, "LOGO"}},
        {"lgo_shared_plane", &kLGO, lgo({{1000, 32}, {1000, 32}, {500, 1032}, {2, 1532}}),
         Expect{640, 480, 4, "LOGO"}},
        {"lgo_overlapping_ranges", &kLGO, lgo({{1000, 32}, {1000, 1031}, {500, 3000}, {500, 4000}}), no},
        {"lgo_same_offset_other_length", &kLGO, lgo({{1000, 32}, {999, 32}, {500, 3000}, {500, 4000}}), no},
        {"lgo_nothing_at_32", &kLGO, lgo({{100, 33}, {100, 200}, {100, 300}, {100, 400}}), no},
        {"lgo_length_1", &kLGO, lgo({{1, 32}, {100, 200}, {100, 300}, {100, 400}}), no},
        {"lgo_length_too_large", &kLGO, lgo({{76801, 32}, {100, 90000}, {100, 91000}, {100, 92000}}), no},
        {"lgo_offset_too_large", &kLGO, lgo({{100, 32}, {100, 200}, {100, 300}, {100, 230433}}), no},

        {"picb_8", &kPICB, picb(101, 67, 1), Expect{101, 67, 8, "PICB"}},
        {"picb_16", &kPICB, picb(33, 17, 0), Expect{33, 17, 16, "PICB"}},
        {"picb_byte_format_2", &kPICB, picb(33, 17, 2), no},
        {"picb_wrong_file_id", &kPICB, picb(33, 17, 1, 12346), no},
        {"picb_zero_height", &kPICB, picb(33, 0, 1), no},
        {"picb_header_short", &kPICB, cut(picb(33, 17, 1), 1), no},
    };
    // Built fresh on each call; the lambdas inside make the large inputs only here.
    return v;
}

// What the registry does: any exception is a refusal.
bool runDetect(const FileDetector& d, const Bytes& file, DetectResult* result, uint32_t bufferSize = 0) {
    // A bufferSize of 0 is passed through as is. The parameterised test passes 16 to force
    // frequent refills.
    MemoryInStream stream(file.data(), file.size(), bufferSize);
    try {
        // Any throw from detect, for instance when reading past the end of a short file, becomes a
        // false verdict instead of a test error.
        return d.detect(stream, result);
    } catch (...) {
        return false;
    }
}

class DetectHeaders : public testing::TestWithParam<Case> {};

TEST_P(DetectHeaders, Verdict) {
    // Each row runs the detector three times: with a result, with nullptr, and with a 16-byte
    // buffer.
    const Case& c = GetParam();
    // A sentinel shows whether the detector wrote the result on a refusal.
    const DetectResult sentinel{7, 7, 7, FormatCode("????")};
    // The detector writes into a copy, so the sentinel stays available for comparison.
    DetectResult r = sentinel;
    const bool yes = runDetect(*c.detector, c.file, &r);
    // Passing nullptr must give the same verdict, so a detector cannot depend on having somewhere
    // to write.
    EXPECT_EQ(runDetect(*c.detector, c.file, nullptr), yes) << "the answer must not depend on the result record";
    // A small buffer makes every multi-byte field straddle a refill somewhere.
    DetectResult small;
    EXPECT_EQ(runDetect(*c.detector, c.file, &small, 16), yes) << "the answer must not depend on buffering";
    // For refusals, only width and formatCode are compared with the sentinel.
    if (!c.expect) {
        EXPECT_FALSE(yes);
        EXPECT_EQ(r.width, sentinel.width) << "result written on a refusal";
        EXPECT_EQ(r.formatCode, sentinel.formatCode) << "result written on a refusal";
        return;
    }
    // ASSERT stops the test here, so the field checks below never read a result that was not
    // filled.
    ASSERT_TRUE(yes);
    EXPECT_EQ(r.width, c.expect->width);
    EXPECT_EQ(r.height, c.expect->height);
    EXPECT_EQ(r.bitsPerPixel, c.expect->bits);
    EXPECT_EQ(r.formatCode.str(), c.expect->code.str());
    // Against the small-buffer run, only width and bits are compared.
    EXPECT_EQ(small.width, r.width);
    EXPECT_EQ(small.bitsPerPixel, r.bitsPerPixel);
}

// ValuesIn takes the vector returned by a single cases() call. The name generator uses each row's
// name, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DetectB, DetectHeaders, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// --- behaviours outside a single detector call -------------------------------

// Behind a MacBinary header the base is raised; the exact-size check must count
// from the logical start to the end of the file, not from byte 0.
TEST(DetectB, WbmpSizeCountsFromTheStreamBase) {
    // 128 zero bytes come before the WBMP file.
    Bytes file(128, 0);
    const Bytes w = wbmp(35, 21);
    file.insert(file.end(), w.begin(), w.end());
    MemoryInStream stream(file.data(), file.size());
    // After setBase(128), seek(0) lands on the WBMP type byte, and sizes count from there to the
    // end of the file.
    stream.setBase(128);
    stream.seek(0);
    DetectResult r;
    ASSERT_TRUE(kWBMP.detect(stream, &r));
    EXPECT_EQ(r.width, 35u);

    file.push_back(0);  // padding to a 128-byte multiple makes it something else
    MemoryInStream padded(file.data(), file.size());
    padded.setBase(128);
    padded.seek(0);
    // One byte more than the exact size must be refused even with the base raised.
    EXPECT_FALSE(kWBMP.detect(padded, nullptr));
}

// An XPM1 file is also a plausible XBM (width and height defines before a char
// array); only the detector order gives it to XPM.
TEST(DetectB, Xpm1IsClaimedBeforeXbm) {
    // An XPM1 header with format, size, colour and chars-per-pixel defines before a char array.
    const Bytes file = text(
        "#define d_format 1\n#define d_width 4\n#define d_height 2\n#define d_ncolors 2\n"
        "#define d_chars_per_pixel 1\nstatic char *d_colors[] = {\n\" \", \"#000000\",\n};\n");
    // On its own, the XBM detector accepts this file.
    EXPECT_TRUE(runDetect(kXBM, file, nullptr));
    MemoryInStream stream(file.data(), file.size());
    DetectResult r;
    // runDetectors returns the detector that claimed the file. The dynamic_cast checks which one
    // it was.
    const FileDetector* winner = runDetectors(builtinFormats().detectors(), stream, &r);
    EXPECT_NE(dynamic_cast<const DetectXPM*>(winner), nullptr);
    EXPECT_EQ(r.formatCode.str(), "XPM ");
}

// The reader continues where the shared header functions stop.
TEST(DetectB, PnmHeaderEndsAtTheFirstDataByte) {
    struct {
        const char* header;
        size_t dataOffset;
    } rows[] = {
        {"P5 2 1 255\n\x01\x02", 11},
        {"P5 2 1 255 \x01\x02", 11},
        {"P5 2 1 255#the end\n\x0A\x02", 19},  // the data may start with a newline
        {"P4\n8 2\n\xFF\x00", 7},
    };
    for (const auto& row : rows) {
        // The string is built with an explicit length so embedded bytes such as \x00 are kept.
        // Each header is followed by exactly two data bytes.
        const std::string s(row.header, row.dataOffset + 2);
        MemoryInStream stream(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        const auto header = readPnmHeader(stream);
        ASSERT_TRUE(header) << row.header;
        // The reader must stop right after the single whitespace or comment newline that ends the
        // last field. In the third row, the comment's newline ends the header and the \x0A that
        // follows is data.
        EXPECT_EQ(stream.tell(), int64_t(row.dataOffset)) << row.header;
    }
}

TEST(DetectB, FitsHeaderValuesAndDataOffset) {
    auto cards = fitsCards("16", {40, 30});
    // BZERO uses a D exponent and a trailing slash comment; the reader must still give 32768.
    cards.push_back(card("BZERO", "3.27680D+04") + " / double-precision exponent");
    cards.push_back(card("BSCALE", "0.5"));
    const Bytes one = fits(cards);
    MemoryInStream stream(one.data(), one.size());
    const auto h = readFitsHeader(stream);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->bitpix, 16);
    EXPECT_EQ(h->naxis, 2u);
    // Axes beyond NAXIS read as zero.
    EXPECT_EQ(h->axis[2], 0u);
    EXPECT_DOUBLE_EQ(h->bzero, 32768.0);
    EXPECT_DOUBLE_EQ(h->bscale, 0.5);
    // Seven cards plus END fit in one block, so data starts at 2880.
    EXPECT_EQ(h->dataOffset, 2880);

    // 36 cards fill the first block exactly, so END opens the second.
    cards.resize(36, "COMMENT");
    const Bytes two = fits(cards);
    MemoryInStream stream2(two.data(), two.size());
    const auto h2 = readFitsHeader(stream2);
    ASSERT_TRUE(h2);
    EXPECT_EQ(h2->dataOffset, 5760);
}

TEST(DetectB, XpmHeaderDataOffsetPerVersion) {
    const std::string v3 = xpm3("8 8 2 1");
    const std::string v2 = "! XPM2\n8 8 2 1\na c #000000\n";
    const std::string v1 = "#define d_format 1\n#define d_width 8\n#define d_height 8\n#define d_ncolors 2\n"
                           "#define d_chars_per_pixel 1\nstatic char *d_colors[] = {\n";
    struct {
        const std::string& text;
        int version;
        std::string_view follows;
    } rows[] = {{v3, 3, ",\n\"a c"}, {v2, 2, "a c #"}, {v1, 1, "static char *d_colors"}};
    for (const auto& row : rows) {
        // Parses a string directly, with no stream, and dataOffset indexes into that string.
        const auto h = parseXpmHeader(row.text);
        ASSERT_TRUE(h) << row.text;
        EXPECT_EQ(h->version, row.version);
        // dataOffset must point at what follows the header. That is the comma after the values
        // string for version 3, the first colour line for version 2, and the colours array
        // declaration for version 1.
        EXPECT_TRUE(std::string_view(row.text).substr(h->dataOffset).starts_with(row.follows))
            << "version " << row.version << " stops at: " << row.text.substr(h->dataOffset, 20);
    }
}

}  // namespace
