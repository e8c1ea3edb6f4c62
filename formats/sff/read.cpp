// Reads one page of an SFF file: the records are walked to the page asked
// for, then its lines are decoded one record at a time.
#include <algorithm>
#include <cstring>

#include "codecs/ccitt/ccitt.h"
#include "core/endian.h"
#include "core/image.h"
#include "formats/sff/sff.h"

namespace tabrix {

namespace {

constexpr uint8_t kPageHeader = 254;
constexpr uint8_t kLongLine = 0;
constexpr uint8_t kLastShortLine = 216;

struct PageHeader {
    bool lowResolution = false;  // 98 lines per inch: every line shown twice
    uint8_t coding = 0;
    uint32_t lineLength = 0;
    uint32_t pageLength = 0;
};

// The record header at the stream's position: one type byte, the length of
// a long line, or a special record's second byte.
struct Record {
    enum Kind { Line, WhiteLines, Page, Special, End, FileEnd } kind;
    uint32_t value = 0;  // bytes of a line, white lines, a page header's length
};

// Reads a record header; the file may end between records instead of with
// the closing page header.
Record nextRecord(InStream& s) {
    uint8_t t;
    try {
        t = s.readByte();
    } catch (INFILEERROR e) {
        if (e != INFILEERROR::EndOfFile) throw;
        return {Record::FileEnd};
    }
    if (t == kLongLine) return {Record::Line, s.read16LE()};
    if (t <= kLastShortLine) return {Record::Line, t};
    if (t < kPageHeader) return {Record::WhiteLines, uint32_t(t - kLastShortLine)};
    if (t == kPageHeader) {
        const uint8_t length = s.readByte();
        return {length ? Record::Page : Record::End, length};
    }
    return {Record::Special, s.readByte()};
}

// Skips the body of a record whose header nextRecord has read.
void skipBody(InStream& s, const Record& r) {
    if (r.kind == Record::Line || r.kind == Record::Page || r.kind == Record::Special) s.skip(r.value);
}

// Walks from the first page header: the position of page `wanted`'s header
// body (0 when there is none) and, when counting, how many pages there are.
struct Walk {
    int64_t page = 0;
    uint32_t pages = 0;
};

Walk walkPages(InStream& s, int64_t firstPage, uint32_t wanted, bool countAll) {
    Walk w;
    try {
        s.seek(firstPage);
        if (s.readByte() != kPageHeader) return w;
        s.seek(firstPage);
        for (;;) {
            const Record r = nextRecord(s);
            if (r.kind == Record::End || r.kind == Record::FileEnd) break;
            if (r.kind == Record::Page && ++w.pages == wanted) {
                w.page = s.tell();
                if (!countAll) break;
            }
            skipBody(s, r);
        }
    } catch (INFILEERROR e) {
        // Pages up to a record cut off by the end of the file still count.
        if (e != INFILEERROR::EndOfFile) throw;
    }
    return w;
}

PageHeader readPageHeader(InStream& s, uint32_t length) {
    uint8_t body[255] = {};
    s.read(body, length);
    PageHeader h;
    h.lowResolution = body[0] == 0;
    h.coding = body[2];
    h.lineLength = length >= 6 ? load16LE(body + 4) : 0;
    h.pageLength = length >= 8 ? load16LE(body + 6) : 0;
    return h;
}

// Coded lines and white lines up to the next page header or the end.
uint32_t countLines(InStream& s) {
    uint64_t lines = 0;
    try {
        for (;;) {
            const Record r = nextRecord(s);
            if (r.kind == Record::End || r.kind == Record::FileEnd || r.kind == Record::Page) break;
            if (r.kind == Record::Line) ++lines;
            if (r.kind == Record::WhiteLines) lines += r.value;
            skipBody(s, r);
        }
    } catch (INFILEERROR e) {
        // A page cut off inside a record still has the lines before it.
        if (e != INFILEERROR::EndOfFile) throw;
    }
    return uint32_t(std::min<uint64_t>(lines, 0xFFFF));
}

}  // namespace

std::unique_ptr<FileReader> DetectSFF::createReader(InStream& stream) const {
    return std::make_unique<ReadSFF>(stream);
}

void ReadSFF_DataSource::startLine(uint32_t length) {
    left_ = length;
    cursor() = windowEnd = buffer_;
}

void ReadSFF_DataSource::skipRest() {
    stream_.skip(left_);
    left_ = 0;
}

uint32_t ReadSFF_DataSource::fill() {
    if (left_ == 0) throw LineEnd{};
    const uint32_t n = std::min<uint32_t>(left_, sizeof buffer_);
    stream_.read(buffer_, n);
    for (uint32_t i = 0; i < n; ++i) buffer_[i] = kBitReverse[buffer_[i]];
    left_ -= n;
    cursor() = buffer_;
    windowEnd = buffer_ + n;
    total += n;
    return n;
}

void ReadSFF::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "SFF ";
    uint8_t header[20];
    stream_.read(header, sizeof header);
    if (load32LE(header) != 0x66666653) throw SFFERROR::Invalid;  // "Sfff"
    const uint32_t headerCount = load16LE(header + 8);
    const int64_t firstPage = load16LE(header + 10);

    const uint32_t wanted = std::max<uint32_t>(document.pageNumber, 1);
    const Walk walk = walkPages(stream_, firstPage, wanted, headerCount == 0);
    document.pageCount = headerCount ? headerCount : std::max<uint32_t>(walk.pages, 1);
    if (walk.page == 0) throw SFFERROR::NoPageHeader;

    // The header body's length byte sits just before it.
    stream_.seek(walk.page - 1);
    const PageHeader page = readPageHeader(stream_, stream_.readByte());
    if (page.coding != 0) throw SFFERROR::UnknownCoding;
    if (page.lineLength == 0) throw SFFERROR::DataIntegrity;
    const int64_t linesStart = stream_.tell();
    uint32_t pageLength = page.pageLength;
    if (pageLength == 0) {
        pageLength = countLines(stream_);
        stream_.seek(linesStart);
    }
    if (pageLength == 0) throw SFFERROR::DataIntegrity;

    const uint32_t width = page.lineLength;
    const uint32_t step = page.lowResolution ? 2 : 1;
    const uint32_t height = pageLength * step;
    // 0 is white, as the decoder writes it: white lines need no writing.
    Image image = Image::indexed(width, height, WhiteFirstPalette());
    RowWriter rows(image);
    document.setImage(std::move(image));
    document.setResolution(203, 196, ResolutionUnit::Inch);
    progress.imageReady();

    ReadSFF_DataSource source(stream_);
    CCITTDecode decoder(ccitt::kWhiteZero);
    decoder.setSource(&source);
    bool damaged = false;
    uint32_t y = 0;
    // Lines past the page length have no rows to go to.
    while (y < height) {
        const Record r = nextRecord(stream_);
        // A page that ends with the file before its last line was cut off.
        if (r.kind == Record::FileEnd) throw INFILEERROR::EndOfFile;
        if (r.kind == Record::End || r.kind == Record::Page) break;
        if (r.kind == Record::Special) {
            skipBody(stream_, r);
            continue;
        }
        const uint32_t lines = r.kind == Record::Line ? step : std::min(r.value * step, height - y);
        if (r.kind == Record::Line) {
            uint8_t* row = rows.topRow(y);
            source.startLine(r.value);
            // Each line starts afresh: nothing of the one before carries over.
            decoder.begin(width, 0);
            try {
                decoder.decode(row, width);
            } catch (CCITTERROR) {
                damaged = true;
            } catch (ReadSFF_DataSource::LineEnd) {
                // A short line: the rest of the row stays white.
            }
            source.skipRest();
            if (step == 2) std::memcpy(rows.topRow(y + 1), row, width);
        }
        y += lines;
        progress.rowDone({height - y, lines}, y, height);
    }
    decoder.end();
    // Damaged lines were kept as far as they decoded; the page is complete.
    if (damaged) throw SFFERROR::DataIntegrity;
}

}  // namespace tabrix
