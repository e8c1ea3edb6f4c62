// The program's string table: every message and label, keyed by its id.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tabrix {

struct StringEntry {
    uint32_t id;
    const char* text;
};

// Empty when the id has no text.
std::string_view loadString(uint32_t id);
bool hasString(uint32_t id);

// The whole table in ascending id order.
std::span<const StringEntry> allStrings();

// Message ids used across the core.
namespace msg {
constexpr uint32_t UnrecognizedFormat = 12000;
constexpr uint32_t DiskFull = 12003;
constexpr uint32_t FileIOError = 12005;
constexpr uint32_t UnexpectedEndOfFile = 12006;
constexpr uint32_t UnexpectedBinaryData = 12007;
constexpr uint32_t UnknownError = 12015;
constexpr uint32_t ImageTooLarge = 12257;
constexpr uint32_t InsufficientMemory = 12258;
}  // namespace msg

}  // namespace tabrix
