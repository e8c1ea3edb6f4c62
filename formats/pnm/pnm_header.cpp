#include "formats/pnm/pnm_header.h"

#include <string>
#include <string_view>

namespace tabrix {

namespace {

bool isSpace(uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

class FieldReader {
public:
    explicit FieldReader(InStream& stream) : stream_(stream) {}

    // Skips whitespace and comments, reads an unsigned decimal number and the
    // one character (or comment) that ends it. Nothing on anything else, on
    // overflow or past the byte limit.
    std::optional<uint32_t> number() {
        uint8_t c = next();
        for (;;) {
            if (budget_ < 0) return std::nullopt;
            if (c == '#') {
                skipComment();
                c = next();
            } else if (isSpace(c)) {
                c = next();
            } else {
                break;
            }
        }
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t value = 0;
        while (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (value > UINT32_MAX) return std::nullopt;
            c = next();
        }
        if (c == '#') {
            skipComment();
        } else if (!isSpace(c)) {
            return std::nullopt;
        }
        if (budget_ < 0) return std::nullopt;
        return uint32_t(value);
    }

private:
    uint8_t next() {
        --budget_;
        return stream_.readByte();
    }
    // Consumes the rest of the line, its end included.
    void skipComment() {
        uint8_t c;
        do {
            c = next();
        } while (c != '\n' && c != '\r' && budget_ >= 0);
    }

    InStream& stream_;
    int budget_ = kPnmMaxHeaderBytes;
};

}  // namespace

std::optional<PnmHeader> readPnmHeader(InStream& stream) {
    PnmHeader header;
    if (stream.readByte() != 'P') return std::nullopt;
    header.type = char(stream.readByte());
    if (header.type < '1' || header.type > '6') return std::nullopt;
    FieldReader fields(stream);
    const auto width = fields.number();
    if (!width) return std::nullopt;
    const auto height = fields.number();
    if (!height) return std::nullopt;
    header.width = *width;
    header.height = *height;
    if (header.type != '1' && header.type != '4') {
        const auto maxValue = fields.number();
        if (!maxValue) return std::nullopt;
        header.maxValue = *maxValue;
    }
    return header;
}

uint32_t PamHeader::samplesOfTuple() const {
    const uint32_t colour = tuple == PamTuple::Rgb ? 3 : tuple == PamTuple::Other ? 0 : 1;
    return colour ? colour + (alpha ? 1 : 0) : 0;
}

namespace {

// An unsigned decimal number that is the whole of text.
std::optional<uint32_t> wholeNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + uint64_t(c - '0');
        if (value > UINT32_MAX) return std::nullopt;
    }
    return uint32_t(value);
}

void setTuple(PamHeader& header, std::string_view type) {
    header.alpha = type.ends_with("_ALPHA");
    if (header.alpha) type.remove_suffix(6);
    header.tuple = type == "BLACKANDWHITE" ? PamTuple::BlackAndWhite
                   : type == "GRAYSCALE"   ? PamTuple::Grayscale
                   : type == "RGB"         ? PamTuple::Rgb
                                           : PamTuple::Other;
}

}  // namespace

std::optional<PamHeader> readPamHeader(InStream& stream) {
    if (stream.readByte() != 'P' || stream.readByte() != '7') return std::nullopt;
    if (!isSpace(stream.readByte())) return std::nullopt;
    PamHeader header;
    std::optional<uint32_t> width, height, depth, maxValue;
    // Several TUPLTYPE lines make one type, their values joined by a blank.
    std::string tuple;
    int budget = kPnmMaxHeaderBytes;
    std::string line;
    for (;;) {
        line.clear();
        for (;;) {
            if (--budget < 0) return std::nullopt;
            const uint8_t c = stream.readByte();
            if (c == '\n') break;
            line += char(c);
        }
        std::string_view text = line;
        while (!text.empty() && isSpace(uint8_t(text.front()))) text.remove_prefix(1);
        while (!text.empty() && isSpace(uint8_t(text.back()))) text.remove_suffix(1);
        if (text.empty() || text.front() == '#') continue;
        size_t end = 0;
        while (end < text.size() && !isSpace(uint8_t(text[end]))) ++end;
        const std::string_view keyword = text.substr(0, end);
        std::string_view value = text.substr(end);
        while (!value.empty() && isSpace(uint8_t(value.front()))) value.remove_prefix(1);
        if (keyword == "ENDHDR") break;
        if (keyword == "TUPLTYPE") {
            if (tuple.size() + value.size() + 1 > 256) return std::nullopt;
            if (!tuple.empty()) tuple += ' ';
            tuple.append(value);
            continue;
        }
        std::optional<uint32_t>* field = keyword == "WIDTH"    ? &width
                                         : keyword == "HEIGHT" ? &height
                                         : keyword == "DEPTH"  ? &depth
                                         : keyword == "MAXVAL" ? &maxValue
                                                               : nullptr;
        if (!field) return std::nullopt;
        *field = wholeNumber(value);
        if (!*field) return std::nullopt;
    }
    if (!width || !height || !depth || !maxValue) return std::nullopt;
    if (*width == 0 || *height == 0 || *depth == 0 || *maxValue == 0 || *maxValue > 65535) return std::nullopt;
    header.width = *width;
    header.height = *height;
    header.depth = *depth;
    header.maxValue = *maxValue;
    setTuple(header, tuple);
    return header;
}

}  // namespace tabrix
