// libtiff reading and writing a file held in memory, so the peer and our
// reader start from the same bytes. Memory mapping stays off ("m"): libtiff
// reads through the callbacks, as it would read a file with mapping disabled.
#pragma once
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tabrix::bench {

// Reads `source` when given, else the growing `bytes` it writes.
struct TiffMemoryFile {
    const std::vector<uint8_t>* source = nullptr;
    std::vector<uint8_t> bytes;
    toff_t at = 0;

    TiffMemoryFile() = default;
    explicit TiffMemoryFile(const std::vector<uint8_t>* read) : source(read) {}

    const std::vector<uint8_t>& data() const { return source ? *source : bytes; }

    static tmsize_t read(thandle_t h, void* buf, tmsize_t n) {
        auto* f = static_cast<TiffMemoryFile*>(h);
        const auto& d = f->data();
        const toff_t left = f->at < d.size() ? d.size() - f->at : 0;
        const tmsize_t k = tmsize_t(std::min<toff_t>(toff_t(n), left));
        std::memcpy(buf, d.data() + f->at, size_t(k));
        f->at += toff_t(k);
        return k;
    }
    static tmsize_t write(thandle_t h, void* buf, tmsize_t n) {
        auto* f = static_cast<TiffMemoryFile*>(h);
        if (f->source) return -1;
        if (f->at + toff_t(n) > f->bytes.size()) f->bytes.resize(size_t(f->at + toff_t(n)));
        std::memcpy(f->bytes.data() + f->at, buf, size_t(n));
        f->at += toff_t(n);
        return n;
    }
    static toff_t seek(thandle_t h, toff_t off, int whence) {
        auto* f = static_cast<TiffMemoryFile*>(h);
        const toff_t base = whence == SEEK_CUR ? f->at : whence == SEEK_END ? f->data().size() : 0;
        f->at = base + off;
        return f->at;
    }
    static int close(thandle_t) { return 0; }
    static toff_t size(thandle_t h) { return static_cast<TiffMemoryFile*>(h)->data().size(); }
    static int map(thandle_t, void**, toff_t*) { return 0; }
    static void unmap(thandle_t, void*, toff_t) {}
};

// `mode` as for TIFFOpen; "m" is added. The file must outlive the handle.
inline TIFF* openTiffMemory(TiffMemoryFile& file, const char* mode, const char* name = "memory") {
    char m[8] = {};
    std::strncpy(m, mode, 5);
    std::strcat(m, "m");
    file.at = 0;
    return TIFFClientOpen(name, m, &file, TiffMemoryFile::read, TiffMemoryFile::write, TiffMemoryFile::seek,
                          TiffMemoryFile::close, TiffMemoryFile::size, TiffMemoryFile::map, TiffMemoryFile::unmap);
}

}  // namespace tabrix::bench
