// The Photo CD 64Base extension over arbitrary bytes: INFO.IC, or the tables
// and coded sequences of a residual file. Either returns inside its input or
// throws a PCDERROR or an end of file, never writes outside the planes, and
// a parsed INFO.IC names only files that stay in their folder.
#include <cstdint>
#include <vector>

#include "core/streams.h"
#include "formats/pcd/ipe.h"

using namespace tabrix;

namespace {

void parse(const std::vector<uint8_t>& bytes) {
    const photocd::IpeInfo info = photocd::parseInfo(bytes.data(), bytes.size());
    if (info.layers.size() != 1 && info.layers.size() != 3) __builtin_trap();
    if (info.tables.size() != info.layers.size()) __builtin_trap();
    if (info.files.empty() || info.files.size() > photocd::kMaxIpeFiles) __builtin_trap();
    for (const std::string& name : info.files)
        if (!photocd::isPlainFileName(name)) __builtin_trap();
    for (const photocd::IpeLayer& layer : info.layers)
        for (const photocd::IpeRun& run : layer.runs)
            if (run.file >= info.files.size() || run.sequences == 0) __builtin_trap();
}

// The first bytes pick the planes' size, the tables, the layer geometry and
// the number of sequences, small so that rows and sequences reach past them.
void apply(const std::vector<uint8_t>& bytes, uint8_t choice) {
    if (bytes.size() < 3) return;
    photocd::IpeInfo info;
    info.tables.resize(choice & 1 ? 3 : 1);
    photocd::IpeLayer layer;
    layer.sequenceLength = 1 + bytes[0] % 64;
    layer.columnOffset = bytes[1] % 32;
    const uint32_t sequences = 1 + bytes[2] % 16;
    size_t at = 3;
    for (photocd::Lookup& t : info.tables) at = photocd::readTable(bytes.data(), bytes.size(), at, t);
    photocd::Planes planes;
    planes.resize(16u << ((choice >> 1) & 3), 4u << ((choice >> 3) & 3));
    uint32_t seen = 0;
    const uint64_t end =
        photocd::applySequences(bytes.data() + at, bytes.size() - at, sequences, info, layer, planes, seen);
    if (end > bytes.size() - at) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // An exact copy: ASan sees a read one byte past the input.
    const std::vector<uint8_t> bytes(data + 1, data + size);
    try {
        if (data[0] & 0x80)
            parse(bytes);
        else
            apply(bytes, data[0]);
    } catch (const PCDERROR&) {
    } catch (const INFILEERROR&) {
    }
    return 0;
}
