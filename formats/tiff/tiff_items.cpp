/*
 * Turns one page of a TIFF stream into info items, one for each directory entry read, each able to
 * name its tag and format its value as text. appendTiffInfoItems reads the header, follows the
 * directory chain to the requested page, adds a header item and hands the page directory to
 * ItemWalk. ItemWalk reads entries through TiffDirectoryReader, loads each value within a byte
 * budget, converts it to host order and creates a TiffTagInfo, descending into the Exif, GPS and
 * Interoperability directories the entries point to. TiffTagInfo then names the tag by the kind of
 * directory that holds it, and maps coded numbers to names through the value tables.
 */
#include "formats/tiff/tiff_items.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>

#include "core/endian.h"
#include "formats/tiff/tiff.h"

namespace tabrix {

namespace {

// Tag and display name; findName returns the first match in a table.
struct TagName {
    uint16_t tag;
    const char* name;
};

// TIFF 6.0, the TIFF/EP and Exif tags a page directory may hold, and the
// private tags of known writers.
constexpr TagName kPageTags[] = {
    {254, "NewSubfileType"}, {255, "SubfileType"}, {256, "ImageWidth"}, {257, "ImageLength"},
    {258, "BitsPerSample"}, {259, "Compression"}, {262, "PhotometricInterpretation"}, {263, "Thresholding"},
    {264, "CellWidth"}, {265, "CellHeight"}, {266, "FillOrder"}, {269, "DocumentName"},
    {270, "ImageDescription"}, {271, "Make"}, {272, "Model"}, {273, "StripOffsets"}, {274, "Orientation"},
    {277, "SamplesPerPixel"}, {278, "RowsPerStrip"}, {279, "StripByteCounts"}, {280, "MinSampleValue"},
    {281, "MaxSampleValue"}, {282, "XResolution"}, {283, "YResolution"}, {284, "PlanarConfiguration"},
    {285, "PageName"}, {286, "XPosition"}, {287, "YPosition"}, {288, "FreeOffsets"}, {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"}, {291, "GrayResponseCurve"}, {292, "T4Options"}, {293, "T6Options"},
    {296, "ResolutionUnit"}, {297, "PageNumber"}, {300, "ColorResponseUnit"}, {301, "TransferFunction"},
    {305, "Software"}, {306, "DateTime"}, {315, "Artist"}, {316, "HostComputer"}, {317, "Predictor"},
    {318, "WhitePoint"}, {319, "PrimaryChromaticities"}, {320, "ColorMap"}, {321, "HalftoneHints"},
    {322, "TileWidth"}, {323, "TileLength"}, {324, "TileOffsets"}, {325, "TileByteCounts"},
    {326, "BadFaxLines"}, {327, "CleanFaxData"}, {328, "ConsecutiveBadFaxLines"}, {332, "InkSet"},
    {333, "InkNames"}, {334, "NumberOfInks"}, {336, "DotRange"}, {337, "TargetPrinter"},
    {338, "ExtraSamples"}, {339, "SampleFormat"}, {340, "SMinSampleValue"}, {341, "SMaxSampleValue"},
    {342, "TransferRange"}, {347, "JPEGTables"}, {512, "JPEGProc"}, {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLength"}, {515, "JPEGRestartInterval"}, {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransforms"}, {519, "JPEGQTables"}, {520, "JPEGDCTables"}, {521, "JPEGACTables"},
    {529, "YCbCrCoefficients"}, {530, "YCbCrSubsampling"}, {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {32934, "WangPageControl"}, {32995, "Matteing"}, {32996, "DataType"}, {32997, "ImageDepth"},
    {32998, "TileDepth"}, {33421, "CFARepeatPatternDim"}, {33422, "CFARepeatPattern"}, {33423, "BatteryLevel"},
    {33432, "Copyright"}, {33434, "ExposureTime"}, {33437, "FNumber"}, {33723, "IPTC/NAA"},
    {34665, "EXIFInfoOffset"}, {34675, "InterColorProfile"}, {34850, "ExposureProgram"},
    {34852, "SpectralSensitivity"}, {34853, "GPSInfoOffset"}, {34855, "ISOSpeedRatings"}, {34856, "OECF"},
    {34857, "Interlace"}, {34858, "TimeZoneOffset"}, {34859, "SelfTimerSeconds"}, {34867, "DateTimeOriginal"},
    {37122, "CompressedBitsPerPixel"}, {37377, "ShutterSpeed"}, {37378, "ApertureValue"},
    {37379, "BrightnessValue"}, {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"},
    {37382, "SubjectDistance"}, {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"},
    {37386, "FocalLength"}, {37387, "FlashEnergy"}, {37388, "SpatialFrequencyResponse"}, {37389, "Noise"},
    {37390, "FocalPlaneXResolution"}, {37391, "FocalPlaneYResolution"}, {37392, "FocalPlaneResolutionUnit"},
    {37393, "ImageNumber"}, {37394, "SecurityClassification"}, {37395, "ImageHistory"},
    {37396, "SubjectLocation"}, {37397, "ExposureIndex"}, {37398, "TIFFEPStandardID"},
    {37399, "SensingMethod"}, {37439, "StoNits"}, {40965, "InteroperabilityInfoOffset"},
};

// Consulted only for entries whose parent is the Exif pointer tag; a number can be named
// differently here than in kPageTags (37377, for one).
constexpr TagName kExifTags[] = {
    {33434, "ExposureTime"}, {33437, "FNumber"}, {34850, "ExposureProgram"}, {34852, "SpectralSensitivity"},
    {34855, "ISOSpeedRatings"}, {34856, "OECF"}, {36864, "ExifVersion"}, {36867, "DateTimeOriginal"},
    {36868, "DateTimeDigitized"}, {37121, "ComponentsConfiguration"}, {37122, "CompressedBitsPerPixel"},
    {37377, "ShutterSpeedValue"}, {37378, "ApertureValue"}, {37379, "BrightnessValue"},
    {37380, "ExposureBiasValue"}, {37381, "MaxApertureValue"}, {37382, "SubjectDistance"},
    {37383, "MeteringMode"}, {37384, "LightSource"}, {37385, "Flash"}, {37386, "FocalLength"},
    {37396, "SubjectArea"}, {37500, "MakerNote"}, {37510, "UserComment"}, {37520, "SubSecTime"},
    {37521, "SubSecTimeOriginal"}, {37522, "SubSecTimeDigitized"}, {40960, "FlashPixVersion"},
    {40961, "ColorSpace"}, {40962, "PixelXDimension"}, {40963, "PixelYDimension"},
    {40964, "RelatedSoundFile"}, {40965, "InteroperabilityInfoOffset"}, {41483, "FlashEnergy"},
    {41484, "SpatialFrequencyResponse"}, {41486, "FocalPlaneXResolution"}, {41487, "FocalPlaneYResolution"},
    {41488, "FocalPlaneResolutionUnit"}, {41492, "SubjectLocation"}, {41493, "ExposureIndex"},
    {41495, "SensingMethod"}, {41728, "FileSource"}, {41729, "SceneType"}, {41730, "CFAPattern"},
    {41985, "CustomRendered"}, {41986, "ExposureMode"}, {41987, "WhiteBalance"}, {41988, "DigitalZoomRatio"},
    {41989, "FocalLengthIn35mmFilm"}, {41990, "SceneCaptureType"}, {41991, "GainControl"},
    {41992, "Contrast"}, {41993, "Saturation"}, {41994, "Sharpness"}, {41995, "DeviceSettingDescription"},
    {41996, "SubjectDistanceRange"}, {42016, "ImageUniqueID"},
};

// Indexed by tag: the GPS tags are numbered 0 to 30 without gaps.
constexpr const char* kGpsTags[] = {
    "GPSVersionID", "GPSLatitudeRef", "GPSLatitude", "GPSLongitudeRef", "GPSLongitude", "GPSAltitudeRef",
    "GPSAltitude", "GPSTimeStamp", "GPSSatellites", "GPSStatus", "GPSMeasureMode", "GPSDOP", "GPSSpeedRef",
    "GPSSpeed", "GPSTrackRef", "GPSTrack", "GPSImgDirectionRef", "GPSImgDirection", "GPSMapDatum",
    "GPSDestLatitudeRef", "GPSDestLatitude", "GPSDestLongitudeRef", "GPSDestLongitude", "GPSDestBearingRef",
    "GPSDestBearing", "GPSDestDistanceRef", "GPSDestDistance", "GPSProcessingMethod", "GPSAreaInformation",
    "GPSDateStamp", "GPSDifferential",
};

// Only tags 1 and 2 are named; any other is reported as unknown.
constexpr TagName kInteropTags[] = {{1, "InteroperabilityIndex"}, {2, "InteroperabilityVersion"}};

// Null when the tag is absent; tiffTagName turns that into an "Unknown ... tag" text.
const char* findName(std::span<const TagName> table, uint16_t tag) {
    for (const TagName& t : table)
        if (t.tag == tag) return t.name;
    return nullptr;
}

// Name for one coded value, or for one bit in a flag table.
struct ValueName {
    uint32_t value;
    const char* name;
};

// A flag table (see kValueTables): each value is a single bit.
constexpr ValueName kNewSubfileType[] = {{1, "Thumbnail"}, {2, "Page"}, {4, "Mask"}};
constexpr ValueName kSubfileType[] = {{1, "Image"}, {2, "Thumbnail"}, {3, "Page"}};
constexpr ValueName kCompression[] = {
    {1, "Uncompressed"}, {2, "CCITT RLE"}, {3, "CCITT Group 3"}, {4, "CCITT Group 4"}, {5, "LZW"},
    {6, "JPEG (old)"}, {7, "JPEG"}, {8, "ZIP"}, {32766, "NeXT"}, {32771, "CCITT RLE (word alignment)"},
    {32773, "Packbits"}, {32809, "ThunderScan"}, {32946, "ZIP (old)"},
};
constexpr ValueName kPhotometric[] = {
    {0, "WhiteIsZero"}, {1, "BlackIsZero"}, {2, "RGB"}, {3, "ColorMapped"}, {4, "Mask"},
    {5, "CMYK"}, {6, "YCbCr"}, {8, "CIELab"}, {32803, "CFA"},
};
constexpr ValueName kThresholding[] = {{1, "BiLevel"}, {2, "Halftone"}, {3, "ErrorDiffuse"}};
constexpr ValueName kFillOrder[] = {{1, "MSB to LSB"}, {2, "LSB to MSB"}};
constexpr ValueName kOrientation[] = {
    {1, "Top-Left"}, {2, "Top-Right"}, {3, "Bottom-Right"}, {4, "Bottom-Left"}, {5, "Left-Top"},
    {6, "Right-Top"}, {7, "Right-Bottom"}, {8, "Left-Bottom"}, {9, "Unknown"},
};
constexpr ValueName kPlanar[] = {{1, "Contiguous"}, {2, "Separate"}};
// Shared by GrayResponseUnit and ColorResponseUnit.
constexpr ValueName kResponseUnit[] = {{1, "1/10"}, {2, "1/100"}, {3, "1/1000"}, {4, "1/10000"}, {5, "1/100000"}};
constexpr ValueName kT4Options[] = {{1, "2D-encoding"}, {2, "Uncompressed"}, {4, "FillBits"}};
constexpr ValueName kT6Options[] = {{2, "Uncompressed"}};
constexpr ValueName kResolutionUnit[] = {{1, "Undefined"}, {2, "Inch"}, {3, "Centimeter"}};
constexpr ValueName kPredictor[] = {{1, "None"}, {2, "Horizontal"}};
constexpr ValueName kInkSet[] = {{1, "CMYK"}, {2, "Not CMYK"}};
constexpr ValueName kExtraSamples[] = {
    {0, "Unspecified data"}, {1, "Associated alpha data"}, {2, "Unassociated alpha data"},
};
constexpr ValueName kSampleFormat[] = {
    {1, "Unsigned integer data"}, {2, "Signed integer data"}, {3, "IEEE floating point data"},
    {4, "Undefined data format"},
};
constexpr ValueName kJpegProc[] = {{1, "Sequential"}, {14, "Lossless"}};
constexpr ValueName kYCbCrPositioning[] = {{1, "Centered"}, {2, "Cosited"}};
constexpr ValueName kExposureProgram[] = {
    {0, "Not defined"}, {1, "Manual"}, {2, "Normal program"}, {3, "Aperture priority"},
    {4, "Shutter priority"}, {5, "Creative program"}, {6, "Action program"}, {7, "Portrait mode"},
    {8, "Landscape mode"},
};
constexpr ValueName kMeteringMode[] = {
    {0, "Unknown"}, {1, "Average"}, {2, "CenterWeightAverage"}, {3, "Spot"}, {4, "MultiSpot"},
    {5, "Pattern"}, {6, "Partial"}, {255, "Other"},
};
constexpr ValueName kLightSource[] = {
    {0, "Unidentified"}, {1, "Daylight"}, {2, "Fluorecent light"}, {3, "Tungsten lamp"}, {4, "Flash"},
    {9, "Fine weather"}, {10, "Cloudy weather"}, {11, "Shade"},
    {12, "Daylight fluorescent (D 5700 - 7100K)"}, {13, "Day white fluorescent (N 4600 - 5400K)"},
    {14, "Cool white fluorescent (W 3900 - 4500K)"}, {15, "White fluorescent (WW 3200 - 3700K)"},
    {17, "Standard light A"}, {18, "Standard light B"}, {19, "Standard light C"}, {20, "D55"}, {21, "D65"},
    {22, "D75"}, {23, "D50"}, {24, "ISO studio tungsten"}, {255, "Other light source"},
};
constexpr ValueName kFlash[] = {
    {0, "Flash did not fire"},
    {1, "Flash fired"},
    {5, "Flash fired, Flash return light not detected"},
    {7, "Flash fired, Flash return light detected"},
    {9, "Flash fired, Fill flash mode, Camera has no flash return light detection capability"},
    {13, "Flash fired, Fill flash mode, Flash return light not detected"},
    {15, "Flash fired, Fill flash mode, Flash return light detected"},
    {16, "Flash did not fire, Flash off mode"},
    {24, "Flash did not fire, Auto flash mode"},
    {25, "Flash fired, Auto flash mode, Camera has no flash return light detection capability"},
    {29, "Flash fired, Auto flash mode, Flash return light not detected"},
    {31, "Flash fired, Auto flash mode, Flash return light detected"},
    {32, "Camera does not have a flash unit"},
    {65, "Flash fired, Red-eye reduction mode"},
    {69, "Flash fired, Red-eye reduction mode, Flash return light not detected"},
    {71, "Flash fired, Red-eye reduction mode, Flash return light detected"},
    {73, "Flash fired, Fill flash mode, Red-eye reduction mode, Camera has no flash return light detection "
         "capability"},
    {77, "Flash fired, Fill flash mode, Red-eye reduction mode, Flash return light not detected"},
    {79, "Flash fired, Fill flash mode, Red-eye reduction mode, Flash return light detected"},
    {89, "Flash fired, Auto flash mode, Red-eye reduction mode, Camera has no flash return light detection "
         "capability"},
    {93, "Flash fired, Auto flash mode, Red-eye reduction mode, Flash return light not detected"},
    {95, "Flash fired, Auto flash mode, Red-eye reduction mode, Flash return light detected"},
};
constexpr ValueName kFocalPlaneUnit[] = {
    {1, "Inch"}, {2, "Meter"}, {3, "Centimeter"}, {4, "Millimeter"}, {5, "Micrometer"},
};
constexpr ValueName kSensingMethod[] = {
    {1, "Not defined"}, {2, "One-chip color area sensor"}, {3, "Two-chip color area sensor"},
    {4, "Three-chip color area sensor"}, {5, "Color sequential area sensor"}, {6, "Monochrome linear sensor"},
    {7, "Trilinear sensor"}, {8, "Color sequential linear sensor"},
};
constexpr ValueName kColorSpace[] = {{1, "sRGB"}, {65535, "Uncalibrated"}};
constexpr ValueName kFileSource[] = {{3, "DSC"}};
constexpr ValueName kSceneType[] = {{1, "A directly photographed image"}};
constexpr ValueName kCustomRendered[] = {{0, "Normal process"}, {1, "Custom prodess"}};
constexpr ValueName kExposureMode[] = {{0, "Auto exposure"}, {1, "Manual exposure"}, {2, "Auto bracket"}};
constexpr ValueName kWhiteBalance[] = {{0, "Auto white balance"}, {1, "Manual white balance"}};
constexpr ValueName kSceneCapture[] = {{0, "Standard"}, {1, "Landscape"}, {2, "Portrait"}, {3, "Night scene"}};
constexpr ValueName kGainControl[] = {
    {0, "None"}, {1, "Low gain up"}, {2, "High gain up"}, {3, "Low gain down"}, {4, "High gain down"},
};
constexpr ValueName kContrast[] = {{0, "Normal"}, {1, "Solid"}, {2, "Hard"}};
constexpr ValueName kSaturation[] = {{0, "Normal"}, {1, "Low saturation"}, {2, "High saturation"}};
constexpr ValueName kSharpness[] = {{0, "Normal"}, {1, "Soft"}, {2, "Hard"}};
constexpr ValueName kSubjectDistanceRange[] = {{0, "Unknown"}, {1, "Macro"}, {2, "Close view"}, {3, "Distant view"}};

// Bit values, so a ValueTable can list several directory kinds in one byte.
enum DirectoryKind : uint8_t { kPage = 1, kExif = 2, kGps = 4, kInterop = 8 };

// The pointer tag that led to a directory gives its kind; 0 and every other tag count as a page
// directory.
DirectoryKind kindOf(uint16_t parent) {
    switch (parent) {
        case kTiffTagExifIFD: return kExif;
        case kTiffTagGpsIFD: return kGps;
        case kTiffTagInteropIFD: return kInterop;
        default: return kPage;
    }
}

// Names for the coded values of one tag, used only in the directory kinds whose bits are set.
struct ValueTable {
    uint16_t tag;
    uint8_t directories;  // DirectoryKind bits the table applies in
    bool flags;           // the value is a set of bits, each named
    std::span<const ValueName> names;
};

// The Exif camera tags keep their meaning in a page directory (TIFF/EP
// stores them there) and in the Exif directory; the focal-plane unit and
// the sensing method were renumbered by Exif, and the page numbers name
// other things in the Exif directory's numbering.
const ValueTable kValueTables[] = {
    {254, kPage, true, kNewSubfileType},
    {255, kPage, false, kSubfileType},
    {259, kPage, false, kCompression},
    {262, kPage, false, kPhotometric},
    {263, kPage, false, kThresholding},
    {266, kPage, false, kFillOrder},
    {274, kPage, false, kOrientation},
    {284, kPage, false, kPlanar},
    {290, kPage, false, kResponseUnit},
    {300, kPage, false, kResponseUnit},
    {292, kPage, true, kT4Options},
    {293, kPage, true, kT6Options},
    {296, kPage, false, kResolutionUnit},
    {317, kPage, false, kPredictor},
    {332, kPage, false, kInkSet},
    {338, kPage, false, kExtraSamples},
    {339, kPage, false, kSampleFormat},
    {512, kPage, false, kJpegProc},
    {531, kPage, false, kYCbCrPositioning},
    {34850, kPage | kExif, false, kExposureProgram},
    {37383, kPage | kExif, false, kMeteringMode},
    {37384, kPage | kExif, false, kLightSource},
    {37385, kPage | kExif, false, kFlash},
    {37392, kPage, false, kFocalPlaneUnit},
    {37399, kPage, false, kSensingMethod},
    {41495, kExif, false, kSensingMethod},
    {40961, kExif, false, kColorSpace},
    {41728, kExif, false, kFileSource},
    {41729, kExif, false, kSceneType},
    {41985, kExif, false, kCustomRendered},
    {41986, kExif, false, kExposureMode},
    {41987, kExif, false, kWhiteBalance},
    {41990, kExif, false, kSceneCapture},
    {41991, kExif, false, kGainControl},
    {41992, kExif, false, kContrast},
    {41993, kExif, false, kSaturation},
    {41994, kExif, false, kSharpness},
    {41996, kExif, false, kSubjectDistanceRange},
};

// Returns the first table whose tag matches and whose kinds include this directory's. No table
// lists GPS or Interoperability, so their values stay numbers. For example, 41495 in the Exif
// directory gets kSensingMethod, while 41495 in a page directory gets no table.
const ValueTable* findValueTable(uint16_t parent, uint16_t tag) {
    const DirectoryKind kind = kindOf(parent);
    for (const ValueTable& t : kValueTables)
        if (t.tag == tag && (t.directories & kind)) return &t;
    return nullptr;
}

// Beyond this many elements a value is cut short with "...".
constexpr uint32_t kMaxShownValues = 50;
// Text values (ASCII, printable UNDEFINED) are cut short after this many bytes.
constexpr uint32_t kMaxShownText = 1024;
// Value bytes kept per structure: enough for any real profile, maker note or
// thumbnail, and a bound on what 5 directories of 65535 entries can make us
// read and hold. Past it an entry keeps only what its text shows.
constexpr uint64_t kValueBudget = uint64_t(64) << 20;
// Used by makeItem as the prefix size of values that no longer fit the budget.
constexpr uint32_t kPreviewBytes = kMaxShownText;

// IFD elements are read as 4-byte LONGs.
uint32_t elementSize(uint16_t type) { return type == kTiffIfd ? 4 : tiffTypeSize(type); }

// Reads element index of a value already in host order; the caller must ensure index + 1 elements
// are held, as value() does through held. memcpy avoids unaligned access.
template <typename T>
T hostElement(const std::vector<uint8_t>& bytes, size_t index) {
    T v;
    std::memcpy(&v, bytes.data() + index * sizeof(T), sizeof(T));
    return v;
}

// A positive precision gives that many significant digits in general format, so 1/3 with 10
// becomes 0.3333333333; 0 gives the shortest text that reads back as the same double.
void appendNumber(std::string& out, double v, int precision) {
    char buf[64];
    const auto r = precision > 0 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision)
                                 : std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Shortest text that reads back as the same float, so 0.1f prints as 0.1 and not as its widened
// double.
void appendNumber(std::string& out, float v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// File text is not UTF-8 by any rule: bytes above 127 are taken as Latin-1
// so the item text stays valid UTF-8, and control characters become blanks.
// False once `limit` bytes of text are reached; what did not fit is left out.
bool appendText(std::string& out, const uint8_t* p, size_t n, size_t limit) {
    // limit counts all of out, including text added before. A byte like 0xE9 becomes C3 A9 (0xC0 |
    // 0xE9 >> 6 and 0x80 | 0xE9 & 0x3F), and a two-byte character is never split at the limit.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (out.size() + (c >= 0x80 ? 2 : 1) > limit) return false;
        if (c >= 0x80) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += c < 0x20 || c == 0x7F ? ' ' : char(c);
        }
    }
    return true;
}

// ASCII values may hold several NUL-terminated strings (InkNames).
std::string formatAscii(const std::vector<uint8_t>& bytes, uint32_t count) {
    std::string out;
    // Only loaded bytes within count are used, and trailing zeros are stripped so they do not
    // yield empty strings.
    size_t n = std::min<size_t>(bytes.size(), count);
    while (n > 0 && bytes[n - 1] == 0) --n;
    bool whole = true;
    size_t start = 0;
    // i == n acts as a final terminator, so the last string is emitted. Each zero ends a string,
    // and strings after the first get a ", " before them; two zeros in a row give an empty string.
    // Example: "Cyan\0Magenta\0" with count 13 gives "Cyan, Magenta".
    for (size_t i = 0; i <= n && whole; ++i) {
        if (i < n && bytes[i] != 0) continue;
        if (start > 0) whole = appendText(out, reinterpret_cast<const uint8_t*>(", "), 2, kMaxShownText);
        if (whole) whole = appendText(out, bytes.data() + start, i - start, kMaxShownText);
        start = i + 1;
    }
    // bytes.size() < count means the value was cut short by the budget or by the end of the file.
    if (!whole || bytes.size() < count) out += "...";
    return out;
}

// Empty input is not printable, so an all-zero UNDEFINED value is shown as numbers.
bool printable(const std::vector<uint8_t>& bytes, size_t n) {
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] < 0x20 || bytes[i] > 0x7E) return false;
    return true;
}

// Each named bit that is set is listed and cleared, and any remainder is shown as a number.
// T4Options 5 gives "2D-encoding | FillBits", 9 gives "2D-encoding | 8", and 0 gives "0".
std::string flagNames(const ValueTable& table, uint32_t v) {
    std::string out;
    for (const ValueName& f : table.names)
        if (v & f.value) {
            if (!out.empty()) out += " | ";
            out += f.name;
            v &= ~f.value;
        }
    if (v != 0 || out.empty()) {
        if (!out.empty()) out += " | ";
        out += std::to_string(v);
    }
    return out;
}

// A value with no name falls back to decimal.
std::string enumName(const ValueTable& table, uint32_t v) {
    if (table.flags) return flagNames(table, v);
    for (const ValueName& n : table.names)
        if (n.value == v) return n.name;
    return std::to_string(v);
}

}  // namespace

// The directory kind picks the table and the wording for unknown tags: tag 50000 in the Exif
// directory gives "Unknown EXIF info tag (50000)". GPS names are indexed directly, within the
// table's 31 entries.
std::string tiffTagName(uint16_t parent, uint16_t tag) {
    const char* name = nullptr;
    const char* unknown = "Unknown tag (";
    switch (kindOf(parent)) {
        case kExif:
            name = findName(kExifTags, tag);
            unknown = "Unknown EXIF info tag (";
            break;
        case kGps:
            if (tag < std::size(kGpsTags)) name = kGpsTags[tag];
            unknown = "Unknown GPS info tag (";
            break;
        case kInterop:
            name = findName(kInteropTags, tag);
            unknown = "Unknown Interoperability info tag (";
            break;
        default: name = findName(kPageTags, tag); break;
    }
    if (name) return name;
    return unknown + std::to_string(tag) + ")";
}

std::string TiffTagInfo::label() const { return tiffTagName(parent_, tag_); }

// Only the page directory's XResolution, YResolution and ResolutionUnit can be replaced; every
// other item gives null. The new bytes are in host order, the form value() reads: one SHORT for
// the unit, or one RATIONAL whose two halves come from toTiffRational.
std::shared_ptr<FileFormatInfoItem> TiffTagInfo::withResolution(const Resolution& resolution) const {
    if (parent_ != 0 || (tag_ != 282 && tag_ != 283 && tag_ != 296)) return nullptr;
    // Dots per metre become dots per centimetre, TIFF having no metre.
    const TiffResolution r = tiffResolution(resolution);
    std::vector<uint8_t> bytes;
    uint16_t type;
    if (tag_ == 296) {
        type = kTiffShort;
        bytes.resize(2);
        std::memcpy(bytes.data(), &r.unit, 2);
    } else {
        type = kTiffRational;
        uint32_t fraction[2];
        toTiffRational(tag_ == 282 ? r.x : r.y, &fraction[0], &fraction[1]);
        bytes.resize(8);
        std::memcpy(bytes.data(), fraction, 8);
    }
    auto item = std::make_shared<TiffTagInfo>(parent_, tag_, type, 1, std::move(bytes));
    // The replacement keeps this item's frame.
    item->setFrame(frame());
    return item;
}

// Value bytes are already in host order (ItemWalk converts them). held is the number of whole
// elements loaded, which is less than count when the value was cut short.
std::string TiffTagInfo::value() const {
    if (type_ == kTiffAscii) return formatAscii(value_, count_);
    const uint32_t size = elementSize(type_);
    // Unknown types carry no bytes and show nothing.
    if (size == 0) return {};
    const uint32_t held = uint32_t(std::min<size_t>(value_.size() / size, count_));

    const ValueTable* table = nullptr;
    // Only integer types get named values; UNDEFINED is read one byte per element here.
    if (type_ == kTiffShort || type_ == kTiffLong || type_ == kTiffIfd || type_ == kTiffUndefined)
        table = findValueTable(parent_, tag_);
    if (type_ == kTiffUndefined && !table) {
        // Version fields and the like are characters in an UNDEFINED field.
        size_t n = held;
        while (n > 0 && value_[n - 1] == 0) --n;
        // Shown as text when every byte before trailing zeros is printable (the bytes of "0230"
        // show as 0230); otherwise it falls through to the list of byte values.
        if (printable(value_, n)) {
            std::string out;
            if (!appendText(out, value_.data(), n, kMaxShownText) || held < count_) out += "...";
            return out;
        }
    }

    std::string out;
    // At most 50 elements: a SHORT of count 200 with every byte held shows 50 numbers followed by
    // ", ...".
    const uint32_t shown = std::min(held, kMaxShownValues);
    for (uint32_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        uint32_t integer = 0;
        switch (type_) {
            // Unsigned types leave the switch to be named or printed below; signed, rational and
            // floating types write their own text and continue.
            case kTiffByte: case kTiffUndefined: integer = value_[i]; break;
            case kTiffShort: integer = hostElement<uint16_t>(value_, i); break;
            case kTiffLong: case kTiffIfd: integer = hostElement<uint32_t>(value_, i); break;
            case kTiffSByte: out += std::to_string(int8_t(value_[i])); continue;
            case kTiffSShort: out += std::to_string(hostElement<int16_t>(value_, i)); continue;
            case kTiffSLong: out += std::to_string(hostElement<int32_t>(value_, i)); continue;
            // Element i is at 32-bit indexes 2i and 2i + 1. A zero denominator prints as a
            // fraction such as 5/0; otherwise the quotient has 10 significant digits, so 72/1
            // gives 72.
            case kTiffRational: case kTiffSRational: {
                const uint32_t num = hostElement<uint32_t>(value_, 2 * size_t(i));
                const uint32_t den = hostElement<uint32_t>(value_, 2 * size_t(i) + 1);
                const bool sign = type_ == kTiffSRational;
                if (den == 0) {
                    out += sign ? std::to_string(int32_t(num)) : std::to_string(num);
                    out += "/0";
                } else {
                    appendNumber(out, sign ? double(int32_t(num)) / int32_t(den) : double(num) / den, 10);
                }
                continue;
            }
            case kTiffFloat: appendNumber(out, hostElement<float>(value_, i)); continue;
            case kTiffDouble: appendNumber(out, hostElement<double>(value_, i), 0); continue;
        }
        out += table ? enumName(*table, integer) : std::to_string(integer);
    }
    // ", ..." follows the values shown, or "..." stands alone when nothing was loaded.
    if (shown < count_) out += shown > 0 ? ", ..." : "...";
    return out;
}

namespace {

// Visits the page directory and its sub-directories depth first, appending items in the order the
// entries are read; budget_ and visited_ are shared by the whole walk of one page.
class ItemWalk {
public:
    ItemWalk(InStream& stream, int64_t origin, TiffByteOrder order, InfoItemList& items)
        : stream_(stream), origin_(origin), order_(order), items_(items) {}

    // depth 0 is the page directory; its sub-directories are depth 1 and
    // the Interoperability directory of the Exif directory depth 2.
    void directory(TiffDirectoryReader& dir, int depth) {
        // Seeds visited_ with the page directory, so a pointer back to it is not followed.
        if (depth == 0) visited_.insert(dir.directoryOffset());
        // Pointer tags already followed in this directory; at most three are followed.
        uint16_t opened[3] = {0, 0, 0};
        int openedCount = 0;
        while (dir.nextEntry()) {
            const TiffEntry& entry = dir.current();
            // The pointer entry itself becomes an item too, ahead of its sub-directory's items.
            items_.push_back(makeItem(entry));
            // Depth 2 (Interoperability) opens nothing further, which bounds the recursion.
            if (depth >= 2 || !dir.isPointer()) continue;
            // Each pointer tag once per directory and each directory once:
            // repeated pointers would multiply the work without bound.
            if (std::find(opened, opened + openedCount, entry.tag) != opened + openedCount) continue;
            if (openedCount == 3) continue;
            opened[openedCount++] = entry.tag;
            // The sub-directory's offset comes from the entry's field; a directory reached through
            // two pointers is walked only once.
            if (!visited_.insert(get32(entry.field)).second) continue;
            try {
                auto sub = dir.openSubDirectory();
                if (sub) directory(*sub, depth + 1);
            } catch (INFILEERROR e) {
                // A sub-directory cut off by the end of the file loses only
                // its own remaining entries.
                if (e != INFILEERROR::EndOfFile) throw;
            }
        }
    }

private:
    // Offsets and 4-byte elements use the byte order from the file's header.
    uint32_t get32(const uint8_t* p) const { return order_ == TiffByteOrder::Intel ? load32LE(p) : load32BE(p); }

    // Items for unknown types have no bytes and are marked incomplete. Values of up to 4 bytes
    // come from the entry's own field; longer ones are read at origin plus the offset held in the
    // field.
    std::shared_ptr<TiffTagInfo> makeItem(const TiffEntry& entry) {
        const uint32_t size = elementSize(entry.type);
        if (size == 0) return std::make_shared<TiffTagInfo>(entry.parent, entry.tag, entry.type, entry.count,
                                                            std::vector<uint8_t>(), false);
        const uint64_t total = entry.valueSize();
        std::vector<uint8_t> bytes;
        bool complete = true;
        if (entry.inlineValue()) {
            bytes.assign(entry.field, entry.field + total);
        } else {
            uint64_t wanted = total;
            // A value that fits the remaining budget is charged and read whole. A larger one is
            // not charged; only its first 1024 bytes, rounded down to whole elements, are read, so
            // later smaller values can still be read whole. With 1 MiB left, a 3 MiB value gets
            // 1024 bytes and the budget stays 1 MiB.
            if (total <= budget_) {
                budget_ -= total;
            } else {
                wanted = std::min<uint64_t>(total, kPreviewBytes - kPreviewBytes % size);
                complete = false;
            }
            try {
                stream_.seek(origin_ + int64_t(get32(entry.field)));
                // In pieces, so memory grows only with bytes the file really has.
                constexpr uint64_t kPiece = 65536;
                while (bytes.size() < wanted) {
                    const size_t n = size_t(std::min<uint64_t>(kPiece, wanted - bytes.size()));
                    const size_t at = bytes.size();
                    bytes.resize(at + n);
                    stream_.read(bytes.data() + at, n);
                }
            } catch (INFILEERROR e) {
                // A value cut off by the end of the file is dropped entirely and marked
                // incomplete; any other error goes to the caller.
                if (e != INFILEERROR::EndOfFile) throw;
                bytes.clear();
                complete = false;
            }
        }
        // Converted once here, so TiffTagInfo reads elements with plain memcpy.
        toHostOrder(bytes, entry.type, size);
        return std::make_shared<TiffTagInfo>(entry.parent, entry.tag, entry.type, entry.count, std::move(bytes),
                                             complete);
    }

    // Rewrites each whole element in place from file order to host order; one-byte elements stay
    // as they are. A DOUBLE is put together as one 64-bit number, with the high half first in
    // Motorola order; a rational converts each half separately, numerator first.
    void toHostOrder(std::vector<uint8_t>& bytes, uint16_t type, uint32_t size) const {
        uint8_t* p = bytes.data();
        const size_t n = bytes.size() / size;
        for (size_t i = 0; i < n; ++i, p += size) {
            if (size == 2) {
                const uint16_t v = order_ == TiffByteOrder::Intel ? load16LE(p) : load16BE(p);
                std::memcpy(p, &v, 2);
            } else if (size == 4) {
                const uint32_t v = get32(p);
                std::memcpy(p, &v, 4);
            } else if (size == 8 && type == kTiffDouble) {
                const uint64_t v = order_ == TiffByteOrder::Intel
                                       ? uint64_t(load32LE(p)) | (uint64_t(load32LE(p + 4)) << 32)
                                       : (uint64_t(load32BE(p)) << 32) | load32BE(p + 4);
                std::memcpy(p, &v, 8);
            } else if (size == 8) {
                // Rationals are two 32-bit integers, numerator first.
                const uint32_t num = get32(p), den = get32(p + 4);
                std::memcpy(p, &num, 4);
                std::memcpy(p + 4, &den, 4);
            }
        }
        // Drops a trailing partial element, if there is one.
        bytes.resize(n * size);
    }

    InStream& stream_;
    int64_t origin_;
    TiffByteOrder order_;
    InfoItemList& items_;
    // Per walk, so one call of appendTiffInfoItems reads at most 64 MiB of out-of-line values in
    // full.
    uint64_t budget_ = kValueBudget;
    // Directory offsets already walked, at every depth.
    std::unordered_set<uint32_t> visited_;
};

}  // namespace

// page counts from 1, and 0 finds nothing. Returns false when the header is not TIFF, when the
// chain ends or loops before the page, or when the file ends before the page is reached. Once the
// page is found, an end of file keeps the items added so far and still gives true; other errors
// propagate.
bool appendTiffInfoItems(InStream& stream, int64_t origin, uint32_t page, InfoItemList& items) {
    if (page == 0) return false;
    bool found = false;
    try {
        stream.seek(origin);
        TiffDirectoryReader dir(stream);
        if (!dir.readHeader()) return false;
        // A chain that comes back to a directory has no pages beyond it.
        std::unordered_set<uint32_t> seen;
        for (uint32_t n = 1;; ++n) {
            // For page 3 the loop reads directories 1, 2 and 3. A chain 1 → 2 → 1 fails on its
            // third step, because the offset of directory 1 is already in seen.
            if (!dir.readNextDirectory() || !seen.insert(dir.directoryOffset()).second) return false;
            if (n == page) break;
        }
        found = true;
        // The header item comes before the page's entries.
        items.push_back(std::make_shared<TiffHeaderInfo>(dir.byteOrder()));
        ItemWalk walk(stream, origin, dir.byteOrder(), items);
        // dir sits on the requested page's directory, with none of its entries walked yet.
        walk.directory(dir, 0);
        return true;
    } catch (INFILEERROR e) {
        if (e != INFILEERROR::EndOfFile) throw;
        return found;
    }
}

}  // namespace tabrix
