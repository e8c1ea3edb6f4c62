// The single-instance message reader over arbitrary bytes, fed whole and in
// pieces: both end in the same state, and a message read complete writes
// back to exactly the bytes it came from (the form has one way to say each
// list), within the limits.
//
// Byte 0: the piece size (0 means 1); the rest is the message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/single_instance.h"

using namespace tabrix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = std::max<size_t>(data[0], 1);
    const uint8_t* message = data + 1;
    const size_t length = size - 1;

    InstanceMessageReader whole;
    const auto state = whole.feed(message, length);

    InstanceMessageReader pieces;
    auto pieceState = pieces.feed(message, 0);
    for (size_t at = 0; at < length; at += piece) pieceState = pieces.feed(message + at, std::min(piece, length - at));
    if (pieceState != state) std::abort();

    if (state != InstanceMessageReader::State::Done) return 0;
    const std::vector<std::string> args = whole.take();
    if (pieces.take() != args) std::abort();
    if (args.size() > kMaxInstanceArguments || length > kMaxInstanceMessage) std::abort();
    if (encodeInstanceMessage(args) != std::string(reinterpret_cast<const char*>(message), length)) std::abort();
    return 0;
}
