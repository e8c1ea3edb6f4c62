#include "formats/pcd/pcd.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace tabrix {

namespace {

// A disc keeps its images in <root>/PHOTO_CD/IMAGES/IMGnnnn.PCD and the 64Base
// extension of an image in <root>/PHOTO_CD/IPE/IMGnnnn/64BASE/INFO.IC, so the
// companion is looked for at <image folder>/../../PHOTO_CD/IPE/<image name
// without extension>/64BASE/INFO.IC, with the names spelt exactly so.
bool hasCompanion64Base(const std::string& imageName) {
    namespace fs = std::filesystem;
    const fs::path image(imageName);
    if (!image.has_stem()) return false;
    fs::path folder = image.parent_path();
    if (folder.empty()) folder = ".";
    const fs::path companion = folder / ".." / ".." / "PHOTO_CD" / "IPE" / image.stem() / "64BASE" / "INFO.IC";
    std::error_code ignored;
    return fs::is_regular_file(companion, ignored);
}

}  // namespace

bool DetectPCD::detect(InStream& stream, DetectResult* result) const {
    stream.seek(2048);
    uint8_t id[8];
    stream.read(id, sizeof id);
    if (std::memcmp(id, "PCD_IPI", 8) != 0) return false;  // the terminating zero is compared too
    stream.seek(3586);
    const bool portrait = stream.readByte() & 1;
    if (result) {
        const uint32_t scale = hasCompanion64Base(stream.name()) ? 2 : 1;
        result->width = (portrait ? 2048 : 3072) * scale;
        result->height = (portrait ? 3072 : 2048) * scale;
        result->bitsPerPixel = 24;
        result->formatCode = "PCD ";
    }
    return true;
}

}  // namespace tabrix
