// The "/" start-up options: recognised by the first three letters of a
// keyword in any case, a value after the first "=" or ":". Colour options
// make one adjustment record that every picture the command line loads
// takes; the window options are kept for the viewer window.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/adjust.h"

namespace tabrix::app {

enum class StartupKeyword : int {
    Ini = 0, Log, Red, Green, Blue, Brightness, Contrast, Colour, Gamma, Grey, Negative, WindowPlacement, Show, Zoom,
    Print, Script, SingleInstance, NewWindow
};

struct SlashOption {
    StartupKeyword keyword;
    std::string value;
    bool hasValue = false;
    std::string text;  // the argument as given
};

// Whether arg is a start-up option rather than a file: "/" and three
// letters of a keyword (string 10007), with no further "/" or "." before
// the value, so that /photos/a.png stays a file.
std::optional<SlashOption> parseSlashOption(std::string_view arg);

// The window placements of /WPO (string 10008).
enum class WindowPlacement : int { Minimised = 0, Maximised, Restored, Foreground, Active };

struct StartupOptions {
    std::string ini, log;
    // Made by the first colour option; applies to every picture loaded.
    std::optional<AdjustParams> adjust;
    std::vector<WindowPlacement> placements;
    bool show = false;
    std::optional<int32_t> showNumber;
    std::optional<double> zoom;  // percent, 0 ... 2000
    bool print = false, printWithoutDialog = false;
    std::optional<std::string> script;  // /SCR given; empty when it named nothing
    std::optional<std::string> instance;
    bool newWindow = false;
    // Values that were refused, for the user.
    std::vector<std::string> warnings;

    // The Loading\... settings the viewer's start-up follows, read once the
    // settings file is known (readLoadingSettings).
    uint32_t startupMode = 0;
    uint32_t wildcardBehavior = 0;  // 0 file list, 1 file mask, 2 file mask and the open window
    bool singleInstance = false;    // /SIN, or Loading\SingleInstance
};

// Fills the Loading\... fields from the settings store.
void readLoadingSettings(StartupOptions& options);

// The second pass: every option in order (a later one wins).
StartupOptions applyStartupOptions(const std::vector<SlashOption>& options);

// Integer values: from the first sign or digit, clamped to -100 ... 100;
// none gives 0.
int32_t startupInteger(std::string_view value);

}  // namespace tabrix::app
