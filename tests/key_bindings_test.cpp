// The viewer's key table: chords read and written back in one spelling, the
// built-in keys, the Keys settings taking keys over or leaving actions
// without one, and the help printed from it (tabrix --help keys, the README).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/settings_table.h"
#include "tests/settings_fixture.h"
#include "tests/test_support.h"
#include "viewer/key_bindings.h"

using namespace tabrix;
using namespace tabrix::view;

namespace {

KeyChord chord(const char* text) {
    std::optional<KeyChord> c = parseChord(text);
    EXPECT_TRUE(c) << text;
    return c.value_or(KeyChord{});
}

bool hasRow(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& keys,
            const std::string& help) {
    return std::find(rows.begin(), rows.end(), std::pair(keys, help)) != rows.end();
}

class KeyBindingsSettings : public testsupport::SettingsTest {
protected:
    void set(const std::string& keyEqualsValue) {
        std::string warning;
        ASSERT_TRUE(settings::addOverride(keyEqualsValue, &warning)) << keyEqualsValue;
        ASSERT_EQ(warning, "") << keyEqualsValue;
    }
};

}  // namespace

TEST(KeyChords, ParseAndFormat) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: not a chord
    } cases[] = {
        {"a", "a"},
        {"R", "R"},
        {"?", "?"},
        {",", ","},
        {"+", "+"},  // the plus key itself
        {"Ctrl++", "Ctrl++"},
        {"Ctrl+Shift++", "Ctrl+Shift++"},
        {"ctrl+z", "Ctrl+z"},
        {"Ctrl+Z", "Ctrl+Shift+z"},  // with Ctrl, a capital is Shift with the letter
        {"shift+ALT+ctrl+x", "Ctrl+Alt+Shift+x"},
        {"Alt+Ctrl+1", "Ctrl+Alt+1"},
        {"Ctrl+Shift+1", "Ctrl+Shift+1"},
        {"Shift+a", "A"},  // the window reports the shifted letter itself
        {"Shift+A", "A"},
        {"pageup", "PageUp"},
        {"BACKSPACE", "BackSpace"},
        {"kp_add", "KP_Add"},
        {"f11", "F11"},
        {"SHIFT+TAB", "Shift+Tab"},
        {"Alt+F4", "Alt+F4"},
        {"Ctrl+Space", "Ctrl+Space"},
        {"", nullptr},
        {"Ctrl+", nullptr},
        {"++", nullptr},
        {"Foo", nullptr},
        {"Ctrl+Foo", nullptr},
        {"Meta+a", nullptr},
        {"Ctrl+Ctrl+a", nullptr},
        {"Shift+1", nullptr},  // what it types depends on the keyboard
        {"Shift++", nullptr},
        {"a+", nullptr},
        {"+a", nullptr},
        {"F13", nullptr},
        {"KP_10", nullptr},
        {" ", nullptr},
        {"a b", nullptr},
        {"\x7f", nullptr},
        {"\xc3\xa9", nullptr},  // not ASCII
        {"none", nullptr},      // only a setting's value knows it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<KeyChord> parsed = parseChord(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(parsed) << formatChord(*parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(formatChord(*parsed), c.canonical);
        EXPECT_EQ(parseChord(c.canonical), parsed);
    }
}

TEST(KeyChords, EveryKeyRoundTripsWithEveryModifier) {
    std::vector<std::string> keys(keyNames().begin(), keyNames().end());
    EXPECT_EQ(keys.size(), 43u);  // Space..Down (15), F1-F12, KP_0-KP_9, six more keypad keys
    for (int c = '!'; c <= '~'; ++c) keys.emplace_back(1, char(c));
    std::vector<KeyChord> seen;
    for (const std::string& key : keys) {
        for (uint8_t m = 0; m < 8; ++m) {
            const std::optional<KeyChord> made = makeChord(m, key);
            const bool letter = key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]));
            if (key.size() == 1 && m == kShift && !letter) {
                EXPECT_FALSE(made) << key;
                continue;
            }
            ASSERT_TRUE(made) << key << " " << int(m);
            const std::string text = formatChord(*made);
            EXPECT_EQ(parseChord(text), made) << text;
            seen.push_back(*made);
        }
    }
    EXPECT_FALSE(makeChord(8, "a"));
    // Distinct keys stay distinct, except where a letter's case and Shift say
    // the same: a, A, Shift+a and Shift+A give two chords for each of no
    // modifier, Ctrl, Alt and Ctrl+Alt.
    std::sort(seen.begin(), seen.end(), [](const KeyChord& a, const KeyChord& b) { return formatChord(a) < formatChord(b); });
    const size_t distinct = size_t(std::unique(seen.begin(), seen.end()) - seen.begin());
    EXPECT_EQ(distinct, seen.size() - 26 * 4 * 2);
}

TEST(KeyBindings, DefaultsMatchTheSettingsTable) {
    const KeyBindings keys = KeyBindings::defaults();
    size_t tableRows = 0;
    for (const settings::KnownSetting& k : settings::knownSettings())
        tableRows += std::string_view(k.path).starts_with("Keys\\");
    EXPECT_EQ(tableRows, kKeyActionCount) << "a Keys setting without an action";
    for (size_t a = 0; a < kKeyActionCount; ++a) {
        const KeyAction action = KeyAction(a);
        SCOPED_TRACE(actionName(action));
        const settings::KnownSetting* k = settings::findKnown(settingPath(action));
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->kind, settings::Kind::Text);
        // Written in the canonical spelling, no chord dropped or shared.
        EXPECT_EQ(formatChords(keys.chords(action)), k->defaultText);
        EXPECT_FALSE(keys.chords(action).empty());
        EXPECT_EQ(actionHelp(action), k->meaning);
        for (const KeyChord& c : keys.chords(action)) EXPECT_EQ(keys.lookup(c), action) << formatChord(c);
    }
    EXPECT_EQ(actionName(KeyAction::ZoomIn), "ZoomIn");
    EXPECT_EQ(actionName(KeyAction::FasterSlideshow), "FasterSlideshow");
    EXPECT_EQ(settingPath(KeyAction::RotateCounterClockwise), "Keys\\RotateCounterClockwise");

    const struct {
        const char* chord;
        std::optional<KeyAction> action;
    } lookups[] = {
        {"+", KeyAction::ZoomIn},        {"=", KeyAction::ZoomIn},
        {"KP_Add", KeyAction::ZoomIn},   {"-", KeyAction::ZoomOut},
        {"r", KeyAction::RotateClockwise}, {"R", KeyAction::RotateCounterClockwise},
        {"s", KeyAction::Slideshow},     {"Ctrl+s", KeyAction::SaveAs},
        {"Ctrl+z", KeyAction::Undo},     {"Space", KeyAction::Next},
        {"Return", KeyAction::FullScreen}, {"Escape", KeyAction::Quit},
        {"?", KeyAction::Help},          {".", KeyAction::NextFrame},
        {"z", std::nullopt},             {"Ctrl+Shift+z", std::nullopt},
        {"Shift+Space", std::nullopt},   {"Ctrl+r", std::nullopt},
    };
    for (const auto& l : lookups) EXPECT_EQ(keys.lookup(chord(l.chord)), l.action) << l.chord;
}

TEST_F(KeyBindingsSettings, WithoutSettingsTheDefaults) {
    std::vector<std::string> warnings;
    const KeyBindings keys = KeyBindings::fromSettings(&warnings);
    EXPECT_TRUE(warnings.empty());
    const KeyBindings defaults = KeyBindings::defaults();
    for (size_t a = 0; a < kKeyActionCount; ++a) EXPECT_EQ(keys.chords(KeyAction(a)), defaults.chords(KeyAction(a)));
}

TEST_F(KeyBindingsSettings, SettingsReplaceTakeOverAndUnbind) {
    set("Keys\\Info=f  I");    // f is Fit's by default
    set("Keys\\Quit=");        // empty: no key
    set("Keys\\Help=None");    // none in any case: no key either
    set("Keys\\ActualSize=2"); // a digit is a text, not a number
    set("Keys\\ZoomOut=ctrl+MINUS - shift+alt+ctrl+KP_subtract -");
    std::vector<std::string> warnings;
    const KeyBindings keys = KeyBindings::fromSettings(&warnings);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "setting \"Keys\\ZoomOut\": \"ctrl+MINUS\" is not a key; ignored");

    EXPECT_EQ(formatChords(keys.chords(KeyAction::Info)), "f I");
    EXPECT_EQ(keys.lookup(chord("f")), KeyAction::Info);
    EXPECT_EQ(keys.lookup(chord("i")), std::nullopt) << "the default is replaced, not added to";
    EXPECT_TRUE(keys.chords(KeyAction::Fit).empty()) << "the setting took Fit's only key";
    EXPECT_TRUE(keys.chords(KeyAction::Quit).empty());
    EXPECT_EQ(keys.lookup(chord("q")), std::nullopt);
    EXPECT_EQ(keys.lookup(chord("Escape")), std::nullopt);
    EXPECT_TRUE(keys.chords(KeyAction::Help).empty());
    EXPECT_EQ(keys.lookup(chord("2")), KeyAction::ActualSize);
    EXPECT_EQ(keys.lookup(chord("1")), std::nullopt);
    // Canonical spelling, a repeated chord once.
    EXPECT_EQ(formatChords(keys.chords(KeyAction::ZoomOut)), "- Ctrl+Alt+Shift+KP_Subtract");
    // Others keep their defaults.
    EXPECT_EQ(formatChords(keys.chords(KeyAction::ZoomIn)), "+ = KP_Add");

    const auto rows = keys.helpRows();
    EXPECT_TRUE(hasRow(rows, "f I", "File information on/off"));
    EXPECT_TRUE(hasRow(rows, "2", "Zoom to 100 %"));
    for (const auto& [k, help] : rows) {
        EXPECT_NE(help, "Fit the picture to the window") << "an action without a key is left out";
        EXPECT_NE(help, "Quit");
        EXPECT_NE(help, "This help on/off");
    }
}

TEST_F(KeyBindingsSettings, TwoSettingsNamingOneChord) {
    // Both Fit and Info take x and Ctrl+x: the first in table order keeps them.
    set("Keys\\Info=x Ctrl+X i");
    set("Keys\\Fit=X x ctrl+shift+x");
    std::vector<std::string> warnings;
    const KeyBindings keys = KeyBindings::fromSettings(&warnings);
    EXPECT_EQ(formatChords(keys.chords(KeyAction::Fit)), "X x Ctrl+Shift+x");
    EXPECT_EQ(formatChords(keys.chords(KeyAction::Info)), "i");
    EXPECT_EQ(keys.lookup(chord("x")), KeyAction::Fit);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "setting \"Keys\\Info\": \"x\" is already the key of \"Keys\\Fit\"; ignored",
                            "setting \"Keys\\Info\": \"Ctrl+X\" is already the key of \"Keys\\Fit\"; ignored",
                        }));
}

TEST_F(KeyBindingsSettings, HelpRows) {
    const auto defaults = KeyBindings::defaults().helpRows();
    // Table order, the scroll keys in one row, the mouse lines last.
    ASSERT_GE(defaults.size(), 4u);
    EXPECT_EQ(defaults.front().first, "+ = KP_Add");
    EXPECT_EQ(defaults.front().second, "Zoom in");
    EXPECT_TRUE(hasRow(defaults, "Left Right Up Down", "Scroll"));
    EXPECT_TRUE(hasRow(defaults, "? F1", "This help on/off"));
    EXPECT_EQ(defaults.size(), kKeyActionCount - 3 + 4);
    const std::vector<std::pair<std::string, std::string>> mouse(defaults.end() - 4, defaults.end());
    EXPECT_EQ(mouse, (std::vector<std::pair<std::string, std::string>>{{"Ctrl+wheel", "zoom at the pointer"},
                                                                         {"Wheel", "next/previous file"},
                                                                         {"Drag", "scroll"},
                                                                         {"Drop a file", "open it"}}));
    // With NextFile unbound, Previous and PreviousFile meet and share a row;
    // a scroll key moved elsewhere leaves the scroll row.
    set("Keys\\NextFile=");
    set("Keys\\Mirror=h Up");
    const auto rows = KeyBindings::fromSettings().helpRows();
    EXPECT_TRUE(hasRow(rows, "BackSpace PageUp", "Previous file"));
    EXPECT_TRUE(hasRow(rows, "Left Right Down", "Scroll"));
    EXPECT_TRUE(hasRow(rows, "h Up", "Mirror left to right"));
}

TEST(KeysHelp, CommandPrintsTheTable) {
    const std::string tabrix = TABRIX_BINARY;
    const testsupport::CliRun plain = testsupport::runCommand("env TABRIX_INI=/nonexistent/Tabrix.INI " + tabrix +
                                                              " --help keys");
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    const KeyBindings defaults = KeyBindings::defaults();
    for (size_t a = 0; a < kKeyActionCount; ++a) {
        const KeyAction action = KeyAction(a);
        char line[200];
        std::snprintf(line, sizeof line, "\n  %-17s %-23s %s\n", formatChords(defaults.chords(action)).c_str(),
                      std::string(actionName(action)).c_str(), std::string(actionHelp(action)).c_str());
        EXPECT_NE(plain.out.find(line), std::string::npos) << line;
    }
    for (const auto& [what, does] : mouseHelp())
        EXPECT_NE(plain.out.find(std::string(what)), std::string::npos) << what;
    EXPECT_NE(testsupport::runCommand(tabrix + " --help").out.find("--help keys"), std::string::npos);

    // The settings file and --set both count; a bad chord is a warning, not a failure.
    testsupport::ScratchDir dir("keys");
    std::ofstream(dir.path() + "/Tabrix.INI") << "[Keys]\nQuit=\"\"\nFit=\"Ctrl+f F\"\n";
    const testsupport::CliRun set = testsupport::runCommand(tabrix + " --help keys /INI=" + dir.path() +
                                                            "/Tabrix.INI --set 'Keys\\Info=f Bogus'");
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "tabrix: warning: setting \"Keys\\Info\": \"Bogus\" is not a key; ignored\n");
    for (const char* row : {"\n  (none)            Quit                    Quit\n",
                            "\n  Ctrl+f F          Fit                     Fit the picture to the window\n",
                            "\n  f                 Info                    File information on/off\n"})
        EXPECT_NE(set.out.find(row), std::string::npos) << row << set.out;
}

TEST(KeysHelp, ReadmeListsTheDefaults) {
    std::ifstream in(std::string(TABRIX_TEST_DATA) + "/../../README.md");
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const KeyBindings defaults = KeyBindings::defaults();
    for (size_t a = 0; a < kKeyActionCount; ++a) {
        const KeyAction action = KeyAction(a);
        std::string row = "\n|";
        for (const KeyChord& c : defaults.chords(action)) row += " `" + formatChord(c) + "`";
        row += " | " + std::string(actionName(action)) + " | " + std::string(actionHelp(action)) + " |\n";
        EXPECT_NE(readme.find(row), std::string::npos) << "README.md's key table lacks" << row;
    }
    for (const auto& [what, does] : mouseHelp()) {
        const std::string row = "\n| " + std::string(what) + " | " + std::string(does) + " |\n";
        EXPECT_NE(readme.find(row), std::string::npos) << "README.md's key table lacks" << row;
    }
}
