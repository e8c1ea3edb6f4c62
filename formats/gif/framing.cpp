// The sub-block framing between GIF files and the LZW codec.
#include <algorithm>

#include "formats/gif/gif.h"

namespace tabrix {

ReadGIF_DataSource::ReadGIF_DataSource(InStream& stream) : stream_(stream) {
    cursorRef = &stream.bufferCursor();
    windowEnd = cursor();
}

uint32_t ReadGIF_DataSource::fill() {
    try {
        if (left_ == 0) {
            left_ = stream_.readByte();
            if (left_ == 0) throw GIFERROR::DataBlocksEnded;
        }
        if (stream_.available() == 0) stream_.refillBuffer();
    } catch (...) {
        windowEnd = cursor();  // nothing readable while the error travels
        throw;
    }
    const uint32_t n = uint32_t(std::min<size_t>(left_, stream_.available()));
    windowEnd = cursor() + n;
    left_ -= n;
    total += n;
    return n;
}

void ReadGIF_DataSource::end() {
    const int64_t unread = int64_t(left_) + (windowEnd - cursor());
    windowEnd = cursor();
    left_ = 0;
    if (unread) stream_.skip(unread);
}

WriteGIF_DataDest::WriteGIF_DataDest(OutStream& stream) : stream_(stream) {
    ownCursor = buffer_;
    windowEnd = buffer_ + sizeof buffer_;
    total = sizeof buffer_;
}

void WriteGIF_DataDest::flush() {
    const uint32_t n = uint32_t(cursor() - buffer_);
    if (n) {
        stream_.writeByte(uint8_t(n));
        stream_.write(buffer_, n);
        total += n;
    }
    cursor() = buffer_;
}

void WriteGIF_DataDest::end() { flush(); }

}  // namespace tabrix
