#include "codecs/rle/rle.h"

#include <algorithm>
#include <cstring>

namespace tabrix {

RLEDecode::RLEDecode(uint32_t bitsPerPixel)
    : bits_(bitsPerPixel < 5 ? 4 : bitsPerPixel == 24 ? 24 : 8), pixelBytes_(bits_ == 24 ? 3 : 1) {}

void RLEDecode::begin(uint32_t, uint32_t) {
    pixelsToSkip_ = 0;
    rowsToSkip_ = 0;
    endOfBitmap_ = false;
}

void RLEDecode::skipPixels(uint8_t* out, uint8_t* aux, uint32_t& at, uint32_t count, uint32_t n) {
    n = std::min(n, count - at);
    if (n == 0) return;  // out may be null for an empty row
    std::memset(out + size_t(at) * pixelBytes_, 0, size_t(n) * pixelBytes_);
    if (aux) std::memset(aux + at, 0, n);
    at += n;
}

void RLEDecode::decodeRow(uint8_t* out, uint8_t* aux, uint32_t count) {
    uint32_t at = 0;
    if (endOfBitmap_ || rowsToSkip_) {
        if (!endOfBitmap_) --rowsToSkip_;
        skipPixels(out, aux, at, count, count);
        return;
    }
    // 8-bit rows are decoded in a row of our own with room after it, so that
    // every packet is stored as whole words whatever its length; the bytes
    // past a packet are written again by what follows. The row given gets
    // exactly the pixels decoded, also when the data ends inside the row, and
    // a zero-width row (no buffer at all) still has somewhere to go.
    const bool ownRow = bits_ == 8;
    uint8_t* row = out;
    if (ownRow) {
        if (row_.size() < size_t(count) + kRowSlack) row_.resize(size_t(count) + kRowSlack);
        row = row_.data();
    }
    skipPixels(row, aux, at, count, pixelsToSkip_);
    pixelsToSkip_ = 0;
    try {
        decodePackets(row, aux, count, at);
    } catch (...) {
        if (ownRow && at) std::memcpy(out, row, at);
        throw;
    }
    skipPixels(row, aux, at, count, count);
    if (ownRow && count) std::memcpy(out, row, count);
}

void RLEDecode::decodePackets(uint8_t* out, uint8_t* aux, uint32_t count, uint32_t& at) {
    DataSource& src = *source_;
    const uint32_t pb = pixelBytes_;
    for (;;) {
        if (bits_ == 8) {
            // Straight from the window: screenshots are mostly runs of one or
            // two pixels, too short for a call or a branch on the length each.
            // The row has kRowSlack bytes after it (decodeRow).
            uint8_t* q = src.cursor();
            const uint8_t* const end = src.windowEnd;
            while (end - q >= 2 && q[0]) {
                const uint32_t n = std::min<uint32_t>(q[0], count - at);
                const uint64_t v = q[1] * 0x0101010101010101ull;
                q += 2;
                uint8_t* p = out + at;
                std::memcpy(p, &v, 8);
                std::memcpy(p + 8, &v, 8);
                if (n > kRowSlack) std::memset(p + kRowSlack, uint8_t(v), n - kRowSlack);
                at += n;
            }
            src.cursor() = q;
        }
        const uint32_t c = src.getByte();
        if (c) {
            // Encoded packet: c pixels of one value; the excess is dropped.
            const uint32_t n = std::min(c, count - at);
            uint8_t* p = out + size_t(at) * pb;
            if (bits_ == 8) {
                const uint8_t v = src.getByte();
                if (n) std::memset(p, v, n);
            } else if (bits_ == 4) {
                const uint8_t v = src.getByte();
                const uint8_t pair[2] = {uint8_t(v >> 4), uint8_t(v & 15)};
                for (uint32_t i = 0; i < n; ++i) p[i] = pair[i & 1];
            } else {
                uint8_t v[3];
                v[0] = src.getByte();
                v[1] = src.getByte();
                v[2] = src.getByte();
                for (uint32_t i = 0; i < n; ++i, p += 3) std::memcpy(p, v, 3);
            }
            at += n;
            continue;
        }
        const uint32_t escape = src.getByte();
        if (escape == 0) break;
        if (escape == 1) {
            endOfBitmap_ = true;
            break;
        }
        if (escape == 2) {
            const uint8_t dx = src.getByte();
            const uint8_t dy = src.getByte();
            pixelsToSkip_ = dx;
            rowsToSkip_ = dy;
            // Moving down ends the row; the column offset then applies at the
            // start of the row where decoding resumes.
            if (dy) break;
            skipPixels(out, aux, at, count, pixelsToSkip_);
            pixelsToSkip_ = 0;
            continue;
        }
        // Absolute run of `escape` pixels, padded to an even byte count.
        const uint32_t n = escape;
        const uint32_t bytes = bits_ == 4 ? (n + 1) / 2 : n * pb;
        const uint32_t keep = std::min(n, count - at);
        const uint32_t next = at + keep;
        uint8_t* p = out + size_t(at) * pb;
        if (bits_ == 4) {
            for (uint32_t i = 0; i < bytes; ++i) {
                const uint8_t v = src.getByte();
                if (2 * i < keep) p[2 * i] = uint8_t(v >> 4);
                if (2 * i + 1 < keep) p[2 * i + 1] = uint8_t(v & 15);
            }
        } else {
            uint32_t want = keep * pb;
            uint32_t drop = bytes - want;
            while (want) {
                if (src.cursor() == src.windowEnd) src.fill();
                const uint32_t k = std::min(want, src.available());
                std::memcpy(p, src.cursor(), k);
                src.cursor() += k;
                p += k;
                want -= k;
                // One byte a pixel: what was copied counts if the data ends.
                if (pb == 1) at += k;
            }
            while (drop) {
                if (src.cursor() == src.windowEnd) src.fill();
                const uint32_t k = std::min(drop, src.available());
                src.cursor() += k;
                drop -= k;
            }
        }
        if (bytes & 1) src.getByte();
        at = next;
    }
}

RLEEncode::RLEEncode(uint32_t bitsPerPixel)
    : bits_(bitsPerPixel == 4 || bitsPerPixel == 24 ? bitsPerPixel : 8), pixelBytes_(bits_ == 24 ? 3 : 1) {}

bool RLEEncode::samePixel(const uint8_t* a, const uint8_t* b) const {
    if (pixelBytes_ == 1) return *a == *b;
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

void RLEEncode::encode(const uint8_t* data, uint32_t length) {
    constexpr uint32_t kMaxPacket = 255;
    const uint32_t pb = pixelBytes_;
    const uint32_t pixels = length / pb;
    auto px = [&](uint32_t i) { return data + size_t(i) * pb; };
    auto tripleAt = [&](uint32_t i) {
        return i + 2 < pixels && samePixel(px(i), px(i + 1)) && samePixel(px(i), px(i + 2));
    };
    uint32_t i = 0;
    while (i < pixels) {
        const uint32_t limit = std::min(kMaxPacket, pixels - i);
        uint32_t stretch = 0;
        while (stretch < limit && !tripleAt(i + stretch)) ++stretch;
        if (stretch >= 3) {
            dest_->putByte(0);
            dest_->putByte(uint8_t(stretch));
            uint32_t bytes;
            if (bits_ == 4) {
                bytes = (stretch + 1) / 2;
                for (uint32_t k = 0; k < stretch; k += 2) {
                    const uint8_t hi = uint8_t(data[i + k] & 15);
                    const uint8_t lo = k + 1 < stretch ? uint8_t(data[i + k + 1] & 15) : 0;
                    dest_->putByte(uint8_t(hi << 4 | lo));
                }
            } else {
                bytes = stretch * pb;
                dest_->write(px(i), bytes);
            }
            if (bytes & 1) dest_->putByte(0);
            i += stretch;
            continue;
        }
        uint32_t run = 1;
        while (run < limit && samePixel(px(i + run), px(i))) ++run;
        dest_->putByte(uint8_t(run));
        if (bits_ == 4) {
            const uint8_t v = uint8_t(data[i] & 15);
            dest_->putByte(uint8_t(v << 4 | v));
        } else {
            dest_->write(px(i), pb);
        }
        i += run;
    }
    dest_->putByte(0);
    dest_->putByte(0);
}

void RLEEncode::finish(bool) {
    dest_->putByte(0);
    dest_->putByte(1);
}

}  // namespace tabrix
