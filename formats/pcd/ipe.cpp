// Reads the 64Base extension: INFO.IC, then each run of coded sequences from
// its residual file onto the enlarged 16Base.
#include "formats/pcd/ipe.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/endian.h"

namespace tabrix::photocd {

namespace fs = std::filesystem;

namespace {

// Big-endian fields; a field past the end of INFO.IC is a list that runs past it.
uint32_t be16(const uint8_t* data, size_t size, uint64_t at) {
    if (at + 2 > size) throw INFILEERROR::EndOfFile;
    return load16BE(data + at);
}

uint32_t be32(const uint8_t* data, size_t size, uint64_t at) {
    if (at + 4 > size) throw INFILEERROR::EndOfFile;
    return load32BE(data + at);
}

// Where the header keeps the offsets of the descriptors, the names and the tables.
constexpr uint32_t kDescriptorsField = 44, kNamesField = 48, kTablesField = 56;
// A descriptor: its length, colour and a spare byte, width, height, column
// offset (16 bits each), sequence length and pointer list offset (32 bits
// each), then a table offset and spare bytes this reader does not need.
constexpr uint32_t kDescriptorFields = 18;
// A name entry: 12 characters, padded, and the file's size.
constexpr uint32_t kNameEntry = 16, kNameLength = 12;
// A pointer: file number (16 bits) and offset (32 bits).
constexpr uint32_t kPointer = 6;

// At most this many bytes a sequence of `length` samples: the gap a line may
// leave before its mark, the mark and header, and 16-bit codes.
uint64_t sequenceBound(uint32_t length) { return 4 + 6 + uint64_t(length) * 2; }

// Up to `most` bytes from `offset` on of a file of `size` bytes.
std::vector<uint8_t> readSpan(std::ifstream& in, uint64_t size, uint64_t offset, uint64_t most) {
    if (offset >= size) throw INFILEERROR::EndOfFile;
    std::vector<uint8_t> bytes(size_t(std::min(most, size - offset)));
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (size_t(in.gcount()) != bytes.size()) throw INFILEERROR::ReadFailed;
    return bytes;
}

// The residual files, each opened once however many runs point into it.
class ResidualFiles {
public:
    ResidualFiles(const fs::path& folder, const std::vector<std::string>& names) : folder_(folder), names_(names) {}

    std::ifstream& open(uint32_t file, uint64_t& size) {
        File& f = files_[file];
        if (!f.in.is_open()) {
            const fs::path path = folder_ / names_[file];
            std::error_code error;
            if (!fs::is_regular_file(path, error)) throw INFILEERROR::OpenFailed;
            f.size = fs::file_size(path, error);
            if (error) throw INFILEERROR::OpenFailed;
            f.in.open(path, std::ios::binary);
            if (!f.in) throw INFILEERROR::OpenFailed;
        }
        f.in.clear();
        size = f.size;
        return f.in;
    }

private:
    struct File {
        std::ifstream in;
        uint64_t size = 0;
    };
    fs::path folder_;
    const std::vector<std::string>& names_;
    File files_[kMaxIpeFiles];
};

}  // namespace

std::string companionFolder(const std::string& imageName) {
    const fs::path image(imageName);
    if (!image.has_stem()) return {};
    fs::path folder = image.parent_path();
    if (folder.empty()) folder = ".";
    const fs::path companion = folder / ".." / ".." / "PHOTO_CD" / "IPE" / image.stem() / "64BASE";
    std::error_code ignored;
    return fs::is_regular_file(companion / "INFO.IC", ignored) ? companion.string() : std::string();
}

bool isPlainFileName(const std::string& name) {
    if (name.empty() || name.size() > kNameLength || name[0] == '.' || name.find("..") != std::string::npos)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

IpeInfo parseInfo(const uint8_t* data, size_t size) {
    IpeInfo info;
    const uint32_t descriptors = be32(data, size, kDescriptorsField);
    const uint32_t layers = be16(data, size, descriptors);
    if (layers != 1 && layers != 3) throw PCDERROR::DescriptorCount;

    struct Descriptor {
        uint64_t sequences, pointers;
    };
    std::vector<Descriptor> where;
    uint64_t at = uint64_t(descriptors) + 2;
    for (uint32_t i = 0; i < layers; ++i) {
        if (at + kDescriptorFields > size) throw PCDERROR::DescriptorCount;
        const uint32_t length = be16(data, size, at);
        const uint64_t area = uint64_t(be16(data, size, at + 4)) * be16(data, size, at + 6);
        IpeLayer layer;
        layer.columnOffset = be16(data, size, at + 8);
        layer.sequenceLength = be32(data, size, at + 10);
        const uint32_t pointers = be32(data, size, at + 14);
        // A plane covers at most the luminance; that bounds the samples, and so
        // the bytes, every run of the plane may take.
        if (length < kDescriptorFields || layer.sequenceLength == 0 || layer.sequenceLength > k64BaseWidth ||
            area < layer.sequenceLength || area > uint64_t(k64BaseWidth) * k64BaseHeight)
            throw PCDERROR::DataIntegrity;
        where.push_back({area / layer.sequenceLength, pointers});
        info.layers.push_back(std::move(layer));
        at += length;
    }

    const uint32_t names = be32(data, size, kNamesField);
    const uint32_t files = be16(data, size, names);
    if (files < 1 || files > kMaxIpeFiles || files < layers) throw PCDERROR::FileNameCount;
    for (uint32_t i = 0; i < files; ++i) {
        const uint64_t entry = uint64_t(names) + 2 + uint64_t(i) * kNameEntry;
        if (entry + kNameEntry > size) throw INFILEERROR::EndOfFile;
        std::string name(reinterpret_cast<const char*>(data + entry), kNameLength);
        name.erase(name.find_last_not_of(std::string(" \0", 2)) + 1);
        if (!isPlainFileName(name)) throw PCDERROR::DataIntegrity;
        info.files.push_back(std::move(name));
    }

    for (uint32_t i = 0; i < layers; ++i) {
        // The list must fit in INFO.IC, which bounds the runs made from it.
        if (where[i].pointers + where[i].sequences * kPointer > size) throw INFILEERROR::EndOfFile;
        std::vector<IpeRun>& runs = info.layers[i].runs;
        for (uint64_t s = 0; s < where[i].sequences; ++s) {
            const uint64_t p = where[i].pointers + s * kPointer;
            const uint32_t file = be16(data, size, p), offset = be32(data, size, p + 2);
            if (file >= files) throw PCDERROR::FileCount;
            if (!runs.empty() && runs.back().file == file)
                ++runs.back().sequences;
            else
                runs.push_back({file, offset, 1});
        }
    }

    size_t table = be32(data, size, kTablesField);
    info.tables.resize(layers);
    for (uint32_t t = 0; t < layers; ++t) table = readTable(data, size, table, info.tables[t]);
    return info;
}

uint64_t applySequences(const uint8_t* data, size_t size, uint32_t sequences, const IpeInfo& info,
                        const IpeLayer& layer, Planes& planes, uint32_t& seen) {
    BitReader bits(data, size);
    if (!bits.findSynch(uint64_t(size) * 8)) throw PCDERROR::MissingSynch;
    const uint32_t length = layer.sequenceLength;
    for (uint32_t s = 0; s < sequences; ++s) {
        // Lines may be padded up to the next mark.
        if (s && !bits.findSynch(32)) throw bits.past() ? PCDERROR::MissingSynch : PCDERROR::LineLength;
        // Synch, then 24 bits: two spare, plane (2: luminance, chrominance 1,
        // chrominance 2), row (14), a spare bit, sequence in the row (4), a spare bit.
        bits.skip(24);
        const uint32_t header = bits.peek() >> 8;
        bits.skip(24);
        if (bits.past()) throw INFILEERROR::EndOfFile;
        const uint32_t plane = (header >> 20) & 3, row = (header >> 6) & 0x3FFF, sequence = (header >> 1) & 0xF;
        if (plane == 3 || plane >= info.tables.size()) throw PCDERROR::LineTag;
        // Chrominance is stored at half the size each way.
        const uint32_t shift = plane ? 1 : 0;
        const uint32_t width = planes.width >> shift, height = planes.height >> shift;
        if (row >= height) throw PCDERROR::LineNumber;
        const uint64_t start = (layer.columnOffset >> shift) + uint64_t(sequence) * length;
        if (start + length > width) throw PCDERROR::LineLength;
        std::vector<uint8_t>& target = plane == 0 ? planes.y : plane == 1 ? planes.c1 : planes.c2;
        addCodes(bits, info.tables[plane], target.data() + size_t(row) * width + start, length);
        seen |= 1u << plane;
    }
    return (bits.position() + 7) / 8;
}

Planes read64Base(const std::string& folder, const Planes& sixteen) {
    const fs::path base(folder);
    std::ifstream in(base / "INFO.IC", std::ios::binary);
    std::error_code error;
    const uint64_t infoSize = fs::file_size(base / "INFO.IC", error);
    if (!in || error) throw INFILEERROR::OpenFailed;
    if (infoSize > kMaxInfoSize) throw PCDERROR::DataIntegrity;
    const std::vector<uint8_t> infoBytes = readSpan(in, infoSize, 0, infoSize);
    const IpeInfo info = parseInfo(infoBytes.data(), infoBytes.size());
    ResidualFiles files(base, info.files);
    uint64_t ignored;
    for (const IpeLayer& layer : info.layers)
        for (const IpeRun& run : layer.runs) files.open(run.file, ignored);

    Planes planes = enlarged(sixteen);
    uint32_t seen = 0;
    for (const IpeLayer& layer : info.layers) {
        for (const IpeRun& run : layer.runs) {
            uint64_t size;
            std::ifstream& file = files.open(run.file, size);
            const std::vector<uint8_t> bytes =
                readSpan(file, size, run.offset, run.sequences * sequenceBound(layer.sequenceLength));
            applySequences(bytes.data(), bytes.size(), run.sequences, info, layer, planes, seen);
        }
    }
    if (!(seen & 1)) throw PCDERROR::MissingLuminance;
    return planes;
}

}  // namespace tabrix::photocd
