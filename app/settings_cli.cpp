// Start-up settings checks and the settings help, both read from the one table.
#include "app/settings_cli.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/runner.h"
#include "core/settings.h"
#include "core/settings_table.h"
#include "platform/settings_file.h"
#include "viewer/key_bindings.h"

namespace tabrix::app {

namespace {

// Builds the help's value column from the setting's kind: a number spanning the whole unsigned
// 32-bit range (0 to 0xFFFFFFFF) shows as a bare "number", any narrower one shows its bounds, e.g.
// min 1 and max 100 give "number 1-100". A choice shows its numbers from 0 to max.
std::string valuesColumn(const settings::KnownSetting& k) {
    switch (k.kind) {
        case settings::Kind::Flag: return "yes/no";
        case settings::Kind::Number:
            if (k.min == 0 && k.max == 0xFFFFFFFF) return "number";
            return "number " + std::to_string(k.min) + "-" + std::to_string(k.max);
        case settings::Kind::Choice: return "choice 0-" + std::to_string(k.max);
        case settings::Kind::Colour: return "colour";
        case settings::Kind::Text: return "text";
    }
    // Reached only for a kind value that none of the cases above lists; the column is then left
    // empty.
    return {};
}

// Builds the help's default column: a flag shows yes or no, a text shows the form formatValueText
// gives it, and a colour shows decimal and hex, e.g. 255 gives "255 (0x0000FF)". Numbers, choices
// and any other kind show plain decimal.
std::string defaultColumn(const settings::KnownSetting& k) {
    switch (k.kind) {
        case settings::Kind::Flag: return k.defaultNumber ? "yes" : "no";
        case settings::Kind::Text: return settings::formatValueText(std::string(k.defaultText));
        case settings::Kind::Colour: {
            // Sixteen bytes hold "0x", the eight hex digits of the largest unsigned 32-bit value
            // and the terminator; %06X pads smaller values to six digits.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%06X", unsigned(k.defaultNumber));
            return std::to_string(k.defaultNumber) + " (" + hex + ")";
        }
        default: return std::to_string(k.defaultNumber);
    }
}

}  // namespace

// The overrides are added first, and a malformed one returns usageError's status before the
// settings file is touched. Override warnings are kept back and printed after the file's own
// messages. The path is set before loadFile so that loadFile reads it.
int applySettings(const std::string& iniPath, const std::vector<std::string>& overrides, bool readFile) {
    std::vector<std::string> warnings;
    for (const std::string& o : overrides) {
        std::string warning;
        if (!settings::addOverride(o, &warning)) return usageError("--set needs KEY=VALUE, not '" + o + "'");
        if (!warning.empty()) warnings.push_back(warning);
    }
    if (!iniPath.empty()) settings::setFilePath(iniPath);
    if (readFile) {
        std::string failure;
        // A failure reason is asked for only when the user named the file; an unreadable default
        // file is passed over silently and the run goes on with kExitOk.
        const bool named = settings::fileNamedByUser();
        if (!settings::loadFile(named ? &failure : nullptr)) {
            if (named) {
                printError(settings::filePath(), "cannot read the settings file: " + failure);
                return kExitFailed;
            }
        } else {
            const std::string file = settings::filePath();
            // Each value read from the file is checked on its own, and a bad one is reported as a
            // warning rather than an error. Only a key that findKnown finds gets "; the default is
            // used" appended to its warning.
            for (const auto& [path, value] : settings::fileValues()) {
                const std::string problem = settings::valueProblem(path, value);
                if (problem.empty()) continue;
                const bool known = settings::findKnown(path) != nullptr;
                printError(file, "warning: " + problem + (known ? "; the default is used" : ""));
            }
        }
    }
    for (const std::string& w : warnings) std::fprintf(stderr, "tabrix: warning: %s\n", w.c_str());
    return kExitOk;
}

void printSettingsHelp() {
    std::printf(
        "Settings. --set 'KEY=VALUE' changes one for this run only; the settings file keeps\n"
        "them (/INI=PATH, else $TABRIX_INI, else $XDG_CONFIG_HOME/tabrix/Tabrix.INI), KEY\n"
        "split at its last backslash into [section] and name. A yes/no setting takes 1 or 0,\n"
        "yes or no, on or off, true or false, in any case. A number is decimal; a colour is\n"
        "the number 0xBBGGRR (red in the lowest byte); a text is taken as written after\n"
        "--set, and in the file in double quotes with the escapes \\\\ \\\" \\n \\r \\t \\xHH.\n"
        "A key not listed here, or a value its setting cannot take, gives a warning, and\n"
        "such a value is not used. A settings file named by /INI= or $TABRIX_INI that\n"
        "cannot be read (a folder, a FIFO, no permission) is an error (exit status 1).\n"
        "A Keys\\ACTION setting holds the keys of the viewer action its meaning names\n"
        "(tabrix --help keys).\n");
    // Holds the previous entry's head, the part of the path before its first backslash, or the
    // whole path when it has none. A blank line is printed whenever samePath finds the head has
    // changed.
    std::string_view section;
    for (const settings::KnownSetting& k : settings::knownSettings()) {
        const std::string_view path = k.path;
        const std::string_view head = path.substr(0, path.find('\\'));
        if (!settings::samePath(head, section)) std::printf("\n");
        section = head;
        std::printf("  %-42s %s, default %s\n      %s\n", k.path, valuesColumn(k).c_str(), defaultColumn(k).c_str(),
                    k.meaning);
        if (k.kind != settings::Kind::Choice) continue;
        std::string_view rest = k.choices;
        // The choice names are separated by '|', and max + 1 lines are printed. With choices
        // "off|on|auto" and max 2, the lines are "0 = off", "1 = on" and "2 = auto". If there are
        // fewer names than that, rest becomes empty and the later lines print an empty name.
        for (uint32_t i = 0; i <= k.max; ++i) {
            const size_t bar = rest.find('|');
            const std::string_view choice = rest.substr(0, bar);
            std::printf("        %u = %.*s\n", unsigned(i), int(choice.size()), choice.data());
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
    }
}

// The bindings come from the current settings, so the table shows the keys in effect, --set
// overrides included. Warnings about bad Keys settings go to standard error before the table.
void printKeysHelp() {
    std::vector<std::string> warnings;
    const view::KeyBindings keys = view::KeyBindings::fromSettings(&warnings);
    for (const std::string& w : warnings) std::fprintf(stderr, "tabrix: warning: %s\n", w.c_str());
    std::printf(
        "The viewer's keys. The setting Keys\\ACTION holds the action's keys, separated by\n"
        "blanks, e.g. --set 'Keys\\Fit=f Ctrl+f'; empty or none leaves it without a key, and\n"
        "a key another action has by default moves to the action whose setting names it.\n"
        "A key is Ctrl+, Alt+ and Shift+ as wanted (in any order and case), then one\n"
        "character (r and R differ; Ctrl+Z is Ctrl+Shift+z) or a name, in any case:\n"
        "Space, BackSpace, Tab, Return, Escape, Delete, Insert, Home, End, PageUp,\n"
        "PageDown, Left, Right, Up, Down, F1 to F12, KP_0 to KP_9, KP_Add, KP_Subtract,\n"
        "KP_Multiply, KP_Divide, KP_Enter, KP_Decimal.\n"
        "\n"
        "  %-17s %-23s %s\n",
        "KEYS", "ACTION", "DOES");
    // Prints one row for each action index below kKeyActionCount, showing "(none)" for an action
    // left without a key. The %.*s format prints the string_views, which need not end in a
    // terminator.
    for (size_t a = 0; a < view::kKeyActionCount; ++a) {
        const view::KeyAction action = view::KeyAction(a);
        const std::string chords = view::formatChords(keys.chords(action));
        const std::string_view name = view::actionName(action), help = view::actionHelp(action);
        std::printf("  %-17s %-23.*s %.*s\n", chords.empty() ? "(none)" : chords.c_str(), int(name.size()),
                    name.data(), int(help.size()), help.data());
    }
    // The mouse rows follow in the order mouseHelp gives them, with no heading row.
    std::printf("\nThe mouse:\n");
    for (const auto& [what, does] : view::mouseHelp())
        std::printf("  %-17.*s %.*s\n", int(what.size()), what.data(), int(does.size()), does.data());
}

}  // namespace tabrix::app
