// Named user preferences with compiled-in defaults, one static record per setting.
//
// A record is declared next to the code that reads it, by a path listed in
// core/settings_table.h, which gives its default:
//     constinit const NumericSetting kJpegQuality{"SaveOptions\\JFIF\\Quality"};
// Everything before the last backslash of the path names the key, the rest
// names the value. Only values that differ from their default are stored.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/formatcode.h"
#include "core/settings_table.h"

namespace tabrix {

class SettingRecord;

namespace settings {

// A stored value is a 32-bit number or a UTF-8 text; a record that finds the
// other kind uses its default.
using StoredValue = std::variant<uint32_t, std::string>;

// An open key of the store. It holds no resource, so there is nothing to close.
struct StoreKey {
    std::string subkey;
};

// The back end, as replaceable entries. Reads go through openKey and
// queryValue; a write is createKey followed by setValue or deleteValue.
// Every entry returns false on failure; a back end reports its own failures.
struct StoreFunctions {
    bool (*createKey)(std::string_view subkey, StoreKey& key);  // for writing, created when missing
    bool (*deleteValue)(const StoreKey& key, std::string_view name);
    bool (*openKey)(std::string_view subkey, StoreKey& key);  // for reading; false when missing
    bool (*queryValue)(const StoreKey& key, std::string_view name, StoredValue& value);
    bool (*setValue)(const StoreKey& key, std::string_view name, const StoredValue& value);
    // Forgets what the back end keeps in memory (tests); may be null.
    void (*forget)() = nullptr;
};

// Until a store is set (the program sets the settings file at start-up),
// every record reads its default and writes go nowhere. Call before any
// worker runs; records already read keep their cached values.
void setStore(const StoreFunctions& functions);
const StoreFunctions& store();

// A "KEY=VALUE" override for this run only: never written, and it wins over
// the store. VALUE is a decimal number, a double-quoted text with the escapes
// of the settings file, or else taken literally as text; a yes/no setting
// also takes yes, no, on, off, true and false in any case. False when there is
// no '=' or the key has an empty part. A value the table's setting cannot take
// is dropped ("setting \"K\" takes ..., not \"V\"; ignored"), and a key the
// table lacks is kept, since a record may still read it ("unknown setting \"K\"");
// either puts its text in warning, which is emptied otherwise. Meant for start-up, before workers run.
bool addOverride(std::string_view keyEqualsValue, std::string* warning = nullptr);
void clearOverrides();

// Forgets every cached value (and the file store's parsed copy), so the next
// read goes to the store again. Not safe while other threads read settings.
void resetCachesForTesting();

// Format codes are stored as four characters, the first in the lowest byte.
constexpr uint32_t codeValue(FormatCode code) {
    return uint32_t(uint8_t(code.c[0])) | uint32_t(uint8_t(code.c[1])) << 8 | uint32_t(uint8_t(code.c[2])) << 16 |
           uint32_t(uint8_t(code.c[3])) << 24;
}
constexpr FormatCode codeFromValue(uint32_t v) {
    FormatCode f;
    for (int i = 0; i < 4; ++i) f.c[size_t(i)] = char(uint8_t(v >> (8 * i)));
    return f;
}

// Splits a setting path at its last backslash into key and value name.
void splitPath(std::string_view path, std::string_view& subkey, std::string_view& name);
// Keys and value names match without regard to ASCII case, as they always have.
bool sameName(std::string_view a, std::string_view b);

// The text form of a value, shared by the settings file and overrides: a
// decimal number (a leading '-' wraps to 32 bits) or a double-quoted text with
// \\ \" \n \r \t and \xHH escapes. parseValueText is false for anything else.
bool parseValueText(std::string_view text, StoredValue& value);
std::string formatValueText(const StoredValue& value);
// parseValueText, and for a yes/no setting of the table also the words
// yes, no, on, off, true and false in any case.
bool parseValueTextFor(std::string_view path, std::string_view text, StoredValue& value);

// What the setting at path cannot take, in words naming it ("setting \"P\"
// takes a number from 0 to 100, not 101"), or empty when value suits it. A
// path the table lacks gives "unknown setting \"P\"".
std::string valueProblem(std::string_view path, const StoredValue& value);
// The values a setting takes, in words: "yes or no (1 or 0)", "a number from 0 to 100".
std::string describeValues(const KnownSetting& setting);

}  // namespace settings

// Records link themselves into one list on first use so caches can be found
// again (overrides, tests, other records of the same path); a record that goes
// away unlinks itself.
class SettingRecord {
public:
    SettingRecord(const SettingRecord&) = delete;
    SettingRecord& operator=(const SettingRecord&) = delete;

    const char* path() const { return path_; }

protected:
    constexpr explicit SettingRecord(const char* path) : path_(path) {}
    ~SettingRecord();

    void ensureRegistered() const;
    // Called with the settings lock held. Without release, memory a reader
    // may still hold stays allocated.
    virtual void dropCache(bool release) const = 0;
    // Takes a value just set through another record of the same path.
    virtual void adopt(const settings::StoredValue& value) const = 0;
    // With the settings lock held.
    void shareWithSamePath(const settings::StoredValue& value) const;

private:
    friend void settings::resetCachesForTesting();
    friend bool settings::addOverride(std::string_view, std::string*);
    friend void settings::clearOverrides();

    const char* path_;
    mutable std::atomic<bool> registered_{false};
    mutable const SettingRecord* next_ = nullptr;
};

class NumericSetting : public SettingRecord {
public:
    // Colour settings hold 0xBBGGRR (red lowest); pictures use 0x00RRGGBB.
    uint32_t getColour() const {
        const uint32_t v = get();
        return ((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF);
    }
    consteval explicit NumericSetting(const char* path)
        : NumericSetting(path, settings::known(path, false).defaultNumber) {}
    // For a path the table does not list (tests).
    constexpr NumericSetting(const char* path, uint32_t defaultValue) : SettingRecord(path), default_(defaultValue) {}
    ~NumericSetting() = default;

    // The cached value; the first call reads the store. Safe from any thread.
    uint32_t get() const {
        if (cached_.load(std::memory_order_acquire)) return cache_.load(std::memory_order_relaxed);
        return fill();
    }
    bool enabled() const { return get() != 0; }
    // Stores value (or removes it when it equals the default) unless it is
    // already current; returns it. A failed write still changes the cache.
    uint32_t set(uint32_t value) const;

    uint32_t defaultValue() const { return default_; }

private:
    uint32_t fill() const;
    void dropCache(bool release) const override;
    void adopt(const settings::StoredValue& value) const override;

    uint32_t default_;
    mutable std::atomic<uint32_t> cache_{0};
    mutable std::atomic<bool> cached_{false};
};

class TextSetting : public SettingRecord {
public:
    consteval explicit TextSetting(const char* path) : TextSetting(path, settings::known(path, true).defaultText) {}
    constexpr TextSetting(const char* path, const char* defaultValue)
        : SettingRecord(path), default_(defaultValue ? defaultValue : "") {}
    ~TextSetting();

    std::string get() const;
    std::string set(std::string_view value) const;

    std::string_view defaultValue() const { return default_; }

private:
    // Replaced values stay allocated until the record goes away (or caches
    // are reset), so a reader never holds a freed string.
    struct Node {
        std::string value;
        const Node* older;
    };
    const Node* fill() const;
    const Node* publish(std::string value) const;
    void dropCache(bool release) const override;
    void adopt(const settings::StoredValue& value) const override;

    const char* default_;
    mutable std::atomic<const Node*> cache_{nullptr};  // null until read
    mutable const Node* nodes_ = nullptr;              // every value ever cached
};

}  // namespace tabrix
