/*
 * Binds the JPEG library to the TIFF codec interfaces. A subclass's begin calls
 * readHeaderAndStart, which resets the library, reads a header, lets chooseColourSpace pick the
 * colour spaces and starts; decode then returns one scanline per call and finish ends the strip.
 * JPEGDecompress reads its tables once in setSource, OldJPEGDecompress feeds a built header ahead
 * of each strip, and JPEGCompress writes tables in setDest before coding strips. Every library
 * call runs under guarded, and failures go through fail, which aborts so the next strip can start,
 * then throws.
 */
#include <algorithm>
#include <cstring>

#include "codecs/jpeg/jpeg.h"

namespace tabrix {

namespace jpeg {

namespace {

constexpr uint32_t kMaxDimension = 65535;  // the frame header holds 16 bits

[[noreturn]] void throwId(uint32_t id) { throw static_cast<JFIFERROR>(id - kJfifMessageBase); }

}  // namespace

Decoder::Decoder() {
    // The error manager goes in before creation, because jpeg_create_decompress can already fail
    // through the error exit; destroy then releases what creation allocated.
    initErrorManager(err_);
    cinfo_.err = &err_.pub;
    if (!guarded(err_, [this] { jpeg_create_decompress(&cinfo_); })) {
        jpeg_destroy_decompress(&cinfo_);
        throwFailure(err_);
    }
    // Installed after creation, since creating the decompressor clears the struct apart from its
    // error manager.
    installSource(&cinfo_, src_);
}

Decoder::~Decoder() { jpeg_destroy_decompress(&cinfo_); }

void Decoder::fail() {
    // With started_ false, decode throws its state error and finish returns at once until a strip
    // is begun; the abort leaves the library ready for the next header.
    started_ = false;
    jpeg_abort_decompress(&cinfo_);
    throwFailure(err_);
}

void Decoder::setSource(DataSource* source) {
    DecompressionMethod::setSource(source);
    src_.source = source;
}

void Decoder::readHeaderAndStart() {
    started_ = false;
    int result = 0;
    if (!guarded(err_, [&] {
            // Aborting first discards whatever the previous strip left unfinished, while tables
            // already read stay with the decompressor.
            jpeg_abort_decompress(&cinfo_);
            result = jpeg_read_header(&cinfo_, TRUE);
        }))
        fail();
    if (result != JPEG_HEADER_OK) {
        jpeg_abort_decompress(&cinfo_);
        throw JPEGERROR::BadHeader;
    }
    chooseColourSpace();
    // Applied after the subclass's choice and after the header read, which resets
    // do_fancy_upsampling to its default, so turning smoothing off is not undone.
    if (!smoothUpsampling_) cinfo_.do_fancy_upsampling = FALSE;
    if (!guarded(err_, [this] { jpeg_start_decompress(&cinfo_); })) fail();
    started_ = true;
}

void Decoder::decode(uint8_t* out, uint32_t count) {
    if (!started_) throwId(msg::JpegBadState);  // no strip begun: the library's own state error
    // Example: 100 RGB pixels give a stride of 300; with count 256 the row is read into row_ and
    // its first 256 bytes copied, with count 400 it goes straight into out and the last 100 bytes
    // are zeroed.
    const size_t stride = size_t(cinfo_.output_width) * size_t(cinfo_.output_components);
    uint8_t* target = out;
    if (count < stride) {
        row_.resize(stride);
        target = row_.data();
    }
    JSAMPROW row = target;
    JDIMENSION got = 0;
    if (!guarded(err_, [&] { got = jpeg_read_scanlines(&cinfo_, &row, 1); })) fail();
    // No scanline comes back once every row has been read, so all of out is cleared.
    if (got == 0) {
        std::memset(out, 0, count);  // past the last row of the image
    } else if (target == out) {
        std::memset(out + stride, 0, count - stride);
    } else {
        std::memcpy(out, row_.data(), count);
    }
}

void Decoder::finish() {
    if (!started_) return;
    started_ = false;
    if (!guarded(err_, [this] { jpeg_finish_decompress(&cinfo_); })) fail();
}

uint32_t Decoder::lastMessage() const { return err_.lastWarning ? messageId(err_.lastWarning) : 0; }

}  // namespace jpeg

// ---- JPEGDecompress ----

JPEGDecompress::JPEGDecompress(const uint8_t* tables, uint32_t tablesLength, uint32_t photometric)
    : tables_(tables, tables + (tables ? tablesLength : 0)), photometric_(photometric) {}

void JPEGDecompress::setSource(DataSource* source) {
    Decoder::setSource(source);
    // A new source means no strip is under way; with no tables held, each strip must carry its
    // own.
    started_ = false;
    if (tables_.empty()) return;
    // With the source detached only the tables are read, and require_image FALSE lets a
    // tables-only stream return JPEG_HEADER_TABLES_ONLY instead of failing. Source and prefix are
    // restored before fail can throw, so later strips read from the source.
    src_.source = nullptr;
    src_.prefix = tables_.data();
    src_.prefixLength = tables_.size();
    int result = 0;
    const bool ok = guarded(err_, [&] {
        jpeg_abort_decompress(&cinfo_);
        result = jpeg_read_header(&cinfo_, FALSE);
    });
    src_.source = source;
    src_.prefix = nullptr;
    src_.prefixLength = 0;
    if (!ok) fail();
    if (result != JPEG_HEADER_TABLES_ONLY) {
        jpeg_abort_decompress(&cinfo_);
        throw JPEGERROR::TablesOnlyExpected;
    }
}

void JPEGDecompress::begin(uint32_t, uint32_t) { readHeaderAndStart(); }

void JPEGDecompress::chooseColourSpace() {
    switch (photometric_) {
        case 2:
            cinfo_.jpeg_color_space = JCS_RGB;
            cinfo_.out_color_space = JCS_RGB;
            break;
        case 5:
            cinfo_.jpeg_color_space = JCS_CMYK;
            cinfo_.out_color_space = JCS_CMYK;
            break;
        case 6:
            cinfo_.jpeg_color_space = JCS_YCbCr;
            cinfo_.out_color_space = JCS_RGB;
            break;
        default:
            // Whatever the data holds, grey comes out (the luma of colour data).
            cinfo_.out_color_space = JCS_GRAYSCALE;
            break;
    }
}

// ---- OldJPEGDecompress ----

OldJPEGDecompress::OldJPEGDecompress(const OldJpegTables& tables) : tables_(tables) {
    // The strip has no end marker of its own.
    src_.warnAtEnd = false;
}

std::vector<uint8_t> OldJPEGDecompress::header(const OldJpegTables& tables, uint32_t width, uint32_t height) {
    // Example with three components and no quantization value above 255: each DQT segment is 67
    // bytes (2+1+64), SOF0 is 17 (8+3*3) and SOS is 12 (6+2*3); component i uses quantization
    // table i and Huffman tables i.
    std::vector<uint8_t> h;
    auto put16 = [&h](uint32_t v) {
        h.push_back(uint8_t(v >> 8));
        h.push_back(uint8_t(v));
    };
    auto marker = [&h](uint8_t m) {
        h.push_back(0xFF);
        h.push_back(m);
    };
    // Clamped so the component arrays are never overrun; begin rejects counts outside 1 to 4
    // before calling this.
    const uint32_t n = std::min<uint32_t>(tables.componentCount, 4);
    marker(0xD8);  // SOI
    for (uint32_t i = 0; i < n; ++i) {
        const auto& q = tables.component[i].quant;
        // One entry above 255 makes the whole table 16-bit (precision nibble 1), so its 64 entries
        // take 128 bytes.
        const bool wide = std::any_of(std::begin(q), std::end(q), [](uint16_t v) { return v > 255; });
        marker(0xDB);  // DQT
        put16(2 + 1 + 64 * (wide ? 2 : 1));
        h.push_back(uint8_t((wide ? 0x10 : 0x00) | i));
        for (uint16_t v : q) {
            if (wide) h.push_back(uint8_t(v >> 8));
            h.push_back(uint8_t(v));
        }
    }
    auto huffman = [&](uint8_t classAndId, const uint8_t* counts, const uint8_t* values) {
        uint32_t sum = 0;
        for (int k = 0; k < 16; ++k) sum += counts[k];
        // An oversized count set is passed on as it is; the library rejects it.
        const uint32_t stored = std::min<uint32_t>(sum, 256);
        marker(0xC4);  // DHT
        put16(2 + 1 + 16 + stored);
        h.push_back(classAndId);
        h.insert(h.end(), counts, counts + 16);
        h.insert(h.end(), values, values + stored);
    };
    for (uint32_t i = 0; i < n; ++i) {
        huffman(uint8_t(0x00 | i), tables.component[i].dcCounts, tables.component[i].dcValues);
        huffman(uint8_t(0x10 | i), tables.component[i].acCounts, tables.component[i].acValues);
    }
    static constexpr uint8_t kRgb[] = {'R', 'G', 'B'};
    static constexpr uint8_t kCmyk[] = {'C', 'M', 'Y', 'K'};
    auto id = [n](uint32_t i) { return n == 3 ? kRgb[i] : n == 4 ? kCmyk[i] : uint8_t(i + 1); };
    marker(0xC0);  // SOF0
    put16(8 + 3 * n);
    h.push_back(8);
    put16(height);
    put16(width);
    h.push_back(uint8_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        h.push_back(id(i));
        // For example lumaH 2 and lumaV 1 give 0x21; every other component is 0x11.
        h.push_back(i == 0 ? uint8_t((tables.lumaH & 0x0F) << 4 | (tables.lumaV & 0x0F)) : 0x11);
        h.push_back(uint8_t(i));
    }
    if (tables.restartInterval) {
        marker(0xDD);  // DRI
        put16(4);
        put16(tables.restartInterval);
    }
    marker(0xDA);  // SOS
    put16(6 + 2 * n);
    h.push_back(uint8_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        h.push_back(id(i));
        h.push_back(uint8_t(i << 4 | i));
    }
    h.push_back(0);   // spectral start
    h.push_back(63);  // spectral end
    h.push_back(0);   // successive approximation
    return h;
}

void OldJPEGDecompress::begin(uint32_t width, uint32_t height) {
    started_ = false;
    if (tables_.componentCount < 1 || tables_.componentCount > 4) throw JFIFERROR::ComponentCount;
    // Checked before building the header, whose 16-bit size fields would otherwise truncate the
    // width or height.
    if (width > jpeg::kMaxDimension || height > jpeg::kMaxDimension) jpeg::throwId(msg::JpegImageTooBig);
    // Rebuilt for each strip because the frame header carries its size; header_ keeps the bytes
    // alive while they are fed as the prefix.
    header_ = header(tables_, width, height);
    src_.prefix = header_.data();
    src_.prefixLength = header_.size();
    readHeaderAndStart();
}

void OldJPEGDecompress::chooseColourSpace() {
    if (tables_.ycbcr && cinfo_.num_components == 3) {
        // Luma and chroma for the caller to convert (TIFF adds its own
        // reference black and white), chroma repeated over its block.
        cinfo_.jpeg_color_space = JCS_YCbCr;
        cinfo_.out_color_space = JCS_YCbCr;
        cinfo_.do_fancy_upsampling = FALSE;
        return;
    }
    // The samples as coded: no colour transform, whatever the identifiers suggest.
    cinfo_.out_color_space = cinfo_.jpeg_color_space;
}

// ---- JPEGCompress ----

JpegCompressOptions JpegCompressOptions::fromSettings() {
    JpegCompressOptions o;
    o.quality = keys::kJfifQuality.get();
    o.smooth = keys::kJfifSmooth.get();
    o.entropy = keys::kJfifEntropy.get() != 0;
    return o;
}

JPEGCompress::JPEGCompress(std::vector<uint8_t>& tables, uint32_t photometric, JpegCompressOptions options)
    : tables_(tables), photometric_(photometric), options_(options) {
    jpeg::initErrorManager(err_);
    cinfo_.err = &err_.pub;
    if (!jpeg::guarded(err_, [this] { jpeg_create_compress(&cinfo_); })) {
        jpeg_destroy_compress(&cinfo_);
        jpeg::throwFailure(err_);
    }
    // tables_ is a reference, so the caller's block must outlive this encoder; setDest writes the
    // tables-only datastream into it.
    tablesDst_.block = &tables_;
}

JPEGCompress::~JPEGCompress() { jpeg_destroy_compress(&cinfo_); }

void JPEGCompress::fail() {
    jpeg_abort_compress(&cinfo_);
    jpeg::throwFailure(err_);
}

void JPEGCompress::setDest(DataDest* dest) {
    CompressionMethod::setDest(dest);
    dst_.dest = dest;
    if (!dest) return;
    const bool colour = photometric_ == 2;
    const int quality = int(std::min<uint32_t>(options_.quality, 100));
    const int smoothing = int(std::min<uint32_t>(options_.smooth, 100));
    const bool optimize = options_.entropy;
    if (!jpeg::guarded(err_, [&] {
            jpeg_abort_compress(&cinfo_);
            // The input colour space and component count go in before jpeg_set_defaults, which
            // derives its defaults from them; quality above 100, say 150, codes as 100.
            cinfo_.in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
            cinfo_.input_components = colour ? 3 : 1;
            jpeg_set_defaults(&cinfo_);
            // RGB data stays RGB: components 'R','G','B' and an Adobe marker
            // saying no transform.
            if (colour) jpeg_set_colorspace(&cinfo_, JCS_RGB);
            // force_baseline TRUE keeps every quantization value within 8 bits.
            jpeg_set_quality(&cinfo_, quality, TRUE);
            cinfo_.smoothing_factor = smoothing;
            cinfo_.optimize_coding = optimize ? TRUE : FALSE;
            for (int i = 0; i < cinfo_.num_components; ++i) {
                cinfo_.comp_info[i].h_samp_factor = 1;
                cinfo_.comp_info[i].v_samp_factor = 1;
            }
            // jpeg_write_tables puts a tables-only datastream into the memory block; once the
            // strip destination is installed, suppression keeps those tables out of the strips.
            jpeg::installMemoryDest(&cinfo_, tablesDst_);
            jpeg_write_tables(&cinfo_);
            // Strips leave out what the tables block holds.
            jpeg::installDest(&cinfo_, dst_);
            jpeg_suppress_tables(&cinfo_, TRUE);
        }))
        fail();
}

void JPEGCompress::begin(uint32_t width, uint32_t height) {
    if (width > jpeg::kMaxDimension || height > jpeg::kMaxDimension) jpeg::throwId(msg::JpegImageTooBig);
    if (!jpeg::guarded(err_, [&] {
            cinfo_.image_width = width;
            cinfo_.image_height = height;
            // FALSE keeps the tables suppressed in setDest out of this strip's header.
            jpeg_start_compress(&cinfo_, FALSE);
        }))
        fail();
}

void JPEGCompress::encode(const uint8_t* data, uint32_t length) {
    // Example: a grey image 100 pixels wide has a stride of 100; a 60-byte row is copied into a
    // zeroed row_ and coded with 40 zero bytes at its end.
    const size_t stride = size_t(cinfo_.image_width) * size_t(cinfo_.input_components);
    // The library only reads the row, whatever its pointer type says.
    JSAMPROW row = const_cast<uint8_t*>(data);
    if (length < stride) {
        row_.assign(stride, 0);
        std::memcpy(row_.data(), data, length);
        row = row_.data();
    }
    if (!jpeg::guarded(err_, [&] { jpeg_write_scanlines(&cinfo_, &row, 1); })) fail();
}

void JPEGCompress::finish(bool) {
    if (!jpeg::guarded(err_, [this] { jpeg_finish_compress(&cinfo_); })) fail();
}

uint32_t JPEGCompress::lastMessage() const { return err_.lastWarning ? jpeg::messageId(err_.lastWarning) : 0; }

}  // namespace tabrix
