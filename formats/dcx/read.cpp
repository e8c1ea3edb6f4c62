// Finds a page of a DCX file through its offset table and decodes it.
#include <algorithm>
#include <vector>

#include "core/image.h"
#include "formats/dcx/dcx.h"
#include "formats/pcx/pcx.h"

namespace tabrix {

std::unique_ptr<FileReader> DetectDCX::createReader(InStream& stream) const {
    return std::make_unique<ReadDCX>(stream);
}

void ReadDCX::read(ImageDocument& document, ReadProgress& progress) {
    document.formatCode = "DCX ";
    stream_.seek(0);
    if (stream_.read32LE() != kDCXMagic) throw PCXERROR::Invalid;
    std::vector<uint32_t> offsets;
    try {
        while (offsets.size() < kDCXMaxPages) {
            const uint32_t offset = stream_.read32LE();
            if (offset == 0) break;
            offsets.push_back(offset);
        }
    } catch (INFILEERROR e) {
        // A table cut off by the end of the file still names its pages.
        if (e != INFILEERROR::EndOfFile || offsets.empty()) throw;
    }
    document.pageCount = std::max<uint32_t>(uint32_t(offsets.size()), 1);
    const uint32_t page = std::max<uint32_t>(document.pageNumber, 1);
    if (page > offsets.size()) throw PCXERROR::DataIntegrity;

    const int64_t size = stream_.size();
    const int64_t fileEnd = size > 0 ? size - stream_.base() : 0;
    const int64_t start = offsets[page - 1];
    if (fileEnd > 0 && start >= fileEnd) throw PCXERROR::DataIntegrity;
    // A page ends where the page stored after it starts: with offsets out of
    // order the next one in the table may lie before it.
    int64_t end = fileEnd;
    for (const uint32_t offset : offsets)
        if (offset > start && (end <= 0 || offset < end)) end = offset;
    decodePCXPage(stream_, start, end, document, progress);
}

}  // namespace tabrix
