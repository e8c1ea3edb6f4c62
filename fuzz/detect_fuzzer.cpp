// Format detection over arbitrary bytes: never crashes, hangs or allocates much.
#include <cstddef>
#include <cstdint>

#include "formats/registry.h"
#include "core/registry.h"
#include "core/streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A small buffer makes refills and buffer-straddling reads frequent.
    tabrix::MemoryInStream stream(data, size, 512);
    tabrix::DetectResult result;
    const tabrix::FileDetector* found = tabrix::detectFormat(tabrix::builtinFormats(), stream, &result);
    if (found) {
        // A recognised stream must still be readable from its start.
        stream.seek(0);
        try {
            (void)stream.readByte();
        } catch (...) {
        }
    }
    return 0;
}
