// Source and destination managers. Each callback runs inside a library call,
// so exceptions from the data source or destination are caught here, kept in
// the error manager and raised as a library error; the guarded call that
// catches the error then rethrows the original exception.
#include "codecs/jpeg/jpeg.h"

namespace tabrix::jpeg {

namespace {

// A synthetic end-of-image marker is handed to the decoder once real input runs out, so a
// truncated stream ends cleanly instead of failing.
constexpr JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};
// The memory destination grows by this many bytes each time it fills.
constexpr size_t kMemoryStep = 1024;

ErrorManager& errors(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

// ---- source ----

SourceManager& source(j_decompress_ptr cinfo) { return *reinterpret_cast<SourceManager*>(cinfo->src); }

// Called at the start of every datastream.
void initSource(j_decompress_ptr cinfo) {
    SourceManager& m = source(cinfo);
    // started records whether this datastream has delivered any byte yet.
    m.started = false;
    // Whatever a previous datastream left unread belongs to that stream.
    m.pub.next_input_byte = nullptr;
    m.pub.bytes_in_buffer = 0;
    // The prefix bytes, when there are any, are delivered before the source.
    m.prefixPending = m.prefixLength != 0;
}

// Delivers the prefix first, then the source's current window, then the end marker. It never
// returns FALSE, so the decoder never suspends.
boolean fillInput(j_decompress_ptr cinfo) {
    SourceManager& m = source(cinfo);
    if (m.prefixPending) {
        m.prefixPending = false;
        m.started = true;
        m.pub.next_input_byte = m.prefix;
        m.pub.bytes_in_buffer = m.prefixLength;
        return TRUE;
    }
    if (m.source) {
        DecompressionMethod::DataSource& s = *m.source;
        bool ended = false;
        // Only a used-up window is refilled; any bytes left in it are delivered first.
        if (s.cursor() == s.windowEnd) {
            try {
                s.fill();
            } catch (INFILEERROR e) {
                ended = true;
                // EndOfFile only ends the input; any other error is kept and raised below.
                if (e != INFILEERROR::EndOfFile) errors(j_common_ptr(cinfo)).pending = std::current_exception();
            } catch (...) {
                ended = true;
                errors(j_common_ptr(cinfo)).pending = std::current_exception();
            }
        }
        // Also aborts when an exception is still pending from an earlier callback.
        if (errors(j_common_ptr(cinfo)).pending) ERREXIT(cinfo, JERR_FILE_READ);
        if (!ended && s.cursor() != s.windowEnd) {
            m.started = true;
            m.pub.next_input_byte = s.cursor();
            m.pub.bytes_in_buffer = size_t(s.windowEnd - s.cursor());
            // The library now owns the whole window, so the source treats it as consumed.
            s.cursor() = s.windowEnd;
            return TRUE;
        }
    }
    // An empty stream is fatal; a truncated one gets an optional warning and the end marker.
    if (!m.started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (m.warnAtEnd) WARNMS(cinfo, JWRN_JPEG_EOF);
    m.pub.next_input_byte = kEndOfImage;
    m.pub.bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
    // Zero or negative counts are ignored.
    if (count <= 0) return;
    SourceManager& m = source(cinfo);
    // For example, with a count of 10 and 4 bytes buffered, 6 remain; after a refill to 8 bytes,
    // the pointer advances 6. Past the end, each refill supplies the 2-byte marker, so the loop
    // still ends.
    while (size_t(count) > m.pub.bytes_in_buffer) {
        count -= long(m.pub.bytes_in_buffer);
        fillInput(cinfo);  // never suspends
    }
    m.pub.next_input_byte += count;
    m.pub.bytes_in_buffer -= size_t(count);
}

void termSource(j_decompress_ptr) {}

// ---- destination over a DataDest ----

DestManager& dest(j_compress_ptr cinfo) { return *reinterpret_cast<DestManager*>(cinfo->dest); }

void flushDest(j_compress_ptr cinfo, CompressionMethod::DataDest& d) {
    try {
        d.flush();
    } catch (...) {
        errors(j_common_ptr(cinfo)).pending = std::current_exception();
    }
    // A flush that leaves no free space is also a write failure, since the library needs room to
    // write.
    if (errors(j_common_ptr(cinfo)).pending || d.cursor() == d.windowEnd) ERREXIT(cinfo, JERR_FILE_WRITE);
}

void takeWindow(DestManager& m) {
    m.pub.next_output_byte = m.dest->cursor();
    m.pub.free_in_buffer = m.dest->available();
}

void initDest(j_compress_ptr cinfo) {
    DestManager& m = dest(cinfo);
    // The library must receive a window with free space.
    if (m.dest->cursor() == m.dest->windowEnd) flushDest(cinfo, *m.dest);
    takeWindow(m);
}

boolean emptyDest(j_compress_ptr cinfo) {
    DestManager& m = dest(cinfo);
    // The library filled the whole window.
    m.dest->cursor() = m.dest->windowEnd;
    flushDest(cinfo, *m.dest);
    takeWindow(m);
    return TRUE;
}

void termDest(j_compress_ptr cinfo) {
    DestManager& m = dest(cinfo);
    // Records how far the library wrote; nothing is flushed here.
    m.dest->cursor() = m.pub.next_output_byte;
}

// ---- growable memory destination ----

MemoryDestManager& memoryDest(j_compress_ptr cinfo) { return *reinterpret_cast<MemoryDestManager*>(cinfo->dest); }

void growMemory(j_compress_ptr cinfo, MemoryDestManager& m, size_t used) {
    try {
        // For example, used 2048 resizes the block to 3072.
        m.block->resize(used + kMemoryStep);
    } catch (...) {
        errors(j_common_ptr(cinfo)).pending = std::current_exception();
    }
    if (errors(j_common_ptr(cinfo)).pending) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
    // resize may move the storage, so the pointer is recomputed from data().
    m.pub.next_output_byte = m.block->data() + used;
    m.pub.free_in_buffer = kMemoryStep;
}

void initMemory(j_compress_ptr cinfo) {
    MemoryDestManager& m = memoryDest(cinfo);
    m.block->clear();
    growMemory(cinfo, m, 0);
}

boolean emptyMemory(j_compress_ptr cinfo) {
    MemoryDestManager& m = memoryDest(cinfo);
    // The block is full at this point, so size() equals the bytes written.
    growMemory(cinfo, m, m.block->size());
    return TRUE;
}

void termMemory(j_compress_ptr cinfo) {
    MemoryDestManager& m = memoryDest(cinfo);
    // For example, a size of 3072 with 100 bytes free trims the block to 2972.
    const size_t used = m.block->size() - m.pub.free_in_buffer;
    m.block->erase(m.block->begin() + ptrdiff_t(used), m.block->end());
}

}  // namespace

void installSource(j_decompress_ptr cinfo, SourceManager& manager) {
    manager.pub.init_source = initSource;
    manager.pub.fill_input_buffer = fillInput;
    manager.pub.skip_input_data = skipInput;
    manager.pub.resync_to_restart = jpeg_resync_to_restart;
    manager.pub.term_source = termSource;
    manager.pub.next_input_byte = nullptr;
    // An empty buffer makes the first read call fillInput.
    manager.pub.bytes_in_buffer = 0;
    // The library sees only pub; the callbacks cast it back, so the manager must outlive the
    // decompression.
    cinfo->src = &manager.pub;
}

void installDest(j_compress_ptr cinfo, DestManager& manager) {
    manager.pub.init_destination = initDest;
    manager.pub.empty_output_buffer = emptyDest;
    manager.pub.term_destination = termDest;
    cinfo->dest = &manager.pub;
}

void installMemoryDest(j_compress_ptr cinfo, MemoryDestManager& manager) {
    manager.pub.init_destination = initMemory;
    manager.pub.empty_output_buffer = emptyMemory;
    manager.pub.term_destination = termMemory;
    cinfo->dest = &manager.pub;
}

}  // namespace tabrix::jpeg
