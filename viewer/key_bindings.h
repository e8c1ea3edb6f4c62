// The viewer's keyboard commands: one table of actions, each with the chords
// that run it, taken from the Keys\<Action> settings (their defaults are the
// built-in keys). The window looks chords up here, and the key help (the
// overlay, "tabrix --help keys", the README) is printed from here.
//
// A chord, as users write it in those settings:
//   - optional modifiers Ctrl+, Alt+ and Shift+, in any order and any case,
//     each at most once; written back in the order Ctrl+Alt+Shift+;
//   - then the key: either one printable ASCII character other than the blank,
//     case-sensitive ("r" and "R" are different chords), or a key name, in any
//     case on input and written as listed: Space, BackSpace, Tab, Return,
//     Escape, Delete, Insert, Home, End, PageUp, PageDown, Left, Right, Up,
//     Down, F1..F12, KP_0..KP_9, KP_Add, KP_Subtract, KP_Multiply, KP_Divide,
//     KP_Enter, KP_Decimal.
// "+" alone is the plus key and "Ctrl++" is Ctrl with plus; "++", "Ctrl+",
// "Ctrl+Ctrl+a" and an unknown name are not chords.
//
// A shifted character is the character itself: without Ctrl or Alt the
// window reports "A", not Shift with "a", so "Shift+a" is read as "A", and
// Shift with any other character ("Shift+1") is not a chord, since what it
// types depends on the keyboard. With Ctrl or Alt the window reports the
// unshifted key with Shift as a modifier, so a letter there is written
// lower-case: "Ctrl+Z" is read as "Ctrl+Shift+z". Key names keep Shift
// ("Shift+Tab").
//
// A setting holds chords separated by blanks; "none" stands for no chord, so
// an empty value or "none" leaves the action without a key.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tabrix::view {

// In the order of the key help; each names its setting, Keys\<name>.
#define TABRIX_KEY_ACTIONS(X)                                                                                     \
    X(ZoomIn) X(ZoomOut) X(Fit) X(ActualSize) X(LockZoom) X(Next) X(Previous) X(NextFile) X(PreviousFile) X(First) \
    X(Last) X(FullScreen) X(ScrollLeft) X(ScrollRight) X(ScrollUp) X(ScrollDown) X(RotateClockwise)                \
    X(RotateCounterClockwise) X(Mirror) X(Flip) X(Undo) X(SaveAs) X(Info) X(Help) X(Quit) X(PauseAnimation)        \
    X(NextFrame) X(PreviousFrame) X(Slideshow) X(SlowerSlideshow) X(FasterSlideshow)

enum class KeyAction : uint8_t {
#define TABRIX_KEY_ACTION_ENUM(name) name,
    TABRIX_KEY_ACTIONS(TABRIX_KEY_ACTION_ENUM)
#undef TABRIX_KEY_ACTION_ENUM
    Count
};
constexpr size_t kKeyActionCount = size_t(KeyAction::Count);

enum KeyModifier : uint8_t { kCtrl = 1, kAlt = 2, kShift = 4 };

struct KeyChord {
    uint8_t modifiers = 0;  // KeyModifier bits
    std::string key;        // one character or a key name, as formatChord writes it
    bool operator==(const KeyChord&) const = default;
};

struct KeyChordHash {
    size_t operator()(const KeyChord& c) const noexcept {
        return std::hash<std::string>()(c.key) * 8 + c.modifiers;
    }
};

// The key names, as written.
std::span<const std::string_view> keyNames();

// The chord for a key the window reports, normalised as described above
// (name case, a shifted letter); nullopt when key is neither one printable
// character nor a key name, or the combination is not a chord.
std::optional<KeyChord> makeChord(uint8_t modifiers, std::string_view key);
// nullopt when text is not a chord.
std::optional<KeyChord> parseChord(std::string_view text);
std::string formatChord(const KeyChord& chord);
// The chords separated by blanks: a setting's value, and the key column of the help.
std::string formatChords(const std::vector<KeyChord>& chords);

std::string_view actionName(KeyAction action);  // "ZoomIn"
std::string_view actionHelp(KeyAction action);  // "Zoom in"
std::string settingPath(KeyAction action);      // "Keys\ZoomIn"

// The mouse's fixed commands: (what, does), for the help only.
std::span<const std::pair<std::string_view, std::string_view>> mouseHelp();

class KeyBindings {
public:
    KeyBindings() = default;  // no keys at all
    // The built-in keys, the settings' defaults.
    static KeyBindings defaults();
    // The defaults overridden by the Keys\... settings. A chord a setting names
    // moves to that action even if another action has it by default; a chord
    // two settings name stays with the first action in table order. A token
    // that is not a chord, and a chord lost to an earlier setting, are left
    // out and reported in warnings, each naming the setting and the chord.
    static KeyBindings fromSettings(std::vector<std::string>* warnings = nullptr);

    std::optional<KeyAction> lookup(const KeyChord& chord) const;
    // In the order the setting gives them; empty when the action has no key.
    const std::vector<KeyChord>& chords(KeyAction action) const;

    // (keys, help) in table order, then the mouse lines; an action without a
    // key is left out, and neighbouring actions with the same help share a
    // row ("Left Right Up Down", "Scroll").
    std::vector<std::pair<std::string, std::string>> helpRows() const;

private:
    static KeyBindings build(const std::vector<std::string>& values, const std::vector<bool>& fromUser,
                             std::vector<std::string>* warnings);

    std::vector<KeyChord> chords_[kKeyActionCount];
    std::unordered_map<KeyChord, KeyAction, KeyChordHash> actions_;
};

}  // namespace tabrix::view
