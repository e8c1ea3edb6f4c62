// Reads JPEG files through libjpeg into a grey or BGR image: EXIF items,
// orientation and resolution, comments, CMYK and YCCK, reduced-size loading
// for thumbnails.
//
// libjpeg is C and reports fatal errors by longjmp (codecs/jpeg/jpeg.h), so
// every callback it makes here (marker handlers, progress monitor) keeps C++
// objects out of its own frame: the work that needs them runs in noexcept
// helpers that return before the callback may jump.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codecs/jpeg/jpeg.h"
#include "core/checked.h"
#include "core/fileinfo.h"
#include "core/image.h"
#include "core/strings.h"
#include "formats/jpeg/exif.h"
#include "formats/jpeg/jpeg.h"

namespace tabrix {

namespace {

// A legitimate progressive file has about ten scans. Each scan walks every
// block of its components, so thousands of tiny scans would make a small
// file take minutes.
constexpr int kMaxScans = 1000;
// Huffman coding spends at least one bit on every 8 x 8 block, whose
// coefficients take 128 bytes and whose output pixels at most 192: a whole
// file cannot need more than about 1.5 KiB of memory per byte it holds.
// Arithmetic coding can do better on blank pictures, hence the margin; below
// the floor nothing is refused, so a truncated file still shows its rows.
constexpr uint64_t kMaxMemoryPerFileByte = 4096;
constexpr uint64_t kMemoryFloor = uint64_t(64) << 20;
constexpr size_t kMaxSegment = 65535;

[[noreturn]] void throwMessage(uint32_t id) { throw static_cast<JFIFERROR>(id - kJfifMessageBase); }

// The product table for CMYK: entry k * 256 + v is v * k / 255. Applied to
// the values as libjpeg delivers them (Adobe files store inverted inks), it
// gives red = C * K / 255 and so on.
std::vector<uint8_t> cmykTable() {
    std::vector<uint8_t> table(65536);
    for (uint32_t k = 0; k < 256; ++k)
        for (uint32_t v = 0; v < 256; ++v) table[k * 256 + v] = uint8_t(v * k / 255);
    return table;
}

class Decoder {
public:
    Decoder(InStream& stream, ImageDocument& document, ReadProgress& progress)
        : window_(stream), stream_(stream), doc_(document), progress_(progress) {
        jpeg::initErrorManager(err_);
        cinfo_.err = &err_.pub;
        if (!jpeg::guarded(err_, [this] { jpeg_create_decompress(&cinfo_); })) {
            jpeg_destroy_decompress(&cinfo_);
            jpeg::throwFailure(err_);
        }
        cinfo_.client_data = this;
        src_.source = &window_;
        jpeg::installSource(&cinfo_, src_);
        monitor_.progress_monitor = &Decoder::onProgress;
        cinfo_.progress = &monitor_;
    }
    ~Decoder() { jpeg_destroy_decompress(&cinfo_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    void run();

private:
    enum class Stop { None, TooManyScans, Cancelled };

    static Decoder& of(j_common_ptr cinfo) { return *static_cast<Decoder*>(cinfo->client_data); }
    static uint32_t nextByte(j_decompress_ptr cinfo);
    static void readBytes(j_decompress_ptr cinfo, uint8_t* out, size_t count);
    static boolean onApp1(j_decompress_ptr cinfo);
    static boolean onComment(j_decompress_ptr cinfo);
    static void onProgress(j_common_ptr cinfo);

    void takeExif(size_t length) noexcept;
    void takeComment(size_t length) noexcept;
    bool shouldStop() noexcept;

    void readHeader();
    void chooseOutput();
    void checkMemory();
    void makeImage();
    void decodeLines();
    // Leaves the library and throws what ended the guarded call.
    [[noreturn]] void fail();

    jpeg_decompress_struct cinfo_{};
    jpeg::ErrorManager err_{};
    jpeg::SourceManager src_{};
    jpeg_progress_mgr monitor_{};
    DecompressionMethod::InStreamDS window_;
    InStream& stream_;
    ImageDocument& doc_;
    ReadProgress& progress_;

    std::vector<uint8_t> segment_ = std::vector<uint8_t>(kMaxSegment);
    uint32_t orientation_ = 1;
    bool exifSeen_ = false;
    std::optional<Resolution> exifResolution_;
    OrientationFlags flags_;
    Stop stop_ = Stop::None;
    bool started_ = false;
    uint32_t linesDone_ = 0;
    RowWriter rows_;
};

// ---- callbacks (no C++ objects in these frames: the library may longjmp) ----

uint32_t Decoder::nextByte(j_decompress_ptr cinfo) {
    jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer == 0) src->fill_input_buffer(cinfo);  // never suspends
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

void Decoder::readBytes(j_decompress_ptr cinfo, uint8_t* out, size_t count) {
    jpeg_source_mgr* src = cinfo->src;
    while (count) {
        if (src->bytes_in_buffer == 0) src->fill_input_buffer(cinfo);
        const size_t n = std::min(count, src->bytes_in_buffer);
        std::memcpy(out, src->next_input_byte, n);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        out += n;
        count -= n;
    }
}

boolean Decoder::onApp1(j_decompress_ptr cinfo) {
    Decoder& d = of(j_common_ptr(cinfo));
    const uint32_t high = nextByte(cinfo);
    const uint32_t length = (high << 8) | nextByte(cinfo);
    if (length <= 2) return TRUE;
    // Only the first Exif block counts; XMP and later Exif blocks are passed over.
    if (d.exifSeen_) {
        cinfo->src->skip_input_data(cinfo, long(length - 2));
        return TRUE;
    }
    readBytes(cinfo, d.segment_.data(), length - 2);
    d.takeExif(length - 2);
    return TRUE;
}

boolean Decoder::onComment(j_decompress_ptr cinfo) {
    Decoder& d = of(j_common_ptr(cinfo));
    const uint32_t high = nextByte(cinfo);
    const uint32_t length = (high << 8) | nextByte(cinfo);
    if (length <= 2) return TRUE;
    readBytes(cinfo, d.segment_.data(), length - 2);
    d.takeComment(length - 2);
    return TRUE;
}

void Decoder::onProgress(j_common_ptr cinfo) {
    // The code is not shown: fail() throws what stop_ says.
    if (of(cinfo).shouldStop()) ERREXIT(cinfo, JERR_BAD_STATE);
}

// ---- what the callbacks hand on ----

void Decoder::takeExif(size_t length) noexcept {
    const ExifBlock block = parseExifBlock(segment_.data(), length, doc_.infoItems.get());
    if (block.orientation) orientation_ = *block.orientation;
    if (block.resolution) exifResolution_ = block.resolution;
    exifSeen_ = block.parsed;
}

void Decoder::takeComment(size_t length) noexcept {
    try {
        doc_.infoItems->push_back(
            std::make_shared<FileComment>(std::string(reinterpret_cast<const char*>(segment_.data()), length)));
    } catch (...) {
        // A comment that cannot be kept is left out; the picture matters more.
    }
}

bool Decoder::shouldStop() noexcept {
    if (cinfo_.input_scan_number > kMaxScans) {
        stop_ = Stop::TooManyScans;
        return true;
    }
    try {
        // The whole input is read before the first line of a progressive
        // file: the user may cancel meanwhile.
        if (started_ || !rows_) return false;
        if (progress_.step(0, doc_.image().height())) {
            stop_ = Stop::Cancelled;
            return true;
        }
    } catch (...) {
        stop_ = Stop::Cancelled;
        return true;
    }
    return false;
}

// ---- the read ----

void Decoder::fail() {
    jpeg_abort_decompress(&cinfo_);
    // A progressive file reads all its scans before the first line: failing
    // there leaves nothing decoded, which is no picture rather than a blank one.
    if (linesDone_ == 0) doc_.setImage(Image());
    switch (stop_) {
        case Stop::TooManyScans: throwMessage(msg::JpegTooManyScans);
        case Stop::Cancelled: throw INFILEERROR::Cancelled;
        case Stop::None: break;
    }
    jpeg::throwFailure(err_);
}

void Decoder::readHeader() {
    jpeg_set_marker_processor(&cinfo_, JPEG_APP0 + 1, &Decoder::onApp1);
    if (doc_.infoItems) jpeg_set_marker_processor(&cinfo_, JPEG_COM, &Decoder::onComment);
    // An image is required: a tables-only stream fails with "JPEG datastream
    // contains no image".
    if (!jpeg::guarded(err_, [this] { jpeg_read_header(&cinfo_, TRUE); })) fail();
}

void Decoder::chooseOutput() {
    switch (cinfo_.num_components) {
        case 1: cinfo_.out_color_space = JCS_GRAYSCALE; break;
        // libjpeg's own RGB to BGR order: our rows are blue, green, red.
        case 3: cinfo_.out_color_space = JCS_EXT_BGR; break;
        // Inks as stored, converted line by line through the product table.
        case 4: cinfo_.out_color_space = JCS_CMYK; break;
        default: throwMessage(msg::JpegComponentsUnsupported);
    }
    if (doc_.thumbnailSize != 0) {
        const uint32_t r = std::max(cinfo_.image_width, cinfo_.image_height) / doc_.thumbnailSize;
        cinfo_.scale_num = 1;
        cinfo_.scale_denom = r > 8 ? 8 : r >= 5 ? 4 : r >= 3 ? 2 : 1;
        cinfo_.dct_method = JDCT_IFAST;
        cinfo_.do_fancy_upsampling = FALSE;
    }
    if (!jpeg::guarded(err_, [this] { jpeg_calc_output_dimensions(&cinfo_); })) fail();
}

void Decoder::checkMemory() {
    const uint32_t bits = cinfo_.out_color_space == JCS_GRAYSCALE ? 8 : 24;
    uint64_t need = Image::checkedByteSize(cinfo_.output_width, cinfo_.output_height, bits);
    // Progressive and multi-scan files keep every coefficient of the picture
    // until the last scan has been read.
    if (cinfo_.progressive_mode || cinfo_.comps_in_scan < cinfo_.num_components) {
        for (int c = 0; c < cinfo_.num_components; ++c) {
            const jpeg_component_info& comp = cinfo_.comp_info[c];
            const uint64_t across = (uint64_t(comp.width_in_blocks) + comp.h_samp_factor - 1) /
                                    comp.h_samp_factor * comp.h_samp_factor;
            const uint64_t down = (uint64_t(comp.height_in_blocks) + comp.v_samp_factor - 1) /
                                  comp.v_samp_factor * comp.v_samp_factor;
            need += across * down * DCTSIZE2 * sizeof(JCOEF);
        }
    }
    const int64_t size = stream_.size();
    const int64_t fileBytes = size - stream_.base();
    // A file still being written has not its final size yet.
    if (!stream_.mayGrow() && size > 0 && need > kMemoryFloor && (fileBytes <= 0 || need / kMaxMemoryPerFileByte > uint64_t(fileBytes)))
        throwMessage(msg::JpegTooLargeForFile);
    // The library's own bound on its whole-picture buffers, should the
    // estimate above miss one: past it, it fails instead of allocating.
    cinfo_.mem->max_memory_to_use = long(std::min<uint64_t>(need + (uint64_t(16) << 20), uint64_t(1) << 31));
}

void Decoder::makeImage() {
    flags_ = orientationFlags(orientation_);
    uint32_t width = cinfo_.output_width, height = cinfo_.output_height;
    if (flags_.transpose) std::swap(width, height);
    Image image = cinfo_.out_color_space == JCS_GRAYSCALE ? Image::indexed(width, height, GreyPalette())
                                                          : Image(width, height, 24, 0);
    rows_ = RowWriter(image);
    doc_.setImage(std::move(image));

    Resolution r;
    if (exifResolution_) {
        r = *exifResolution_;
    } else if (cinfo_.density_unit == 1) {
        r = {double(cinfo_.X_density), double(cinfo_.Y_density), ResolutionUnit::Inch};
    } else if (cinfo_.density_unit == 2) {
        r = {cinfo_.X_density * 100.0, cinfo_.Y_density * 100.0, ResolutionUnit::Metre};
    } else if (cinfo_.X_density != 0 && cinfo_.Y_density != 0) {
        r = {double(cinfo_.X_density), double(cinfo_.Y_density), ResolutionUnit::None};
    }
    if (flags_.transpose) std::swap(r.x, r.y);
    doc_.setResolution(r.x, r.y, r.unit);
}

void Decoder::decodeLines() {
    const uint32_t width = cinfo_.output_width, height = cinfo_.output_height;
    const bool cmyk = cinfo_.out_color_space == JCS_CMYK;
    const uint32_t bpp = cinfo_.out_color_space == JCS_GRAYSCALE ? 1 : 3;
    // CMYK comes 4 bytes a pixel, more than a 3-byte row holds: it is
    // decoded aside and converted into the row.
    std::vector<uint8_t> inks(cmyk ? size_t(width) * 4 : 0);
    std::vector<uint8_t> line(flags_.transpose ? size_t(width) * bpp : 0);
    const std::vector<uint8_t> table = cmyk ? cmykTable() : std::vector<uint8_t>();
    const uint32_t imageHeight = doc_.image().height();

    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t memoryRow = flags_.flipRows ? y : height - 1 - y;
        uint8_t* target = flags_.transpose ? line.data() : rows_.row(memoryRow);
        JSAMPROW decoded = cmyk ? inks.data() : target;
        JDIMENSION got = 0;
        if (!jpeg::guarded(err_, [&] { got = jpeg_read_scanlines(&cinfo_, &decoded, 1); })) fail();
        if (got != 1) throwMessage(msg::JpegBadState);  // cannot happen: the source never suspends
        linesDone_ = y + 1;
        if (cmyk) {
            const uint8_t* p = inks.data();
            for (uint32_t x = 0; x < width; ++x, p += 4) {
                const uint8_t* k = &table[size_t(p[3]) * 256];
                target[3 * x] = k[p[2]];
                target[3 * x + 1] = k[p[1]];
                target[3 * x + 2] = k[p[0]];
            }
        }
        if (flags_.mirror) {
            for (uint32_t a = 0, b = width - 1; a < b; ++a, --b)
                std::swap_ranges(target + size_t(a) * bpp, target + size_t(a + 1) * bpp, target + size_t(b) * bpp);
        }
        if (flags_.transpose) {
            const size_t column = size_t(flags_.flipRows ? height - 1 - y : y) * bpp;
            for (uint32_t i = 0; i < width; ++i) std::memcpy(rows_.row(i) + column, target + size_t(i) * bpp, bpp);
            progress_.rowDone({0, imageHeight}, y + 1, height);
        } else {
            progress_.rowDone({memoryRow, 1}, y + 1, height);
        }
    }
}

void Decoder::run() {
    doc_.formatCode = "JFIF";
    readHeader();
    chooseOutput();
    checkMemory();
    makeImage();
    progress_.imageReady();
    // A caller that wants only the header information stops here, before
    // anything is decoded.
    if (progress_.step(0, cinfo_.output_height)) throw INFILEERROR::Cancelled;
    // A progressive file that is still being written is shown scan by scan
    // as its data arrives. Nothing else is: output passes per scan cost about
    // twice the time of one pass after the last scan.
    const bool inStages = cinfo_.progressive_mode && doc_.thumbnailSize == 0 && stream_.mayGrow();
    cinfo_.buffered_image = inStages ? TRUE : FALSE;
    if (!jpeg::guarded(err_, [this] { jpeg_start_decompress(&cinfo_); })) fail();
    started_ = true;
    if (!inStages) {
        decodeLines();
    } else {
        // The source never suspends, so a pass reads on as its lines need
        // data; the pass after the input is complete is the final picture.
        bool last = false;
        do {
            last = jpeg_input_complete(&cinfo_);
            if (!jpeg::guarded(err_, [this] { jpeg_start_output(&cinfo_, cinfo_.input_scan_number); })) fail();
            decodeLines();
            if (!jpeg::guarded(err_, [this] { jpeg_finish_output(&cinfo_); })) fail();
        } while (!last);
    }
    if (!jpeg::guarded(err_, [this] { jpeg_finish_decompress(&cinfo_); })) fail();
    doc_.errorMessageId = err_.lastWarning ? jpeg::messageId(err_.lastWarning) : 0;
}

}  // namespace

std::unique_ptr<FileReader> DetectJFIF::createReader(InStream& stream) const {
    return std::make_unique<ReadJFIF>(stream);
}

void ReadJFIF::read(ImageDocument& document, ReadProgress& progress) {
    Decoder(stream_, document, progress).run();
}

}  // namespace tabrix
