#include "formats/pnm/pnm_header.h"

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

}  // namespace tabrix
