// Slideshow files: recognition, the slide record, its settings, and reading
// and writing the text format.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/registry.h"
#include "core/settings.h"
#include "core/streams.h"

namespace tabrix {

// One image of a show.
struct Slide {
    std::string fileName;      // full path
    bool useTimer = true;      // false: advanced by hand ("Manual")
    uint32_t displayTime = 5;  // seconds
    bool showNotes = false;
    std::string notes;  // lines separated by "\r\n"
    uint16_t serialNumber = 0;
    // Folder and file-list shows: the display time is the show's, changed for
    // all such slides at once. Never written to a show file.
    bool followsShowDelay = false;

    bool operator==(const Slide&) const = default;
};

namespace keys {

inline constinit const NumericSetting kSlideDefaultUseTimer{"Slideshow\\DefaultSlideSettings\\UseTimer"};
inline constinit const NumericSetting kSlideDefaultDspTime{"Slideshow\\DefaultSlideSettings\\DspTime"};
inline constinit const NumericSetting kSlideDefaultDspNotes{"Slideshow\\DefaultSlideSettings\\DspNotes"};

inline constinit const NumericSetting kSlideshowFullScreen{"Slideshow\\FullScreen"};
inline constinit const NumericSetting kSlideshowContinuousRun{"Slideshow\\ContinuousRun"};
inline constinit const NumericSetting kSlideshowShowControl{"Slideshow\\ShowControl"};
inline constinit const NumericSetting kSlideshowSwapButtons{"Slideshow\\SwapButtons"};
inline constinit const NumericSetting kSlideshowAutoScramble{"Slideshow\\AutoScramble"};
inline constinit const NumericSetting kSlideshowAutoStart{"Slideshow\\AutoStart"};
// Packed window positions, kept as text; empty until the windows are placed.
inline constinit const TextSetting kSlideshowControllerPosition{"Slideshow\\Controller\\Position"};
inline constinit const TextSetting kSlideshowInfoWindowPosition{"Slideshow\\InfoWindow\\SizeAndPosition"};
inline constinit const NumericSetting kConfirmSlideshow{"Confirmations\\Slideshow"};

inline constinit const NumericSetting kSlideCopyAll{"Slideshow\\CopySettings\\CopyAll"};
inline constinit const NumericSetting kSlideCopyUseTimer{"Slideshow\\CopySettings\\UseTimer"};
inline constinit const NumericSetting kSlideCopyDspTime{"Slideshow\\CopySettings\\DspTime"};
inline constinit const NumericSetting kSlideCopyDspNotes{"Slideshow\\CopySettings\\DspNotes"};
inline constinit const NumericSetting kSlideCopyNoteText{"Slideshow\\CopySettings\\NoteText"};

}  // namespace keys

// The name a new show gets.
inline constexpr std::string_view kUntitledShowName = "Untitled.SHW";

// A slide with the default advance, time and notes settings, no name.
Slide defaultSlide();

// Which fields "Copy slide settings" carries over.
struct SlideCopySelection {
    bool useTimer = true;
    bool displayTime = true;
    bool showNotes = true;
    bool noteText = false;

    // From the Slideshow\CopySettings switches; CopyAll selects every field.
    static SlideCopySelection fromSettings();
};

// Copies the selected fields of source to every target; names and serial
// numbers stay.
void copySlideSettings(const Slide& source, std::span<Slide> targets, const SlideCopySelection& selection);
void copySlideSettings(const Slide& source, std::span<Slide> targets);

// Limits that keep a hostile file from taking unbounded memory: longer lines
// are cut (the rest of the line is skipped), and slides beyond the 16-bit
// serial range are ignored.
constexpr size_t kMaxSlideshowLine = size_t(1) << 20;
constexpr size_t kMaxSlides = 65536;

// Reads the slides of a show from stream. Relative names are taken from
// showDirectory (empty: left as they are). Damaged lines are passed over.
// dropped, when given, receives the number of slides beyond kMaxSlides.
std::vector<Slide> readSlideshow(InStream& stream, std::string_view showDirectory, size_t* dropped = nullptr);

// Reads the show in stream where the load core finds it: as it is, behind a
// MacBinary header or text-wrapped (a Base64 mail part, uuencode and the
// rest). A stream that registry does not take for a show is read as it is.
std::vector<Slide> readSlideshow(const FormatRegistry& registry, InStream& stream, std::string_view showDirectory,
                                 size_t* dropped = nullptr);

// Reads a show file the same way; returns the message id of a failure (0 on
// success).
uint32_t readSlideshowFile(const FormatRegistry& registry, const std::string& fileName, std::vector<Slide>& slides,
                           size_t* dropped = nullptr);

// The warning that dropped slides beyond kMaxSlides were left out.
std::string droppedSlidesMessage(size_t dropped);

// Writes the text of a show. Throws OUTFILEERROR as the stream does.
void writeSlideshow(OutStream& stream, std::span<const Slide> slides);

// Writes a show file through a temporary file that replaces the target only
// when complete; returns the message id of a failure (0 on success).
uint32_t writeSlideshowFile(const std::string& fileName, std::span<const Slide> slides);

}  // namespace tabrix
