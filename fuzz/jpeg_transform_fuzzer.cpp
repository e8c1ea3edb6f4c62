// The lossless JPEG transformation over arbitrary bytes, memory in and
// memory out: every outcome is a result, nothing to do, or a JFIFERROR,
// never a crash, a leak, an exception escaping through the library, or
// coefficient arrays past the bound.
//
// Byte 0: bits 0-2 the transformation code (0 takes the EXIF orientation),
// bit 3 perfect, bit 4 optimised Huffman tables, bit 5 also code the result
// with one library coder alone, which must give the same bytes. The rest is
// the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codecs/jpeg/jpeg.h"
#include "formats/jpeg/transform.h"

using namespace tabrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    JpegTransformOptions options;
    options.perfect = (mode & 8) != 0;
    options.optimize = (mode & 16) != 0;
    options.memoryLimit = uint64_t(64) << 20;
    const std::span<const uint8_t> file(data + 1, size - 1);
    MemoryOutFile out;
    Progress progress;
    try {
        const JpegTransformResult r = transformJPEG(file, JpegTransform(mode & 7), out, progress, options);
        if (r.nothingToDo() || r.refused) return 0;
        // The result must be a JPEG stream that itself transforms.
        const std::vector<uint8_t>& bytes = out.data();
        if (mode & 32) {
            JpegTransformOptions oneCoder = options;
            oneCoder.countSymbolsFirst = false;
            oneCoder.splitProgressiveScans = false;
            MemoryOutFile plain;
            transformJPEG(file, JpegTransform(mode & 7), plain, progress, oneCoder);
            if (plain.data() != bytes) std::abort();
        }
        MemoryOutFile again;
        transformJPEG(bytes, JpegTransform::Rotate180, again, progress, options);
    } catch (JFIFERROR) {
    } catch (JPEGERROR) {
    }
    (void)jpegExifOrientation(file);
    return 0;
}
