// What the TIFF writer tests share: writing a document to memory and reading
// the result back through the directory reader, independently of the writer.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "core/image.h"
#include "core/progress.h"
#include "core/streams.h"
#include "formats/tiff/tiff.h"

namespace tiffwrite_test {

using Bytes = std::vector<uint8_t>;

inline tabrix::ImageDocument document(const tabrix::Image& image, const tabrix::Image* mask = nullptr) {
    tabrix::ImageDocument doc;
    doc.setImage(image);
    if (mask) doc.alphaMask = *mask;
    return doc;
}

inline Bytes writeTiff(tabrix::ImageDocument& doc, const tabrix::TiffSaveOptions& options) {
    tabrix::MemoryOutFile out;
    tabrix::Progress progress;
    tabrix::WriteTIFF writer(out, options);
    writer.write(doc, progress);
    return out.data();
}

// A directory as the reader sees it: each tag's type and values (up to
// 70,000 of them), and the sub-directories it points to.
struct Directory {
    std::map<uint16_t, uint16_t> type;
    std::map<uint16_t, uint32_t> count;
    std::map<uint16_t, std::vector<double>> values;
    std::map<uint16_t, Directory> sub;

    bool has(uint16_t tag) const { return values.count(tag) != 0; }
    double value(uint16_t tag, size_t i = 0) const {
        const auto it = values.find(tag);
        return it != values.end() && i < it->second.size() ? it->second[i] : -1;
    }
};

inline void readDirectory(tabrix::TiffDirectoryReader& reader, Directory& dir, int depth) {
    while (reader.nextEntry()) {
        const tabrix::TiffEntry& e = reader.current();
        dir.type[e.tag] = e.type;
        dir.count[e.tag] = e.count;
        if (depth < 2 && reader.isPointer()) {
            if (auto sub = reader.openSubDirectory()) {
                Directory& child = dir.sub[e.tag];
                readDirectory(*sub, child, depth + 1);
            }
        }
        dir.values[e.tag] = reader.doubles(70000);
    }
}

struct ParsedTiff {
    bool ok = false;
    tabrix::TiffByteOrder order = tabrix::TiffByteOrder::Intel;
    Directory page;
    bool secondPage = false;  // the chain goes on after the first directory
};

inline ParsedTiff parseTiff(const Bytes& file, size_t at = 0) {
    ParsedTiff p;
    tabrix::MemoryInStream in(file.data(), file.size());
    in.seek(int64_t(at));
    tabrix::TiffDirectoryReader reader(in);
    if (!reader.readHeader() || !reader.readNextDirectory()) return p;
    p.order = reader.byteOrder();
    readDirectory(reader, p.page, 0);
    p.secondPage = reader.readNextDirectory();
    p.ok = true;
    return p;
}

// The strips' bytes one after the other.
inline Bytes stripBytes(const Bytes& file, const Directory& page) {
    Bytes out;
    const auto& offsets = page.values.at(273);
    const auto& counts = page.values.at(279);
    for (size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
        const size_t o = size_t(offsets[i]), n = size_t(counts[i]);
        if (o + n > file.size()) return {};
        out.insert(out.end(), file.begin() + long(o), file.begin() + long(o + n));
    }
    return out;
}

}  // namespace tiffwrite_test
