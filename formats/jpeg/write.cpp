// Writes one picture as a JPEG file: rows go to libjpeg top row first, in the
// image's own blue-green-red order (or as grey levels for a grey palette);
// a reduced EXIF block from the file the picture came from replaces the JFIF
// header when there is one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/fileinfo.h"
#include "core/settings.h"
#include "core/strings.h"
#include "formats/jpeg/jpeg_write.h"
#include "formats/tiff/tiff.h"
#include "formats/tiff/tiff_items.h"

namespace tabrix {

namespace {

constinit const NumericSetting kProgressive{"SaveOptions\\JFIF\\Progressive"};
constinit const NumericSetting kExif{"SaveOptions\\JFIF\\Exif"};

// First-directory tags a JPEG file's EXIF block keeps as they were read; the
// resolution tags are written afresh and the rest describe the file's layout.
bool keptInExif(uint16_t tag) {
    // The first-directory tags kept as they were read; any first-directory tag not listed here is
    // dropped, and the list is searched linearly for each entry.
    static constexpr uint16_t kKept[] = {270, 271, 272, 301, 305, 306, 315, 318, 319, 529, 531, 532, 33432};
    return std::find(std::begin(kKept), std::end(kKept), tag) != std::end(kKept);
}

// Rounds half up and clamps to 1..65535, so a zero or negative density becomes 1, and 72.5 becomes
// 73.
uint16_t clampDensity(double v) { return uint16_t(std::clamp(std::floor(v + 0.5), 1.0, 65535.0)); }

// The picture as the library takes it: grey levels for a grey palette, else
// blue-green-red triples.
struct RowSource {
    // A reference to the caller's picture, so the RowSource must not outlive it.
    const Image& image;
    bool grey = false;
    uint8_t level[256] = {};
    uint8_t bgr[256][3] = {};

    // Only 8-bit pictures get tables; for any other depth `row` hands back the picture's own row
    // untouched.
    explicit RowSource(const Image& picture) : image(picture) {
        if (image.bitsPerPixel() != 8) return;
        // A picture without a palette is read through the grey palette, so it always comes out
        // grey.
        const Palette& palette = image.palette().empty() ? GreyPalette() : image.palette();
        grey = true;
        for (uint32_t i = 0; i < 256; ++i) {
            // Indices past the palette's end map to black and are left out of the grey test, so a
            // short grey palette still counts as grey.
            const uint32_t c = i < palette.count() ? palette[i] & 0xFFFFFF : 0;
            bgr[i][0] = Palette::blue(c);
            bgr[i][1] = Palette::green(c);
            bgr[i][2] = Palette::red(c);
            // Blue stands for the level because, when grey holds, all three channels are equal.
            level[i] = Palette::blue(c);
            if (i < palette.count())
                grey = grey && Palette::red(c) == Palette::green(c) && Palette::green(c) == Palette::blue(c);
        }
    }

    // Row y from the top, either in place or converted into buffer.
    const uint8_t* row(uint32_t y, std::vector<uint8_t>& buffer) const {
        // The buffer must already hold `w` bytes for grey or `3*w` for colour; the caller sizes it
        // that way.
        const uint8_t* p = image.topRow(y);
        const uint32_t w = image.width();
        if (image.bitsPerPixel() != 8) return p;
        uint8_t* out = buffer.data();
        if (grey) {
            for (uint32_t x = 0; x < w; ++x) out[x] = level[p[x]];
        } else {
            for (uint32_t x = 0; x < w; ++x, out += 3) std::memcpy(out, bgr[p[x]], 3);
        }
        return buffer.data();
    }
};

// The compression object, destroyed on every path.
struct Compressor {
    jpeg_compress_struct cinfo{};
    jpeg::ErrorManager err{};
    jpeg::DestManager dest{};

    // The error manager is wired to cinfo before creation so that failures inside
    // `jpeg_create_compress` are caught; on failure the half-made object is destroyed before
    // throwing.
    Compressor() {
        jpeg::initErrorManager(err);
        cinfo.err = &err.pub;
        if (!jpeg::guarded(err, [this] { jpeg_create_compress(&cinfo); })) {
            jpeg_destroy_compress(&cinfo);
            jpeg::throwFailure(err);
        }
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    // Copying is deleted because `cinfo.err` points into this object's own `err` member, and a
    // copy would leave that pointer aimed at the original.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Aborts the compression, then throws the recorded error; the destructor still destroys cinfo
    // when the exception unwinds.
    [[noreturn]] void fail() {
        jpeg_abort_compress(&cinfo);
        jpeg::throwFailure(err);
    }
};

}  // namespace

JfifSaveOptions JfifSaveOptions::fromSettings() {
    JfifSaveOptions o;
    o.coding = JpegCompressOptions::fromSettings();
    // Any nonzero setting turns the option on.
    o.progressive = kProgressive.get() != 0;
    o.exif = kExif.get() != 0;
    return o;
}

JfifDensity jfifDensity(const Resolution& r) {
    JfifDensity d;
    switch (r.unit) {
        case ResolutionUnit::None:
            d.unit = 0;
            d.x = clampDensity(r.x);
            d.y = clampDensity(r.y);
            return d;
        case ResolutionUnit::Metre: {
            // Dots per centimetre only when that loses (almost) nothing.
            const double cx = std::floor(r.x / 100 + 0.5), cy = std::floor(r.y / 100 + 0.5);
            // Dots per centimetre are used only when rounding loses at most 12.9 dots per metre:
            // 11811 becomes 118 (error 11, unit 2), while 3780 rounds to 38 (error 20), so it
            // falls back to inches as 3780 × 0.0254 ≈ 96.
            if (std::fabs(cx * 100 - r.x) <= 12.9 && std::fabs(cy * 100 - r.y) <= 12.9) {
                d.unit = 2;
                d.x = clampDensity(cx);
                d.y = clampDensity(cy);
                return d;
            }
            d.unit = 1;
            d.x = clampDensity(r.x * 0.0254);
            d.y = clampDensity(r.y * 0.0254);
            return d;
        }
        case ResolutionUnit::Inch:
        default:
            d.unit = 1;
            d.x = clampDensity(r.x);
            d.y = clampDensity(r.y);
            return d;
    }
}

std::vector<TiffRawEntry> exifEntriesOf(const ImageDocument& document, uint32_t width, uint32_t height) {
    const std::vector<TiffRawEntry> all = tiffEntriesOfItems(document.infoItems.get());
    std::vector<TiffRawEntry> page, others;
    for (const TiffRawEntry& e : all) {
        // Entries of the sub-directories are kept apart and go through `copyableTiffEntries`;
        // first-directory entries are filtered here.
        if (e.parent != 0) {
            others.push_back(e);
        } else if (e.tag == 274) {
            // Tag 274 is always replaced by a short of value 1, whatever the source said.
            page.push_back({0, 274, kTiffShort, 1, {1, 0}, TiffByteOrder::Intel});
        } else if (keptInExif(e.tag)) {
            page.push_back(e);
        }
    }
    // The Exif, GPS and Interoperability directories follow the TIFF writer's rules.
    std::vector<TiffRawEntry> sub = copyableTiffEntries(others, TiffPlan{}, width, height);
    // With neither kept tags nor sub-directory entries there is no block at all, not even the
    // resolution tags.
    if (page.empty() && sub.empty()) return {};

    // The resolution is the document's, whatever the file it came from said.
    const TiffResolution r = tiffResolution(document.resolution());
    const uint16_t unit = r.unit;
    // Numerator and denominator are packed little-endian, to match the Intel byte order stated in
    // the entry.
    auto rational = [](uint16_t tag, double v) {
        uint32_t n = 0, d = 1;
        toTiffRational(v, &n, &d);
        return TiffRawEntry{0,
                            tag,
                            kTiffRational,
                            1,
                            {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), uint8_t(d),
                             uint8_t(d >> 8), uint8_t(d >> 16), uint8_t(d >> 24)},
                            TiffByteOrder::Intel};
    };
    page.push_back(rational(282, r.x));
    page.push_back(rational(283, r.y));
    page.push_back({0, 296, kTiffShort, 1, {uint8_t(unit), 0}, TiffByteOrder::Intel});
    page.insert(page.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    return page;
}

// The block is the six-byte "Exif\0\0" prefix, then the TIFF header, then the directories; the
// layout and the header are both given offset 8, so their offsets agree.
std::vector<uint8_t> exifBlock(std::span<const TiffRawEntry> entries, TiffByteOrder order) {
    TiffDirectoryWriter dir(order);
    for (const TiffRawEntry& e : entries) dir.add(e);
    const std::vector<uint8_t> body = dir.layout(8);
    const auto header = TiffDirectoryWriter::header(order, 8);
    std::vector<uint8_t> block(6 + header.size() + body.size());
    std::memcpy(block.data(), "Exif\0\0", 6);
    std::memcpy(block.data() + 6, header.data(), header.size());
    if (!body.empty()) std::memcpy(block.data() + 6 + header.size(), body.data(), body.size());
    return block;
}

void WriteJFIF::write(ImageDocument& document, Progress& progress) {
    // The last `TiffHeaderInfo` and the last `FileComment` in the list win; without them the block
    // is Motorola-ordered and no comment is written.
    const Image image = document.image();
    const uint32_t w = image.width(), h = image.height();

    // What the file read last said: its byte order and comment.
    TiffByteOrder order = TiffByteOrder::Motorola;
    std::string comment;
    if (document.infoItems)
        for (const auto& item : *document.infoItems) {
            if (auto* header = dynamic_cast<const TiffHeaderInfo*>(item.get())) order = header->byteOrder();
            if (auto* c = dynamic_cast<const FileComment*>(item.get())) comment = c->text();
        }
    std::vector<uint8_t> exif;
    if (options_.exif) {
        const std::vector<TiffRawEntry> entries = exifEntriesOf(document, w, h);
        if (!entries.empty()) exif = exifBlock(entries, order);
        // An oversized block is dropped whole with a warning, while an oversized comment is only
        // cut to the limit.
        if (exif.size() > kMaxJpegSegmentData) {
            // It cannot be split over segments that readers would join.
            exif.clear();
            progress.warning(msg::JpegExifTooLarge);
        }
    }
    if (comment.size() > kMaxJpegSegmentData) comment.resize(kMaxJpegSegmentData);

    const RowSource source(image);
    const bool grey = source.grey;
    const JfifDensity density = jfifDensity(document.resolution());
    // Quality and smoothing above 100 are capped at 100 before they reach the library.
    const int quality = int(std::min<uint32_t>(options_.coding.quality, 100));
    const int smoothing = int(std::min<uint32_t>(options_.coding.smooth, 100));

    Compressor c;
    CompressionMethod::OutStreamDD window(stream_);
    c.dest.dest = &window;
    if (!jpeg::guarded(c.err, [&] {
            c.cinfo.image_width = w;
            c.cinfo.image_height = h;
            c.cinfo.input_components = grey ? 1 : 3;
            c.cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
            // `jpeg_set_defaults` resets the JFIF-header flag, the quality and the scan script, so
            // every change to them must follow this call.
            jpeg_set_defaults(&c.cinfo);
            jpeg::installDest(&c.cinfo, c.dest);
            // Without the JFIF header the EXIF APP1 segment comes first after the start of image.
            if (!exif.empty()) c.cinfo.write_JFIF_header = FALSE;
            jpeg_set_quality(&c.cinfo, quality, TRUE);
            c.cinfo.smoothing_factor = smoothing;
            c.cinfo.optimize_coding = options_.coding.entropy ? TRUE : FALSE;
            c.cinfo.density_unit = density.unit;
            c.cinfo.X_density = density.x;
            c.cinfo.Y_density = density.y;
            if (options_.progressive) jpeg_simple_progression(&c.cinfo);
            jpeg_start_compress(&c.cinfo, TRUE);
            // Markers may be written only between `jpeg_start_compress` and the first scanline, so
            // this order is fixed.
            if (!exif.empty()) jpeg_write_marker(&c.cinfo, JPEG_APP0 + 1, exif.data(), unsigned(exif.size()));
            if (!comment.empty())
                jpeg_write_marker(&c.cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                                  unsigned(comment.size()));
        }))
        c.fail();

    // No buffer is needed for pictures that are not 8-bit, since their rows are passed in place.
    std::vector<uint8_t> buffer(image.bitsPerPixel() == 8 ? size_t(w) * (grey ? 1 : 3) : 0);
    for (uint32_t y = 0; y < h; ++y) {
        // The library only reads the row, whatever its pointer type says.
        JSAMPROW row = const_cast<uint8_t*>(source.row(y, buffer));
        if (!jpeg::guarded(c.err, [&] { jpeg_write_scanlines(&c.cinfo, &row, 1); })) c.fail();
        // When progress asks to stop, the compression is aborted and `OUTFILEERROR::Cancelled` is
        // thrown; what was already written to the stream stays there.
        if (progress.step(y + 1, h)) {
            jpeg_abort_compress(&c.cinfo);
            throw OUTFILEERROR::Cancelled;
        }
    }
    if (!jpeg::guarded(c.err, [&] { jpeg_finish_compress(&c.cinfo); })) c.fail();
    // Only the last warning the library raised is kept; 0 means none.
    document.errorMessageId = c.err.lastWarning ? jpeg::messageId(c.err.lastWarning) : 0;
    document.formatCode = "JFIF";
}

}  // namespace tabrix
