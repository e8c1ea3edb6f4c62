#include "core/strings.h"

#include <algorithm>
#include <iterator>

namespace tabrix {

namespace {

// Sorted by id: lookups are binary searches.
const StringEntry kStrings[] = {
#define STR(id, text) {id, text},
#define MSG(name, id, text) {id, text},
#include "core/strings_table.inc"
#undef STR
#undef MSG
};

const StringEntry* find(uint32_t id) {
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const StringEntry& e, uint32_t v) { return e.id < v; });
    return (it != std::end(kStrings) && it->id == id) ? it : nullptr;
}

}  // namespace

std::string_view loadString(uint32_t id) {
    const StringEntry* e = find(id);
    return e ? std::string_view(e->text) : std::string_view();
}

bool hasString(uint32_t id) { return find(id) != nullptr; }

std::span<const StringEntry> allStrings() { return kStrings; }

}  // namespace tabrix
