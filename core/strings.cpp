#include "core/strings.h"

#include <algorithm>
#include <iterator>

namespace tabrix {

namespace {

struct Entry {
    uint32_t id;
    const char* text;
};

// Sorted by id.
const Entry kStrings[] = {
#include "core/strings_table.inc"
};

const Entry* find(uint32_t id) {
    auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                               [](const Entry& e, uint32_t v) { return e.id < v; });
    return (it != std::end(kStrings) && it->id == id) ? it : nullptr;
}

}  // namespace

std::string_view loadString(uint32_t id) {
    const Entry* e = find(id);
    return e ? std::string_view(e->text) : std::string_view();
}

bool hasString(uint32_t id) { return find(id) != nullptr; }

}  // namespace tabrix
