// The coefficient-level turns and mirrors. libjpeg reads every coefficient of
// the source into virtual block arrays; the result's arrays are filled block
// by block from them and written with the source's quantisation tables
// (transposed along with the blocks when the axes are exchanged).
//
// Blocks move only within whole iMCUs: a partial iMCU at an edge that a
// mirror would carry to the other side is dropped ("trimmed"), so a width or
// height may shrink by less than one iMCU. A picture smaller than one iMCU
// along such an axis keeps its blocks where they are (nothing can be moved).
#include "formats/jpeg/transform.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codecs/jpeg/huffman_tables.h"
#include "codecs/jpeg/jpeg.h"
#include "core/strings.h"
#include "formats/tiff/tiff_directory.h"

namespace tabrix {

namespace {

// More scans than any encoder writes; a stream with more is crafted to make
// the decoder crawl.
constexpr int kMaxScans = 1000;

[[noreturn]] void throwId(uint32_t id) { throw static_cast<JFIFERROR>(id - kJfifMessageBase); }

// Warnings that say coefficients were lost or made up; the rest are about headers.
bool losesData(int code) { return code != JWRN_JFIF_MAJOR && code != JWRN_ADOBE_XFORM && code != JWRN_BOGUS_ICC; }

// The shared error manager, plus the first warning that lost data.
struct TransformErrors {
    jpeg::ErrorManager base;  // first: the library's err pointer converts back
    void (*chained)(j_common_ptr, int) = nullptr;
    int dataLoss = 0;
};

void emitTransformMessage(j_common_ptr cinfo, int level) {
    auto& e = *reinterpret_cast<TransformErrors*>(cinfo->err);
    e.chained(cinfo, level);
    if (level < 0 && e.dataLoss == 0 && losesData(cinfo->err->msg_code)) e.dataLoss = cinfo->err->msg_code;
}

void initErrors(TransformErrors& e) {
    jpeg::initErrorManager(e.base);
    e.chained = e.base.pub.emit_message;
    e.base.pub.emit_message = emitTransformMessage;
}

// Asks the caller's progress whether to stop, from inside library calls.
struct Monitor {
    jpeg_progress_mgr pub;
    Progress* progress = nullptr;
};

void monitorProgress(j_common_ptr cinfo) {
    Monitor& m = *reinterpret_cast<Monitor*>(cinfo->progress);
    jpeg::ErrorManager& err = *reinterpret_cast<jpeg::ErrorManager*>(cinfo->err);
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        err.pending = std::make_exception_ptr(static_cast<JFIFERROR>(msg::JpegBadProgression - kJfifMessageBase));
        ERREXIT(cinfo, JERR_BAD_PROGRESSION);
    }
    const long limit = std::max(1L, m.pub.pass_limit);
    const uint32_t total = uint32_t(std::max(1, m.pub.total_passes)) * 1024u;
    const uint32_t done =
        uint32_t(std::max(0, m.pub.completed_passes)) * 1024u + uint32_t(std::clamp(m.pub.pass_counter, 0L, limit) * 1024 / limit);
    bool stop = false;
    try {
        stop = m.progress->step(std::min(done, total), total);
    } catch (...) {
        err.pending = std::current_exception();
    }
    if (stop) err.pending = std::make_exception_ptr(OUTFILEERROR::Cancelled);
    if (err.pending) ERREXIT(cinfo, JERR_FILE_WRITE);
}

// A progressive result may be coded by two compressors at once (see
// ScanPlan). The second starts once the first is coding its first AC scan:
// the library sets up its vector routines, once per process, when it starts
// such a scan, and that set-up is not safe on two threads at a time. Either
// stops when the other failed.
struct TwoCoders {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool firstStarted = false;

    void markStarted() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (firstStarted) return;
            firstStarted = true;
        }
        changed.notify_all();
    }
    void markStopped() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
    }
    // False when the first coder stopped before it began.
    bool waitForFirst() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return firstStarted || stop; });
        return !stop;
    }
};

struct CoderMonitor {
    Monitor base;  // first: the library's progress pointer converts back
    TwoCoders* coders = nullptr;
};

void stopIfTheOtherFailed(j_common_ptr cinfo, const TwoCoders& coders) {
    if (!coders.stop) return;
    reinterpret_cast<jpeg::ErrorManager*>(cinfo->err)->pending = std::make_exception_ptr(OUTFILEERROR::Cancelled);
    ERREXIT(cinfo, JERR_FILE_WRITE);
}

// The first coder reports to the caller's progress, as a single coder does.
void monitorFirstCoder(j_common_ptr cinfo) {
    TwoCoders& coders = *reinterpret_cast<CoderMonitor*>(cinfo->progress)->coders;
    // Passes 0 and 1 count and code the DC first scan.
    if (cinfo->progress->completed_passes >= 2) coders.markStarted();
    stopIfTheOtherFailed(cinfo, coders);
    monitorProgress(cinfo);
}

// The second only watches for a stop: the caller's progress belongs to the first's thread.
void monitorSecondCoder(j_common_ptr cinfo) {
    stopIfTheOtherFailed(cinfo, *reinterpret_cast<CoderMonitor*>(cinfo->progress)->coders);
}

struct Decompressor {
    jpeg_decompress_struct cinfo{};
    TransformErrors err{};
    jpeg::SourceManager src{};
    Monitor monitor{};

    explicit Decompressor(Progress& progress) {
        initErrors(err);
        cinfo.err = &err.base.pub;
        if (!jpeg::guarded(err.base, [this] { jpeg_create_decompress(&cinfo); })) {
            jpeg_destroy_decompress(&cinfo);
            jpeg::throwFailure(err.base);
        }
        jpeg::installSource(&cinfo, src);
        monitor.pub.progress_monitor = monitorProgress;
        monitor.progress = &progress;
        cinfo.progress = &monitor.pub;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

struct Compressor {
    jpeg_compress_struct cinfo{};
    jpeg::ErrorManager err{};
    jpeg::DestManager dest{};
    Monitor monitor{};

    explicit Compressor(Progress& progress) {
        jpeg::initErrorManager(err);
        cinfo.err = &err.pub;
        if (!jpeg::guarded(err, [this] { jpeg_create_compress(&cinfo); })) {
            jpeg_destroy_compress(&cinfo);
            jpeg::throwFailure(err);
        }
        monitor.pub.progress_monitor = monitorProgress;
        monitor.progress = &progress;
        cinfo.progress = &monitor.pub;
    }
    ~Compressor() { jpeg_destroy_compress(&cinfo); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

// ---- progressive results on two coders ----

// The simple progression script split between two compressors. Each scan's
// bytes, its tables included, depend only on the coefficients and the scan,
// not on the scans coded before it, so the two outputs are put together
// scan by scan in the script's order and give the same file as one coder.
// A script must code the DC first scans before any AC scan and every
// refinement after its first scan, so both coders code the DC first scans
// (the second's copy is dropped) and all AC scans of a component go to one.
struct ScanPlan {
    std::vector<jpeg_scan_info> first, second;
    struct Step {
        bool second;  // which coder's output holds the scan
        size_t index;  // the scan's place in that coder's script
    };
    std::vector<Step> order;  // one per scan of the whole script
};

std::optional<ScanPlan> planTwoCoders(const jpeg_compress_struct& c) {
    if (!c.scan_info || c.num_scans < 2 || c.num_components < 3 || c.num_components > MAX_COMPS_IN_SCAN)
        return std::nullopt;
    // Components by blocks per MCU, each to the coder with less work so far.
    int order[MAX_COMPS_IN_SCAN];
    for (int ci = 0; ci < c.num_components; ++ci) order[ci] = ci;
    const auto blocks = [&c](int ci) { return c.comp_info[ci].h_samp_factor * c.comp_info[ci].v_samp_factor; };
    std::stable_sort(order, order + c.num_components, [&](int a, int b) { return blocks(a) > blocks(b); });
    bool toSecond[MAX_COMPS_IN_SCAN] = {};
    int load[2] = {0, 0};
    for (int i = 0; i < c.num_components; ++i) {
        const int ci = order[i];
        toSecond[ci] = load[1] < load[0];
        load[toSecond[ci] ? 1 : 0] += blocks(ci);
    }
    ScanPlan plan;
    bool secondHasAc = false;
    for (int i = 0; i < c.num_scans; ++i) {
        const jpeg_scan_info& scan = c.scan_info[i];
        if (scan.Ss == 0 && scan.Ah == 0) {
            plan.first.push_back(scan);
            plan.second.push_back(scan);
            plan.order.push_back({false, plan.first.size() - 1});
        } else if (scan.Ss == 0) {
            plan.second.push_back(scan);
            plan.order.push_back({true, plan.second.size() - 1});
        } else {
            if (scan.comps_in_scan != 1 || scan.component_index[0] >= c.num_components) return std::nullopt;
            const bool second = toSecond[scan.component_index[0]];
            std::vector<jpeg_scan_info>& script = second ? plan.second : plan.first;
            script.push_back(scan);
            plan.order.push_back({second, script.size() - 1});
            secondHasAc |= second;
        }
    }
    if (!secondHasAc) return std::nullopt;
    return plan;
}

// Where each scan of a datastream lies: from the first table or restart
// definition before its SOS to the end of its entropy-coded data; `end` is
// where the datastream's EOI stands. Empty when the stream is not as the
// library writes it.
struct ScanLayout {
    std::vector<std::pair<size_t, size_t>> scans;
    size_t end = 0;
};

std::optional<ScanLayout> layoutOf(const std::vector<uint8_t>& d) {
    ScanLayout layout;
    size_t i = 2, pending = SIZE_MAX;
    const size_t n = d.size();
    while (i + 1 < n) {
        if (d[i] != 0xFF) return std::nullopt;
        const uint8_t marker = d[i + 1];
        if (marker == 0xFF) {
            ++i;
            continue;
        }
        if (marker == 0xD9) {
            layout.end = i;
            return layout;
        }
        if (i + 3 >= n) return std::nullopt;
        const size_t length = size_t(d[i + 2]) << 8 | d[i + 3];
        if (length < 2 || i + 2 + length > n) return std::nullopt;
        if (marker == 0xDA) {
            size_t j = i + 2 + length;
            while (j + 1 < n && !(d[j] == 0xFF && d[j + 1] != 0 && (d[j + 1] < 0xD0 || d[j + 1] > 0xD7))) ++j;
            layout.scans.push_back({pending == SIZE_MAX ? i : pending, j});
            pending = SIZE_MAX;
            i = j;
            continue;
        }
        if (marker == 0xC4 || marker == 0xDD || marker == 0xCC) {
            if (pending == SIZE_MAX) pending = i;
        } else {
            pending = SIZE_MAX;
        }
        i += 2 + length;
    }
    return std::nullopt;
}

// ---- EXIF ----

bool isExif(const uint8_t* data, size_t n) { return n >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0; }

// The Orientation of the first directory of the TIFF structure tiff[0..n).
std::optional<uint32_t> orientationOf(const uint8_t* tiff, size_t n) {
    try {
        MemoryInStream stream(tiff, n);
        TiffDirectoryReader reader(stream);
        if (!reader.readHeader() || !reader.readNextDirectory() || !reader.find(274)) return std::nullopt;
        const std::optional<uint32_t> v = reader.integer(0);
        if (v && *v >= 1 && *v <= 8) return v;
    } catch (...) {
        // A broken block has no orientation.
    }
    return std::nullopt;
}

// Rewrites values inside a TIFF structure in place, in its own byte order;
// every access is bounded by the structure's size.
class TiffPatcher {
public:
    TiffPatcher(uint8_t* tiff, size_t n) : p_(tiff), n_(n) {
        if (n < 8) return;
        if (p_[0] == 'I' && p_[1] == 'I')
            little_ = true;
        else if (!(p_[0] == 'M' && p_[1] == 'M'))
            return;
        valid_ = get16(2) == 42;
    }

    // The first directory's entries: Orientation becomes SHORT 1; the Exif
    // pointer leads to the pixel dimensions.
    void patch(uint32_t width, uint32_t height) {
        if (!valid_) return;
        const uint32_t first = get32(4);
        uint32_t exif = 0;
        forEachEntry(first, [&](size_t e) {
            const uint16_t tag = get16(e);
            if (tag == 274) {
                put16(e + 2, kTiffShort);
                put32(e + 4, 1);
                std::memset(p_ + e + 8, 0, 4);
                put16(e + 8, 1);
            } else if (tag == kTiffTagExifIFD && get32(e + 4) == 1) {
                exif = get32(e + 8);
            }
        });
        if (exif == 0) return;
        forEachEntry(exif, [&](size_t e) {
            const uint16_t tag = get16(e);
            if ((tag != 40962 && tag != 40963) || get32(e + 4) != 1) return;
            const uint32_t value = tag == 40962 ? width : height;
            if (get16(e + 2) == kTiffShort && value <= 0xFFFF)
                put16(e + 8, uint16_t(value));
            else if (get16(e + 2) == kTiffLong)
                put32(e + 8, value);
        });
    }

private:
    template <typename F>
    void forEachEntry(uint32_t offset, F&& f) {
        if (uint64_t(offset) + 2 > n_) return;
        const uint32_t count = get16(offset);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t e = uint64_t(offset) + 2 + 12ull * i;
            if (e + 12 > n_) return;
            f(size_t(e));
        }
    }
    uint16_t get16(size_t at) const {
        return little_ ? uint16_t(p_[at] | p_[at + 1] << 8) : uint16_t(p_[at] << 8 | p_[at + 1]);
    }
    uint32_t get32(size_t at) const {
        return little_ ? uint32_t(get16(at)) | uint32_t(get16(at + 2)) << 16
                       : uint32_t(get16(at)) << 16 | uint32_t(get16(at + 2));
    }
    void put16(size_t at, uint16_t v) {
        p_[at + (little_ ? 0 : 1)] = uint8_t(v);
        p_[at + (little_ ? 1 : 0)] = uint8_t(v >> 8);
    }
    void put32(size_t at, uint32_t v) {
        put16(at + (little_ ? 0 : 2), uint16_t(v));
        put16(at + (little_ ? 2 : 0), uint16_t(v >> 16));
    }

    uint8_t* p_;
    size_t n_;
    bool little_ = false;
    bool valid_ = false;
};

jpeg_saved_marker_ptr firstExif(jpeg_saved_marker_ptr m) {
    for (; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && isExif(m->data, m->data_length)) return m;
    return nullptr;
}

// ---- geometry ----

bool transposes(JpegTransform t) {
    return t == JpegTransform::Transpose || t == JpegTransform::Transverse || t == JpegTransform::Rotate90 ||
           t == JpegTransform::Rotate270;
}

// Whether the result's x and y axes run backwards over the (transposed) source.
bool flipsX(JpegTransform t) {
    return t == JpegTransform::MirrorLeftRight || t == JpegTransform::Transverse || t == JpegTransform::Rotate90 ||
           t == JpegTransform::Rotate180;
}
bool flipsY(JpegTransform t) {
    return t == JpegTransform::MirrorTopBottom || t == JpegTransform::Transverse || t == JpegTransform::Rotate270 ||
           t == JpegTransform::Rotate180;
}

uint32_t divUp(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

struct Plane {
    int h = 1, v = 1;                   // sampling factors
    uint32_t widthBlocks = 0, heightBlocks = 0;  // of the array, padded to whole MCUs
};

// The result's block at (bx, by) of one component, from the source's arrays.
struct BlockMap {
    bool transpose, flipX, flipY;
    uint32_t mirrorX, mirrorY;  // blocks of the result's axes that mirror; beyond them blocks stay
};

// Transposing a block exchanges its frequencies; mirroring an axis negates
// the odd frequencies along it (the signs follow the result's u and v).
#if defined(__SSE2__)
void transformBlock(const JCOEF* in, JCOEF* out, bool transpose, bool negU, bool negV) {
    static_assert(sizeof(JCOEF) == 2, "eight coefficients to a vector");
    __m128i r[DCTSIZE];
    for (int v = 0; v < DCTSIZE; ++v) r[v] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + v * DCTSIZE));
    if (transpose) {
        const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
        const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
        const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
        const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        r[0] = _mm_unpacklo_epi64(b0, b4);
        r[1] = _mm_unpackhi_epi64(b0, b4);
        r[2] = _mm_unpacklo_epi64(b1, b5);
        r[3] = _mm_unpackhi_epi64(b1, b5);
        r[4] = _mm_unpacklo_epi64(b2, b6);
        r[5] = _mm_unpackhi_epi64(b2, b6);
        r[6] = _mm_unpacklo_epi64(b3, b7);
        r[7] = _mm_unpackhi_epi64(b3, b7);
    }
    // Negation as (x ^ m) - m with m all ones where the sign changes.
    const __m128i mu = negU ? _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1) : _mm_setzero_si128();
    const __m128i mOdd = negV ? _mm_xor_si128(mu, _mm_set1_epi16(-1)) : mu;
    for (int v = 0; v < DCTSIZE; ++v) {
        const __m128i m = (v & 1) ? mOdd : mu;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + v * DCTSIZE), _mm_sub_epi16(_mm_xor_si128(r[v], m), m));
    }
}
#else
void transformBlock(const JCOEF* in, JCOEF* out, bool transpose, bool negU, bool negV) {
    for (int v = 0; v < DCTSIZE; ++v)
        for (int u = 0; u < DCTSIZE; ++u) {
            JCOEF c = transpose ? in[u * DCTSIZE + v] : in[v * DCTSIZE + u];
            if (((u & 1) && negU) != ((v & 1) && negV)) c = JCOEF(-c);
            out[v * DCTSIZE + u] = c;
        }
}
#endif

}  // namespace

JpegTransformOptions JpegTransformOptions::fromSettings() {
    JpegTransformOptions o;
    o.optimize = keys::kJfifEntropy.get() != 0;
    // A second coder only pays where a second processor runs it.
    o.splitProgressiveScans = std::thread::hardware_concurrency() > 1;
    return o;
}

std::optional<JpegTransform> transformForOrientation(uint32_t orientation) {
    switch (orientation) {
        case 2: return JpegTransform::MirrorLeftRight;
        case 3: return JpegTransform::Rotate180;
        case 4: return JpegTransform::MirrorTopBottom;
        case 5: return JpegTransform::Transpose;
        case 6: return JpegTransform::Rotate90;
        case 7: return JpegTransform::Transverse;
        case 8: return JpegTransform::Rotate270;
        default: return std::nullopt;
    }
}

std::optional<uint32_t> jpegExifOrientation(std::span<const uint8_t> jpeg) {
    const size_t n = jpeg.size();
    if (n < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
    size_t at = 2;
    while (at + 4 <= n) {
        if (jpeg[at] != 0xFF) return std::nullopt;
        const uint8_t marker = jpeg[at + 1];
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // no more header segments
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > n) return std::nullopt;
        const uint8_t* data = jpeg.data() + at + 4;
        if (marker == JPEG_APP0 + 1 && isExif(data, length - 2)) return orientationOf(data + 6, length - 8);
        at += 2 + length;
    }
    return std::nullopt;
}

// Codes the result with `first` (set up, its markers still to write) and a
// second compressor on another thread, then joins their scans into `out`.
template <typename SetUp>
void writeOnTwoCoders(Compressor& first, const ScanPlan& plan, const SetUp& setUp, jpeg_saved_marker_ptr markers,
                      jvirt_barray_ptr* arrays, Progress& progress, size_t sourceSize, OutStream& out) {
    MemoryOutFile firstOut, secondOut;
    firstOut.reserve(sourceSize);
    secondOut.reserve(sourceSize / 2);
    CompressionMethod::OutStreamDD firstWindow(firstOut), secondWindow(secondOut);
    first.dest.dest = &firstWindow;
    Compressor second(progress);
    second.dest.dest = &secondWindow;

    TwoCoders coders;
    CoderMonitor firstMonitor{first.monitor, &coders}, secondMonitor{second.monitor, &coders};
    firstMonitor.base.pub.progress_monitor = monitorFirstCoder;
    secondMonitor.base.pub.progress_monitor = monitorSecondCoder;

    if (!jpeg::guarded(first.err, [&] {
            first.cinfo.scan_info = plan.first.data();
            first.cinfo.num_scans = int(plan.first.size());
            jpeg_write_coefficients(&first.cinfo, arrays);
            for (jpeg_saved_marker_ptr m = markers; m; m = m->next)
                jpeg_write_marker(&first.cinfo, m->marker, m->data, m->data_length);
        })) {
        jpeg_abort_compress(&first.cinfo);
        jpeg::throwFailure(first.err);
    }
    if (!jpeg::guarded(second.err, [&] {
            setUp(second);
            second.cinfo.scan_info = plan.second.data();
            second.cinfo.num_scans = int(plan.second.size());
            jpeg_write_coefficients(&second.cinfo, arrays);
        })) {
        jpeg_abort_compress(&first.cinfo);
        jpeg_abort_compress(&second.cinfo);
        jpeg::throwFailure(second.err);
    }
    first.cinfo.progress = &firstMonitor.base.pub;
    second.cinfo.progress = &secondMonitor.base.pub;

    // 1: the first coder failed first, 2: the second did.
    std::atomic<int> failed{0};
    const auto fail = [&](int who) {
        int none = 0;
        failed.compare_exchange_strong(none, who);
        coders.markStopped();
    };
    const auto runSecond = [&] {
        try {
            if (!coders.waitForFirst()) return;
            if (!jpeg::guarded(second.err, [&] { jpeg_finish_compress(&second.cinfo); })) fail(2);
        } catch (...) {
            second.err.pending = std::current_exception();
            fail(2);
        }
    };
    std::thread worker;
    try {
        worker = std::thread(runSecond);
    } catch (...) {
        // No thread to be had: the second coder runs after the first.
    }
    // Whatever happens here, the worker is let go and waited for.
    struct Join {
        std::thread& worker;
        TwoCoders& coders;
        ~Join() {
            if (!worker.joinable()) return;
            coders.markStopped();
            worker.join();
        }
    } join{worker, coders};
    if (jpeg::guarded(first.err, [&] { jpeg_finish_compress(&first.cinfo); }))
        coders.markStarted();
    else
        fail(1);
    if (worker.joinable())
        worker.join();
    else
        runSecond();
    if (const int who = failed.load()) {
        jpeg_abort_compress(&first.cinfo);
        jpeg_abort_compress(&second.cinfo);
        jpeg::throwFailure(who == 1 ? first.err : second.err);
    }

    const std::vector<uint8_t>& a = firstOut.data();
    const std::vector<uint8_t>& b = secondOut.data();
    const std::optional<ScanLayout> la = layoutOf(a), lb = layoutOf(b);
    if (!la || !lb || la->scans.size() != plan.first.size() || lb->scans.size() != plan.second.size())
        throw std::logic_error("the coders' scans are not where they belong");
    out.write(a.data(), la->scans[0].first);
    for (const ScanPlan::Step& step : plan.order) {
        const auto [from, to] = (step.second ? *lb : *la).scans[step.index];
        out.write((step.second ? b : a).data() + from, to - from);
    }
    out.write(a.data() + la->end, a.size() - la->end);
}

JpegTransformResult transformJPEG(std::span<const uint8_t> jpeg, JpegTransform code, OutStream& out,
                                  Progress& progress, const JpegTransformOptions& options) {
    JpegTransformResult result;
    Decompressor d(progress);
    d.src.prefix = jpeg.data();
    d.src.prefixLength = jpeg.size();
    d.cinfo.mem->max_memory_to_use = long(std::min<uint64_t>(options.memoryLimit, uint64_t(LONG_MAX)));
    if (!jpeg::guarded(d.err.base, [&] {
            jpeg_save_markers(&d.cinfo, JPEG_COM, 0xFFFF);
            for (int i = 0; i < 16; ++i) jpeg_save_markers(&d.cinfo, JPEG_APP0 + i, 0xFFFF);
            jpeg_read_header(&d.cinfo, TRUE);
        }))
        jpeg::throwFailure(d.err.base);
    const uint32_t srcW = d.cinfo.image_width, srcH = d.cinfo.image_height;
    result.width = srcW;
    result.height = srcH;

    jpeg_saved_marker_ptr exif = firstExif(d.cinfo.marker_list);
    if (code == JpegTransform::FromExif) {
        const std::optional<uint32_t> orientation =
            exif ? orientationOf(exif->data + 6, exif->data_length - 6) : std::nullopt;
        const std::optional<JpegTransform> wanted = orientation ? transformForOrientation(*orientation) : std::nullopt;
        if (!wanted) return result;
        code = *wanted;
    }
    if (uint32_t(code) > 7) return result;

    // A single component is coded in 8 x 8 MCUs whatever its sampling
    // factors say; the result gets 1 x 1.
    const int components = d.cinfo.num_components;
    const bool single = components == 1;
    const int maxH = single ? 1 : d.cinfo.max_h_samp_factor, maxV = single ? 1 : d.cinfo.max_v_samp_factor;
    const uint32_t mcuW = uint32_t(maxH) * DCTSIZE, mcuH = uint32_t(maxV) * DCTSIZE;

    // Partial iMCUs along a mirrored source axis are dropped when a whole
    // one exists to keep.
    const bool t = transposes(code);
    const bool mirrorSrcX = t ? flipsY(code) : flipsX(code);
    const bool mirrorSrcY = t ? flipsX(code) : flipsY(code);
    const bool partialX = mirrorSrcX && srcW % mcuW != 0, partialY = mirrorSrcY && srcH % mcuH != 0;
    if (options.perfect && (partialX || partialY)) {
        result.refused = true;
        result.droppedColumns = partialX ? srcW % mcuW : 0;
        result.droppedRows = partialY ? srcH % mcuH : 0;
        return result;
    }
    const uint32_t keptW = partialX && srcW >= mcuW ? srcW - srcW % mcuW : srcW;
    const uint32_t keptH = partialY && srcH >= mcuH ? srcH - srcH % mcuH : srcH;
    result.droppedColumns = srcW - keptW;
    result.droppedRows = srcH - keptH;
    const uint32_t dstW = t ? keptH : keptW, dstH = t ? keptW : keptH;
    const int dstMaxH = t ? maxV : maxH, dstMaxV = t ? maxH : maxV;

    // The result's arrays, padded to whole MCUs as the encoder reads them.
    const size_t planes = size_t(components);
    std::vector<Plane> src(planes), dst(planes);
    uint64_t bytes = 0;
    for (int ci = 0; ci < components; ++ci) {
        const jpeg_component_info& comp = d.cinfo.comp_info[ci];
        Plane& s = src[size_t(ci)];
        s.h = single ? 1 : comp.h_samp_factor;
        s.v = single ? 1 : comp.v_samp_factor;
        s.widthBlocks = divUp(comp.width_in_blocks, uint32_t(comp.h_samp_factor)) * uint32_t(comp.h_samp_factor);
        s.heightBlocks = divUp(comp.height_in_blocks, uint32_t(comp.v_samp_factor)) * uint32_t(comp.v_samp_factor);
        Plane& o = dst[size_t(ci)];
        o.h = t ? s.v : s.h;
        o.v = t ? s.h : s.v;
        o.widthBlocks = divUp(divUp(uint64_t(dstW) * uint32_t(o.h), uint64_t(dstMaxH) * DCTSIZE), uint32_t(o.h)) *
                        uint32_t(o.h);
        o.heightBlocks = divUp(divUp(uint64_t(dstH) * uint32_t(o.v), uint64_t(dstMaxV) * DCTSIZE), uint32_t(o.v)) *
                         uint32_t(o.v);
        bytes += (uint64_t(s.widthBlocks) * s.heightBlocks + uint64_t(o.widthBlocks) * o.heightBlocks) *
                 sizeof(JBLOCK);
    }
    if (bytes > options.memoryLimit) throwId(msg::JpegOutOfMemory);

    std::vector<jvirt_barray_ptr> dstArrays(planes);
    jvirt_barray_ptr* srcArrays = nullptr;
    if (!jpeg::guarded(d.err.base, [&] {
            for (int ci = 0; ci < components; ++ci)
                dstArrays[size_t(ci)] = d.cinfo.mem->request_virt_barray(
                    reinterpret_cast<j_common_ptr>(&d.cinfo), JPOOL_IMAGE, FALSE, dst[size_t(ci)].widthBlocks,
                    dst[size_t(ci)].heightBlocks, JDIMENSION(dst[size_t(ci)].v));
            srcArrays = jpeg_read_coefficients(&d.cinfo);
        }))
        jpeg::throwFailure(d.err.base);
    if (d.err.dataLoss) throwId(jpeg::messageId(d.err.dataLoss));

    // The result's blocks, row by row in order (the arrays are written so).
    const bool flipX = flipsX(code), flipY = flipsY(code);
    if (!jpeg::guarded(d.err.base, [&] {
            for (int ci = 0; ci < components; ++ci) {
                const Plane& s = src[size_t(ci)];
                const Plane& o = dst[size_t(ci)];
                // Whole iMCUs of the result along each mirrored axis.
                const uint32_t mirrorX = flipX ? dstW / (uint32_t(dstMaxH) * DCTSIZE) * uint32_t(o.h) : 0;
                const uint32_t mirrorY = flipY ? dstH / (uint32_t(dstMaxV) * DCTSIZE) * uint32_t(o.v) : 0;
                // The library keeps whole arrays in memory (it has no backing
                // store: a larger request fails above), so the row pointers
                // stay valid and a transposing walk need not ask per block.
                std::vector<JBLOCKROW> srcRows(s.heightBlocks);
                for (uint32_t sy = 0; sy < s.heightBlocks; ++sy)
                    srcRows[sy] = d.cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d.cinfo),
                                                                  srcArrays[ci], sy, 1, FALSE)[0];
                for (uint32_t by = 0; by < o.heightBlocks; ++by) {
                    JBLOCKROW row = d.cinfo.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d.cinfo),
                                                                    dstArrays[size_t(ci)], by, 1, TRUE)[0];
                    const bool negV = by < mirrorY;
                    const uint32_t my = negV ? mirrorY - 1 - by : by;
                    for (uint32_t bx = 0; bx < o.widthBlocks; ++bx) {
                        const bool negU = bx < mirrorX;
                        const uint32_t mx = negU ? mirrorX - 1 - bx : bx;
                        const uint32_t sx = t ? my : mx, sy = t ? mx : my;
                        if (sx >= s.widthBlocks || sy >= s.heightBlocks) {
                            std::memset(row[bx], 0, sizeof(JBLOCK));
                            continue;
                        }
                        transformBlock(srcRows[sy][sx], row[bx], t, negU, negV);
                    }
                }
            }
        }))
        jpeg::throwFailure(d.err.base);

    result.applied = code;
    result.width = dstW;
    result.height = dstH;
    if (exif) TiffPatcher(exif->data + 6, exif->data_length - 6).patch(dstW, dstH);

    // Everything both coders of a progressive result share.
    const auto setUp = [&](Compressor& k) {
        jpeg_copy_critical_parameters(&d.cinfo, &k.cinfo);
        jpeg::installDest(&k.cinfo, k.dest);
        k.cinfo.image_width = dstW;
        k.cinfo.image_height = dstH;
        for (int ci = 0; ci < components; ++ci) {
            k.cinfo.comp_info[ci].h_samp_factor = dst[size_t(ci)].h;
            k.cinfo.comp_info[ci].v_samp_factor = dst[size_t(ci)].v;
        }
        if (t)
            for (JQUANT_TBL* q : k.cinfo.quant_tbl_ptrs) {
                if (!q) continue;
                for (int i = 0; i < DCTSIZE; ++i)
                    for (int j = 0; j < i; ++j) std::swap(q->quantval[i * DCTSIZE + j], q->quantval[j * DCTSIZE + i]);
            }
        // The source's own JFIF and Adobe segments are copied in their places.
        k.cinfo.write_JFIF_header = FALSE;
        k.cinfo.write_Adobe_marker = FALSE;
        k.cinfo.optimize_coding = options.optimize ? TRUE : FALSE;
        if (d.cinfo.progressive_mode) jpeg_simple_progression(&k.cinfo);
    };

    Compressor c(progress);
    CompressionMethod::OutStreamDD window(out);
    c.dest.dest = &window;
    if (!jpeg::guarded(c.err, [&] {
            setUp(c);
            if (!d.cinfo.progressive_mode && options.optimize && options.countSymbolsFirst &&
                jpeg::presetOptimalTables(&c.cinfo, reinterpret_cast<j_common_ptr>(&d.cinfo), dstArrays.data()))
                c.cinfo.optimize_coding = FALSE;
        })) {
        jpeg_abort_compress(&c.cinfo);
        jpeg::throwFailure(c.err);
    }

    std::optional<ScanPlan> plan;
    if (d.cinfo.progressive_mode && options.splitProgressiveScans)
        plan = planTwoCoders(c.cinfo);
    if (!plan) {
        if (!jpeg::guarded(c.err, [&] {
                jpeg_write_coefficients(&c.cinfo, dstArrays.data());
                for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next)
                    jpeg_write_marker(&c.cinfo, m->marker, m->data, m->data_length);
                jpeg_finish_compress(&c.cinfo);
            })) {
            jpeg_abort_compress(&c.cinfo);
            jpeg::throwFailure(c.err);
        }
    } else {
        writeOnTwoCoders(c, *plan, setUp, d.cinfo.marker_list, dstArrays.data(), progress, jpeg.size(), out);
    }

    if (!jpeg::guarded(d.err.base, [&] { jpeg_finish_decompress(&d.cinfo); })) jpeg::throwFailure(d.err.base);
    if (d.err.dataLoss) throwId(jpeg::messageId(d.err.dataLoss));

    // Whatever followed the end of image (camera data, a second picture) goes on after the new one.
    const uint8_t* next = d.src.pub.next_input_byte;
    if (next >= jpeg.data() && next <= jpeg.data() + jpeg.size())
        out.write(next, size_t(jpeg.data() + jpeg.size() - next));
    return result;
}

}  // namespace tabrix
