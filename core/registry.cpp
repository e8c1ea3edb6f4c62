#include "core/registry.h"

#include <algorithm>

#include "core/filereader.h"
#include "core/strings.h"
#include "formats/gif/gif.h"
#include "formats/jpeg/jpeg.h"
#include "formats/png/png.h"
#include "formats/tiff/tiff.h"
#include "formats/psd/psd.h"
#include "formats/bmp/bmp.h"
#include "formats/pcx/pcx.h"
#include "formats/dcx/dcx.h"
#include "formats/iff/iff.h"
#include "formats/pcd/pcd.h"
#include "slideshow/slideshow.h"
#include "formats/sff/sff.h"
#include "formats/sfw/sfw.h"
#include "formats/sgi/sgi.h"
#include "formats/rlec/rlec.h"
#include "formats/rleu/rleu.h"
#include "formats/ras/ras.h"
#include "formats/pnm/pnm.h"
#include "formats/pic/pic.h"
#include "formats/pics/pics.h"
#include "formats/msp/msp.h"
#include "formats/img/img.h"
#include "formats/wpg/wpg.h"
#include "formats/xwd/xwd.h"
#include "formats/tga/tga.h"
#include "formats/fits/fits.h"
#include "formats/xpm/xpm.h"
#include "formats/xbm/xbm.h"
#include "formats/wbmp/wbmp.h"
#include "formats/lgo/lgo.h"
#include "formats/picb/picb.h"
#include "formats/macp/macp.h"
#include "formats/fax3/fax3.h"

namespace tabrix {

std::unique_ptr<FileReader> FileDetector::createReader(InStream&) const { return nullptr; }

std::string_view FormatInfo::longName() const { return loadString(longNameId); }
std::string_view FormatInfo::shortName() const { return loadString(shortNameId); }
std::string_view FormatInfo::extension() const { return loadString(extensionId); }
std::string_view FormatInfo::mask() const { return loadString(maskId); }

namespace {

// Row order is part of the behaviour (the TIFF row precedes TGA although
// TGA's strings have the lower ids).
const FormatInfo kFormats[] = {
    {"BMP ", 10218, 10260, 10302, 10344, true, true, true, false},
    {"BMPW", 10219, 10261, 10303, 10345, true, true, true, true},
    {"CUR ", 10220, 10262, 10304, 10346, true, true, true, true},
    {"DCX ", 10221, 10263, 10305, 10347, true, true, false, false},
    {"EPSF", 10222, 10264, 10306, 10348, false, true, false, false},
    {"FITS", 10223, 10265, 10307, 10349, true, true, false, false},
    {"FAX3", 10224, 10266, 10308, 10350, true, true, false, false},
    {"GIF ", 10225, 10267, 10309, 10351, true, true, true, true},
    {"ICO ", 10226, 10268, 10310, 10352, true, true, true, true},
    {"ICOW", 10227, 10269, 10311, 10353, true, true, true, true},
    {"IFF ", 10228, 10270, 10312, 10354, true, true, true, false},
    {"GEMP", 10229, 10271, 10313, 10355, true, true, false, false},
    {"JFIF", 10230, 10272, 10314, 10356, true, true, true, false},
    {"LOGO", 10231, 10273, 10315, 10357, true, true, true, false},
    {"PNTG", 10232, 10274, 10316, 10358, true, true, false, false},
    {"MSP ", 10233, 10275, 10317, 10359, true, true, false, false},
    {"PCD ", 10234, 10276, 10318, 10360, true, false, false, false},
    {"PCX ", 10235, 10277, 10319, 10361, true, true, true, false},
    {"PIC ", 10236, 10278, 10320, 10362, true, true, true, false},
    {"PICB", 10237, 10279, 10321, 10363, true, false, false, false},
    {"PICS", 10238, 10280, 10322, 10364, true, true, true, false},
    {"PBM ", 10239, 10281, 10323, 10365, true, true, true, false},
    {"PGM ", 10240, 10282, 10324, 10366, true, true, true, false},
    {"PPM ", 10241, 10283, 10325, 10367, true, true, true, false},
    {"PNM ", 10242, 10284, 10326, 10368, false, true, true, false},
    {"PNG ", 10243, 10285, 10327, 10369, true, true, true, true},
    {"PSD ", 10244, 10286, 10328, 10370, true, true, true, false},
    {"PTR ", 10245, 10287, 10329, 10371, true, true, true, false},
    {"RAS ", 10246, 10288, 10330, 10372, true, true, true, false},
    {"RLEC", 10247, 10289, 10331, 10373, true, true, false, false},
    {"RLEU", 10248, 10290, 10332, 10374, true, true, false, false},
    {"SFF ", 10249, 10291, 10333, 10375, true, true, false, false},
    {"SFW ", 10250, 10292, 10334, 10376, true, false, false, false},
    {"SGI ", 10251, 10293, 10335, 10377, true, true, true, false},
    {"SSHW", 10252, 10294, 10336, 10378, true, false, false, false},
    {"TIFF", 10254, 10296, 10338, 10380, true, true, true, true},
    {"TGA ", 10253, 10295, 10337, 10379, true, true, true, true},
    {"WBMP", 10255, 10297, 10339, 10381, true, true, false, false},
    {"WPG ", 10256, 10298, 10340, 10382, true, true, false, false},
    {"XBM ", 10257, 10299, 10341, 10383, true, true, false, false},
    {"XPM ", 10258, 10300, 10342, 10384, true, true, true, true},
    {"XWD ", 10259, 10301, 10343, 10385, true, true, false, false},
};

const WritableFormat kWritable[] = {
    {"BMP ", true, false},
    {"BMPW", true, true},
    {"CUR ", true, true},
    {"DCX ", false, false},
    {"EPSF", false, false},
    {"FITS", false, false},
    {"FAX3", false, false},
    {"GIF ", true, true},
    {"ICO ", true, true},
    {"ICOW", true, true},
    {"IFF ", true, false},
    {"GEMP", false, false},
    {"JFIF", true, false},
    {"LOGO", true, false},
    {"PNTG", false, false},
    {"MSP ", false, false},
    {"PCX ", true, false},
    {"PIC ", true, false},
    {"PICS", true, false},
    {"PBM ", true, false},
    {"PGM ", true, false},
    {"PPM ", true, false},
    {"PNM ", true, false},
    {"PNG ", true, true},
    {"PSD ", true, false},
    {"PTR ", true, false},
    {"RAS ", true, false},
    {"RLEC", false, false},
    {"RLEU", false, false},
    {"SFF ", false, false},
    {"SGI ", true, false},
    {"TIFF", true, true},
    {"TGA ", true, true},
    {"WBMP", false, false},
    {"WPG ", false, false},
    {"XBM ", false, false},
    {"XPM ", true, true},
    {"XWD ", false, false},
};

const DetectGIF theGIF;
const DetectJFIF theJFIF;
const DetectPNG thePNG;
const DetectTIFF theTIFF;
const DetectPSD thePSD;
const DetectBMP theBMP;
const DetectPCX thePCX;
const DetectDCX theDCX;
const DetectIFF theIFF;
const DetectPCD thePCD;
const DetectSHW theSHW;
const DetectSFF theSFF;
const DetectSFW theSFW;
const DetectSGI theSGI;
const DetectRLEC theRLEC;
const DetectRLEU theRLEU;
const DetectRAS theRAS;
const DetectPNM thePNM;
const DetectPIC thePIC;
const DetectPICS thePICS;
const DetectMSP theMSP;
const DetectIMG theIMG;
const DetectWPG theWPG;
const DetectXWD theXWD;
const DetectTGA theTGA;
const DetectFITS theFITS;
const DetectXPM theXPM;
const DetectXBM theXBM;
const DetectWBMP theWBMP;
const DetectLGO theLGO;
const DetectPICB thePICB;
const DetectMACP theMACP;
const DetectFAX3 theFAX3;

const std::array<const FileDetector*, kDetectorCount> kDetectors = {
    &theGIF,
    &theJFIF,
    &thePNG,
    &theTIFF,
    &thePSD,
    &theBMP,
    &thePCX,
    &theDCX,
    &theIFF,
    &thePCD,
    &theSHW,
    &theSFF,
    &theSFW,
    &theSGI,
    &theRLEC,
    &theRLEU,
    &theRAS,
    &thePNM,
    &thePIC,
    &thePICS,
    &theMSP,
    &theIMG,
    &theWPG,
    &theXWD,
    &theTGA,
    &theFITS,
    &theXPM,
    &theXBM,
    &theWBMP,
    &theLGO,
    &thePICB,
    &theMACP,
    &theFAX3
};

// Makes sure marks a refusing detector left behind do not leak into the next one.
void unwindMarks(InStream& stream, size_t depth) {
    while (stream.markDepth() > depth) stream.rewind();
}

}  // namespace

std::span<const FormatInfo> formatTable() { return kFormats; }
std::span<const WritableFormat> writableFormats() { return kWritable; }

const FormatInfo* formatInfo(FormatCode code) {
    for (const FormatInfo& f : kFormats)
        if (f.code == code) return &f;
    return nullptr;
}

const std::array<const FileDetector*, kDetectorCount>& detectorList() { return kDetectors; }

const FileDetector* runDetectors(InStream& stream, DetectResult* result) {
    const size_t depth = stream.markDepth();
    for (const FileDetector* detector : kDetectors) {
        DetectResult found;
        try {
            stream.seek(0);
            if (detector->detect(stream, result ? &found : nullptr)) {
                unwindMarks(stream, depth);
                if (result) *result = found;
                return detector;
            }
        } catch (...) {
            // Any exception inside a detector is a refusal.
        }
        unwindMarks(stream, depth);
    }
    return nullptr;
}

const FileDetector* detectFormat(InStream& stream, DetectResult* result) {
    if (const FileDetector* d = runDetectors(stream, result)) return d;
    // A MacBinary header starts with a zero byte and has another at 74.
    try {
        stream.seek(0);
        if (stream.readByte() != 0) return nullptr;
        stream.seek(74);
        if (stream.readByte() != 0) return nullptr;
    } catch (...) {
        return nullptr;
    }
    const int64_t oldBase = stream.base();
    stream.setBase(oldBase + 128);
    if (const FileDetector* d = runDetectors(stream, result)) return d;
    stream.setBase(oldBase);
    stream.seek(0);
    return nullptr;
}

}  // namespace tabrix
