#include "core/strings.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <vector>

namespace tabrix {

namespace {

struct Source {
    uint32_t id;
    std::string_view text;
};

// Only read while the table below is built by the compiler.
constexpr Source kSource[] = {
#define STR(id, text) {id, text},
#define MSG(name, id, text) {id, text},
#include "core/strings_table.inc"
#undef STR
#undef MSG
};

constexpr size_t kTextBytes = [] {
    size_t n = 0;
    for (const Source& s : kSource) n += s.text.size() + 1;
    return n;
}();

// Every text in one block, each ended by a NUL, and entries that say where:
// a table of pointers would be relocated, and its pages copied, at every
// start of the program.
struct Table {
    char text[kTextBytes];
    struct Entry {
        uint32_t id, at, size;
    } entries[std::size(kSource)];
};

constexpr Table kTable = [] {
    Table t{};
    uint32_t at = 0;
    for (size_t i = 0; i < std::size(kSource); ++i) {
        const std::string_view text = kSource[i].text;
        for (size_t k = 0; k < text.size(); ++k) t.text[at + k] = text[k];
        t.entries[i] = {kSource[i].id, at, uint32_t(text.size())};
        at += uint32_t(text.size()) + 1;
    }
    return t;
}();

// Sorted by id: lookups are binary searches.
const Table::Entry* find(uint32_t id) {
    const auto* end = std::end(kTable.entries);
    const auto* it = std::lower_bound(std::begin(kTable.entries), end, id,
                                      [](const Table::Entry& e, uint32_t v) { return e.id < v; });
    return (it != end && it->id == id) ? it : nullptr;
}

}  // namespace

std::string_view loadString(uint32_t id) {
    const Table::Entry* e = find(id);
    return e ? std::string_view(kTable.text + e->at, e->size) : std::string_view();
}

bool hasString(uint32_t id) { return find(id) != nullptr; }

std::vector<StringEntry> allStrings() {
    std::vector<StringEntry> all;
    for (const Table::Entry& e : kTable.entries) all.push_back({e.id, kTable.text + e.at});
    return all;
}

}  // namespace tabrix
