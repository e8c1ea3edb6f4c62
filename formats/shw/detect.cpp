#include "formats/shw/shw.h"

#include <cstring>

namespace tabrix {

[[gnu::hot]] bool DetectSHW::detect(InStream& stream, DetectResult* result) const {
    static constexpr char kFirstLine[16] = {'T', 'a', 'b', 'r', 'i', 'x', ' ', 'S',
                                            'l', 'i', 'd', 'e', 'S', 'h', 'o', 'w'};
    char head[16];
    stream.read(head, sizeof head);
    if (std::memcmp(head, kFirstLine, sizeof head) != 0) return false;
    if (result) {
        *result = DetectResult{};
        result->formatCode = "SSHW";
    }
    return true;
}

}  // namespace tabrix
