/*
 * Turns chord text into normalised KeyChord values and back, and builds the map from chord to
 * action. kKeySettings gives each action its Keys\<Name> setting, default and help line. build
 * reads the values that differ from their defaults first and the rest second into one hash map, so
 * each chord has at most one action, while chords_ keeps each action's chords in the order its
 * setting lists them. parseChord strips the modifier words and hands the key to makeChord, the one
 * place where case and Shift are normalised, so chords the window reports and chords the settings
 * write compare equal in lookup.
 */
#include "viewer/key_bindings.h"

#include <array>
#include <cassert>

#include "core/settings.h"
#include "core/settings_table.h"

namespace tabrix::view {

namespace {

// The settings table holds each action's default keys and help line; a name
// missing there fails to compile here.
#define TABRIX_KEY_SETTING(name) TextSetting{"Keys\\" #name},
// Indexed by the KeyAction value: the macro lists the actions in the same order as the enum, and
// the assert below holds the two lengths equal.
constinit const TextSetting kKeySettings[] = {TABRIX_KEY_ACTIONS(TABRIX_KEY_SETTING)};
#undef TABRIX_KEY_SETTING
static_assert(std::size(kKeySettings) == kKeyActionCount);

// Matched in any case by makeChord, which stores the spelling given here; every name is longer
// than one character, so none collides with a single-character key.
constexpr std::string_view kKeyNames[] = {
    "Space",  "BackSpace", "Tab",    "Return", "Escape", "Delete",      "Insert",      "Home",      "End",
    "PageUp", "PageDown",  "Left",   "Right",  "Up",     "Down",        "F1",          "F2",        "F3",
    "F4",     "F5",        "F6",     "F7",     "F8",     "F9",          "F10",         "F11",       "F12",
    "KP_0",   "KP_1",      "KP_2",   "KP_3",   "KP_4",   "KP_5",        "KP_6",        "KP_7",      "KP_8",
    "KP_9",   "KP_Add",    "KP_Subtract",      "KP_Multiply",   "KP_Divide", "KP_Enter",    "KP_Decimal",
};

constexpr std::pair<std::string_view, std::string_view> kMouseHelp[] = {
    {"Ctrl+wheel", "zoom at the pointer"},
    {"Wheel", "next/previous file"},
    {"Drag", "scroll"},
    {"Drop a file", "open it"},
};

// The order here is the order formatChord writes modifiers: Ctrl, then Alt, then Shift.
constexpr std::pair<std::string_view, uint8_t> kModifierNames[] = {{"Ctrl", kCtrl}, {"Alt", kAlt}, {"Shift", kShift}};

// ASCII only and independent of the locale: any byte outside the letter range passes unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// ASCII case-insensitive equality, used for key names, modifier words and "none".
bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits on runs of blanks and tabs and drops empty pieces: "  a\tb " gives "a" and "b", and an
// empty or all-blank value gives no tokens. The views point into text, so text must outlive the
// result.
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isBlank(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !isBlank(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::span<const std::string_view> keyNames() { return kKeyNames; }

std::optional<KeyChord> makeChord(uint8_t modifiers, std::string_view key) {
    // Any bit beyond the three modifiers makes the input not a chord.
    if (modifiers & ~(kCtrl | kAlt | kShift)) return std::nullopt;
    if (key.size() == 1) {
        char c = key[0];
        // Rejects control characters, the blank, DEL and bytes above 127, which fall below the
        // blank when char is signed and above '~' when it is not.
        if (c <= ' ' || c > '~') return std::nullopt;
        // With Ctrl or Alt an upper-case letter becomes the lower-case one plus Shift: Ctrl with
        // "Z" gives Ctrl+Shift with "z"; a lower-case letter or other character is kept as it is.
        if (modifiers & (kCtrl | kAlt)) {
            if (c >= 'A' && c <= 'Z') {
                c = lower(c);
                modifiers |= kShift;
            }
        } else if (modifiers & kShift) {
            // What Shift makes of anything but a letter depends on the keyboard.
            if (lower(c) == upper(c)) return std::nullopt;
            // Shift alone on a letter folds into the letter: Shift with "a" gives "A" with no
            // modifiers, equal to a plain "A".
            c = upper(c);
            modifiers = 0;
        }
        return KeyChord{modifiers, std::string(1, c)};
    }
    // A key name keeps every modifier it was given, Shift included.
    for (std::string_view name : kKeyNames)
        if (sameWord(name, key)) return KeyChord{modifiers, std::string(name)};
    return std::nullopt;
}

// Takes one known modifier word before each '+' and passes the rest to makeChord. For "Ctrl++" the
// '+' at index 4 is not last, so Ctrl is taken and "+" remains; its '+' is at index 0, which ends
// the loop. An unknown word stops the loop and leaves "Foo+a" whole, which makeChord rejects.
std::optional<KeyChord> parseChord(std::string_view text) {
    uint8_t modifiers = 0;
    // A '+' at the very start, or one that ends the text, belongs to the key.
    for (size_t plus; (plus = text.find('+')) != std::string_view::npos && plus > 0 && plus + 1 < text.size();) {
        const std::string_view word = text.substr(0, plus);
        uint8_t bit = 0;
        for (const auto& [name, b] : kModifierNames)
            if (sameWord(name, word)) bit = b;
        if (!bit) break;
        // A repeated modifier such as "Ctrl+ctrl+a" is refused, not merged.
        if (modifiers & bit) return std::nullopt;
        modifiers |= bit;
        text.remove_prefix(plus + 1);
    }
    return makeChord(modifiers, text);
}

// Writes text that parseChord reads back to an equal chord: modifiers Ctrl and Shift with key "z"
// give "Ctrl+Shift+z".
std::string formatChord(const KeyChord& chord) {
    std::string out;
    for (const auto& [name, bit] : kModifierNames)
        if (chord.modifiers & bit) (out += name) += '+';
    return out + chord.key;
}

std::string formatChords(const std::vector<KeyChord>& chords) {
    std::string out;
    for (const KeyChord& c : chords) {
        if (!out.empty()) out += ' ';
        out += formatChord(c);
    }
    return out;
}

std::string_view actionName(KeyAction action) {
    assert(size_t(action) < kKeyActionCount);
    // The path starts with the five characters "Keys\", as the macro above builds it.
    return std::string_view(kKeySettings[size_t(action)].path()).substr(5);  // after "Keys\"
}

std::string_view actionHelp(KeyAction action) {
    // Filled once, on the first call, with the settings registry's meaning for each key setting.
    static const std::array<std::string_view, kKeyActionCount> help = [] {
        std::array<std::string_view, kKeyActionCount> h;
        for (size_t i = 0; i < kKeyActionCount; ++i) h[i] = settings::findKnown(kKeySettings[i].path())->meaning;
        return h;
    }();
    assert(size_t(action) < kKeyActionCount);
    return help[size_t(action)];
}

std::string settingPath(KeyAction action) {
    assert(size_t(action) < kKeyActionCount);
    return kKeySettings[size_t(action)].path();
}

std::span<const std::pair<std::string_view, std::string_view>> mouseHelp() { return kMouseHelp; }

// Feeds every default in as not set by the user and without warnings, so a chord two defaults
// share goes to the earlier action in table order.
KeyBindings KeyBindings::defaults() {
    std::vector<std::string> values;
    for (const TextSetting& s : kKeySettings) values.emplace_back(s.defaultValue());
    return build(values, std::vector<bool>(kKeyActionCount, false), nullptr);
}

KeyBindings KeyBindings::fromSettings(std::vector<std::string>* warnings) {
    std::vector<std::string> values;
    std::vector<bool> fromUser;
    for (const TextSetting& s : kKeySettings) {
        values.push_back(s.get());
        // A value textually equal to its default counts as not set by the user, even when the user
        // wrote it.
        fromUser.push_back(values.back() != s.defaultValue());
    }
    return build(values, fromUser, warnings);
}

KeyBindings KeyBindings::build(const std::vector<std::string>& values, const std::vector<bool>& fromUser,
                               std::vector<std::string>* warnings) {
    auto warn = [&](size_t action, std::string_view token, std::string_view why) {
        if (warnings)
            warnings->push_back("setting \"" + std::string(kKeySettings[action].path()) + "\": \"" +
                                std::string(token) + "\" " + std::string(why) + "; ignored");
    };
    KeyBindings b;
    // The user's settings first, so their chords are taken before the defaults'.
    for (bool userPass : {true, false}) {
        for (size_t a = 0; a < kKeyActionCount; ++a) {
            if (fromUser[a] != userPass) continue;
            for (std::string_view token : tokens(values[a])) {
                if (sameWord(token, "none")) continue;
                std::optional<KeyChord> chord = parseChord(token);
                if (!chord) {
                    // Reported in both passes, so a malformed default is warned about as well.
                    warn(a, token, "is not a key");
                    continue;
                }
                const auto [at, added] = b.actions_.emplace(*chord, KeyAction(a));
                if (added) {
                    b.chords_[a].push_back(std::move(*chord));
                } else if (at->second != KeyAction(a) && userPass) {
                    warn(a, token, "is already the key of \"" + std::string(kKeySettings[size_t(at->second)].path()) + "\"");
                }
                // A default chord a setting took elsewhere is simply gone.
            }
        }
    }
    return b;
}

std::optional<KeyAction> KeyBindings::lookup(const KeyChord& chord) const {
    const auto at = actions_.find(chord);
    if (at == actions_.end()) return std::nullopt;
    return at->second;
}

const std::vector<KeyChord>& KeyBindings::chords(KeyAction action) const {
    assert(size_t(action) < kKeyActionCount);
    return chords_[size_t(action)];
}

std::vector<std::pair<std::string, std::string>> KeyBindings::helpRows() const {
    std::vector<std::pair<std::string, std::string>> rows;
    std::string_view lastHelp;
    for (size_t a = 0; a < kKeyActionCount; ++a) {
        if (chords_[a].empty()) continue;
        const std::string_view help = actionHelp(KeyAction(a));
        const std::string keys = formatChords(chords_[a]);
        // lastHelp changes only at actions that have keys, so an action left without a key between
        // two with the same help does not split their row; a run of equal help lines gives one row
        // holding all their keys.
        if (!rows.empty() && help == lastHelp)
            (rows.back().first += ' ') += keys;
        else
            rows.emplace_back(keys, std::string(help));
        lastHelp = help;
    }
    for (const auto& [what, does] : kMouseHelp) rows.emplace_back(std::string(what), std::string(does));
    return rows;
}

}  // namespace tabrix::view
