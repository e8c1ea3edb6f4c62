// Setting records: lazy lock-free caches over a replaceable store, plus run-time overrides.
#include "core/settings.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tabrix {

namespace {

// Guards the record list, cache fills, the overrides and the store table.
// Reads of a cached value never take it.
std::mutex gLock;
// One set() at a time from check to stored value, so the store ends with the
// value the cache holds. Held during file I/O, which is why it is not gLock.
std::mutex gWriteLock;

// Head of a singly linked list of registered records, newest first. Records link themselves in
// ensureRegistered and unlink in their destructor.
const SettingRecord* gRecords = nullptr;

struct Override {
    std::string path;
    settings::StoredValue value;
};
// Appended in order; lookup scans from the back, so the latest override for a path wins.
std::vector<Override> gOverrides;

settings::StoreFunctions gCustomStore{};
bool gHaveCustomStore = false;

bool noCreateKey(std::string_view, settings::StoreKey&) { return false; }
bool noDeleteValue(const settings::StoreKey&, std::string_view) { return false; }
bool noOpenKey(std::string_view, settings::StoreKey&) { return false; }
bool noQueryValue(const settings::StoreKey&, std::string_view, settings::StoredValue&) { return false; }
bool noSetValue(const settings::StoreKey&, std::string_view, const settings::StoredValue&) { return false; }
// Until setStore is called, every open, create and query fails. Settings then read as defaults,
// and set() changes only the caches.
constexpr settings::StoreFunctions kNoStore{noCreateKey, noDeleteValue, noOpenKey, noQueryValue, noSetValue};

// Callers hold gLock. writeStored copies the result so it can call the store after releasing the
// lock.
const settings::StoreFunctions& currentStore() { return gHaveCustomStore ? gCustomStore : kNoStore; }

// Only spaces and tabs count as blanks.
std::string_view trimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// With gLock held. False when neither an override nor the store has a value.
bool lookup(const char* path, settings::StoredValue& value) {
    // Overrides are searched before the store, so an override hides a stored value of the same
    // path.
    for (auto it = gOverrides.rbegin(); it != gOverrides.rend(); ++it) {
        if (settings::sameName(it->path, path)) {
            value = it->value;
            return true;
        }
    }
    std::string_view subkey, name;
    // A path without a backslash has an empty subkey and is its own name.
    settings::splitPath(path, subkey, name);
    const settings::StoreFunctions& store = currentStore();
    settings::StoreKey key;
    // Both the key and the value must exist. openKey only opens, whereas writeStored uses
    // createKey.
    return store.openKey(subkey, key) && store.queryValue(key, name, value);
}

// With gWriteLock held. No value means "back to the default": remove it.
void writeStored(const char* path, const std::optional<settings::StoredValue>& value) {
    settings::StoreFunctions store;
    {
        std::lock_guard lock(gLock);
        // Copied so the store's calls, which may do file I/O, run without gLock.
        store = currentStore();
    }
    std::string_view subkey, name;
    settings::splitPath(path, subkey, name);
    settings::StoreKey key;
    // If the key cannot be created, the write is dropped silently, while the caches already hold
    // the new value.
    if (!store.createKey(subkey, key)) return;
    if (value)
        store.setValue(key, name, *value);
    else
        store.deleteValue(key, name);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseNumber(std::string_view s, uint32_t& out) {
    bool negative = !s.empty() && s.front() == '-';
    if (negative) s.remove_prefix(1);
    // Ten digits at most bounds v below 10^10, so it cannot overflow 64 bits before the range
    // check.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    // Negative numbers go down to -2147483648 and are kept as two's complement: "-1" gives
    // 0xFFFFFFFF.
    if (negative ? v > 0x80000000u : v > 0xFFFFFFFFu) return false;
    out = negative ? uint32_t(0) - uint32_t(v) : uint32_t(v);
    return true;
}

bool parseQuoted(std::string_view s, std::string& out) {
    // The text must be wrapped in double quotes, which are dropped.
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    s = s.substr(1, s.size() - 2);
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') return false;  // an unescaped quote ends the text early
        if (c != '\\') {
            out += c;
            continue;
        }
        // A backslash as the last character inside the quotes is an error.
        if (++i == s.size()) return false;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                // \x needs exactly two hex digits of either case: \x1f becomes byte 0x1F.
                int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
                int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
                if (hi < 0 || lo < 0) return false;
                out += char(hi * 16 + lo);
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}


// Words are compared with sameName, the same rule used for setting paths.
bool isFlagWord(std::string_view text, uint32_t& out) {
    static constexpr std::pair<std::string_view, uint32_t> kWords[] = {
        {"yes", 1}, {"no", 0}, {"on", 1}, {"off", 0}, {"true", 1}, {"false", 0}};
    for (const auto& [word, value] : kWords) {
        if (settings::sameName(text, word)) {
            out = value;
            return true;
        }
    }
    return false;
}

// A value of the setting's own kind; the range is checked apart.
bool ofKind(const settings::KnownSetting& k, const settings::StoredValue& value) {
    // Text settings take only strings, and every other kind takes only numbers.
    return std::holds_alternative<std::string>(value) == (k.kind == settings::Kind::Text);
}

// Both bounds are inclusive.
bool inRange(const settings::KnownSetting& k, uint32_t n) { return n >= k.min && n <= k.max; }

std::string unsuitable(const settings::KnownSetting& k, std::string_view shown) {
    return "setting \"" + std::string(k.path) + "\" takes " + settings::describeValues(k) + ", not " +
           std::string(shown);
}

}  // namespace

namespace settings {

const KnownSetting& settingMissingFromTheTable() {
    // A shared empty Text entry with range 0..0, returned by reference so callers get an object
    // instead of null.
    static const KnownSetting kNone{"", Kind::Text, 0, "", 0, 0, "", ""};
    return kNone;
}

void splitPath(std::string_view path, std::string_view& subkey, std::string_view& name) {
    // The last backslash separates the value name: "A\B\C" gives subkey "A\B" and name "C".
    size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos) {
        subkey = {};
        name = path;
    } else {
        subkey = path.substr(0, cut);
        name = path.substr(cut + 1);
    }
}

bool sameName(std::string_view a, std::string_view b) { return samePath(a, b); }

bool parseValueText(std::string_view text, StoredValue& value) {
    // A leading quote commits to text. Anything else must parse as a number, so an unquoted word
    // fails here.
    if (!text.empty() && text.front() == '"') {
        std::string s;
        if (!parseQuoted(text, s)) return false;
        value = std::move(s);
        return true;
    }
    uint32_t n;
    if (!parseNumber(text, n)) return false;
    value = n;
    return true;
}

bool parseValueTextFor(std::string_view path, std::string_view text, StoredValue& value) {
    // Flag words such as "on" are accepted only for paths the table knows as flags.
    if (parseValueText(text, value)) return true;
    const KnownSetting* k = findKnown(path);
    uint32_t n;
    if (!k || k->kind != Kind::Flag || !isFlagWord(text, n)) return false;
    value = n;
    return true;
}

std::string describeValues(const KnownSetting& k) {
    switch (k.kind) {
        case Kind::Flag: return "yes or no (1 or 0)";
        case Kind::Number:
            // The full 32-bit range is described without bounds.
            if (k.min == 0 && k.max == 0xFFFFFFFF) return "a number";
            return "a number from " + std::to_string(k.min) + " to " + std::to_string(k.max);
        case Kind::Choice: return "a choice from 0 to " + std::to_string(k.max);
        case Kind::Colour: return "a colour 0xBBGGRR from 0 to " + std::to_string(k.max);
        case Kind::Text: return "a text";
    }
    return {};
}

std::string valueProblem(std::string_view path, const StoredValue& value) {
    const KnownSetting* k = findKnown(path);
    if (!k) return "unknown setting \"" + std::string(path) + "\"";
    const uint32_t* n = std::get_if<uint32_t>(&value);
    // An empty result means acceptable: the right kind and, for a number, within the range.
    if (ofKind(*k, value) && (!n || inRange(*k, *n))) return {};
    return unsuitable(*k, formatValueText(value));
}

std::string formatValueText(const StoredValue& value) {
    if (const uint32_t* n = std::get_if<uint32_t>(&value)) return std::to_string(*n);
    // The escapes mirror parseQuoted, and other control bytes become \xHH, so parseValueText reads
    // the output back to the same string.
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : std::get<std::string>(value)) {
        unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    out += "\\x";
                    out += kHex[u >> 4];
                    out += kHex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

void setStore(const StoreFunctions& functions) {
    std::lock_guard lock(gLock);
    // Replaces any earlier store without dropping caches, so already cached values stay until
    // their next dropCache.
    gCustomStore = functions;
    gHaveCustomStore = true;
}

const StoreFunctions& store() {
    std::lock_guard lock(gLock);
    return currentStore();
}

bool addOverride(std::string_view keyEqualsValue, std::string* warning) {
    size_t eq = keyEqualsValue.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trimBlanks(keyEqualsValue.substr(0, eq));
    std::string_view text = trimBlanks(keyEqualsValue.substr(eq + 1));
    if (key.empty()) return false;
    // Rejects a leading, trailing or doubled backslash: "A\\B" has an empty part between the two.
    for (size_t start = 0;;) {
        size_t end = key.find('\\', start);
        if (end == start || start == key.size()) return false;  // an empty part
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    StoredValue value;
    const KnownSetting* known = findKnown(key);
    // Text that parses neither way is kept as raw text. A quoted text that fails to parse is
    // refused instead.
    if (!parseValueTextFor(key, text, value)) {
        if (!text.empty() && text.front() == '"') return false;  // a text meant to be quoted
        value = std::string(text);
    }
    // A text setting takes an unquoted number as the text it is.
    if (known && known->kind == Kind::Text && std::holds_alternative<uint32_t>(value) && text.front() != '"')
        value = std::string(text);
    std::string problem = valueProblem(key, value);
    // The words as given read better than the number they were taken for.
    if (known && !problem.empty()) problem = unsuitable(*known, "\"" + std::string(text) + "\"") + "; ignored";
    if (warning) *warning = problem;
    // A problem with a known setting skips storing it. A path the table does not know still gets a
    // warning but is stored.
    if (known && !problem.empty()) return true;
    std::lock_guard lock(gLock);
    gOverrides.push_back({std::string(key), std::move(value)});
    // Only records with this path lose their caches; they refill, and see the override, on their
    // next read.
    for (const SettingRecord* r = gRecords; r; r = r->next_)
        if (sameName(r->path(), key)) r->dropCache(false);
    return true;
}

void clearOverrides() {
    std::lock_guard lock(gLock);
    gOverrides.clear();
    for (const SettingRecord* r = gRecords; r; r = r->next_) r->dropCache(false);
}

void resetCachesForTesting() {
    {
        std::lock_guard lock(gLock);
        // true also frees each text setting's kept nodes.
        for (const SettingRecord* r = gRecords; r; r = r->next_) r->dropCache(true);
    }
    settings::StoreFunctions store;
    {
        std::lock_guard lock(gLock);
        store = currentStore();
    }
    // forget is optional in a store and runs outside gLock.
    if (store.forget) store.forget();
}

}  // namespace settings

SettingRecord::~SettingRecord() {
    // A record that was never read was never linked, so there is nothing to unlink.
    if (!registered_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(gLock);
    // Walking links by address makes removing the head the same step as removing an inner record.
    for (const SettingRecord** link = &gRecords; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

void SettingRecord::ensureRegistered() const {
    // Fast path without the lock. The second check under gLock stops two threads from linking one
    // record twice.
    if (registered_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(gLock);
    if (registered_.load(std::memory_order_relaxed)) return;
    next_ = gRecords;
    gRecords = this;
    registered_.store(true, std::memory_order_release);
}

uint32_t NumericSetting::fill() const {
    ensureRegistered();
    std::lock_guard lock(gLock);
    // Checked again under the lock, so only one fill reads the store.
    if (!cached_.load(std::memory_order_relaxed)) {
        settings::StoredValue stored;
        uint32_t value = default_;
        // A number the table's setting cannot take counts as absent too.
        const settings::KnownSetting* known = settings::findKnown(path());
        if (lookup(path(), stored))
            if (const uint32_t* n = std::get_if<uint32_t>(&stored))
                if (!known || known->kind == settings::Kind::Text || inRange(*known, *n)) value = *n;
        cache_.store(value, std::memory_order_relaxed);
        // The flag is stored with release after the value, so a reader that sees the flag set also
        // sees the value.
        cached_.store(true, std::memory_order_release);
    }
    return cache_.load(std::memory_order_relaxed);
}

void SettingRecord::shareWithSamePath(const settings::StoredValue& value) const {
    // Caller holds gLock. Records of the same path adopt the new value, so their caches agree
    // without reading the store.
    for (const SettingRecord* r = gRecords; r; r = r->next_)
        if (r != this && settings::sameName(r->path_, path_)) r->adopt(value);
}

uint32_t NumericSetting::set(uint32_t value) const {
    std::lock_guard write(gWriteLock);
    // Under gWriteLock the check and the write form one step, and setting the value already held
    // writes nothing.
    if (get() == value) return value;
    {
        // Two records may name one setting; both see the change even when
        // the write fails.
        std::lock_guard lock(gLock);
        cache_.store(value, std::memory_order_relaxed);
        shareWithSamePath(value);
    }
    // A value equal to the default removes the stored entry instead of writing it.
    writeStored(path(), value == default_ ? std::nullopt : std::optional<settings::StoredValue>(value));
    return value;
}

// The flag is ignored, since a number cache holds nothing to free.
void NumericSetting::dropCache(bool) const { cached_.store(false, std::memory_order_release); }

void NumericSetting::adopt(const settings::StoredValue& value) const {
    if (const uint32_t* n = std::get_if<uint32_t>(&value)) {
        // A text value from a same-path record is not a number, so the else branch drops the cache
        // for a refill from the store.
        cache_.store(*n, std::memory_order_relaxed);
        cached_.store(true, std::memory_order_release);
    } else {
        dropCache(false);
    }
}

// Frees every node this record published.
TextSetting::~TextSetting() { dropCache(true); }

std::string TextSetting::get() const {
    // The acquire load pairs with publish's release store, so the node's string is complete when
    // read without the lock.
    const Node* n = cache_.load(std::memory_order_acquire);
    if (!n) n = fill();
    // Returns a copy. The node outlives later publishes because old nodes stay on nodes_ until
    // dropCache(true).
    return n->value;
}

const TextSetting::Node* TextSetting::fill() const {
    ensureRegistered();
    std::lock_guard lock(gLock);
    if (const Node* n = cache_.load(std::memory_order_relaxed)) return n;
    settings::StoredValue stored;
    std::string value = default_;
    if (lookup(path(), stored))
        if (std::string* s = std::get_if<std::string>(&stored)) value = std::move(*s);
    return publish(std::move(value));
}

// With gLock held.
const TextSetting::Node* TextSetting::publish(std::string value) const {
    // Each value gets a new node pushed onto nodes_. Older nodes are kept, so a reader holding the
    // previous pointer can still use it.
    const Node* n = new Node{std::move(value), nodes_};
    nodes_ = n;
    cache_.store(n, std::memory_order_release);
    return n;
}

std::string TextSetting::set(std::string_view value) const {
    std::lock_guard write(gWriteLock);
    if (get() == value) return std::string(value);
    {
        std::lock_guard lock(gLock);
        publish(std::string(value));
        // Passed as a string, so numeric records of the same path drop their caches instead of
        // adopting it.
        shareWithSamePath(std::string(value));
    }
    writeStored(path(), value == default_ ? std::nullopt : std::optional<settings::StoredValue>(std::string(value)));
    return std::string(value);
}

void TextSetting::dropCache(bool release) const {
    // A null cache_ makes the next get fill again; published nodes stay unless release is true.
    cache_.store(nullptr, std::memory_order_release);
    if (!release) return;
    while (const Node* n = nodes_) {
        nodes_ = n->older;
        delete n;
    }
}

void TextSetting::adopt(const settings::StoredValue& value) const {
    if (const std::string* s = std::get_if<std::string>(&value))
        publish(*s);
    else
        dropCache(false);
}

}  // namespace tabrix
