// The program's string table: every message and label, keyed by its id.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix {

struct StringEntry {
    uint32_t id;
    const char* text;
};

// Empty when the id has no text.
std::string_view loadString(uint32_t id);
bool hasString(uint32_t id);

// The whole table in ascending id order.
std::vector<StringEntry> allStrings();

// Every message id by name (the MSG entries of the table).
namespace msg {
enum Id : uint32_t {
#define STR(id, text)
#define MSG(name, id, text) name = id,
#include "core/strings_table.inc"
#undef STR
#undef MSG
};
}  // namespace msg

}  // namespace tabrix
