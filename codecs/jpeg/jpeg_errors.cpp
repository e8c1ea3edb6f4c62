#include <type_traits>

#include "codecs/jpeg/jpeg.h"
#include "core/strings.h"

namespace tabrix::jpeg {

namespace {

static_assert(std::is_standard_layout_v<ErrorManager>, "the library's err pointer must convert back");

struct MessageIdEntry {
    J_MESSAGE_CODE code;
    uint16_t id;
};

// By name: this library build numbers its messages differently from the
// release the ids were assigned for, and has codes of its own. The code for
// 12067 (bogus DHT counts) no longer exists; those tables now fail as 12047.
constexpr MessageIdEntry kMessageIds[] = {
    {JERR_ARITH_NOTIMPL, 12042},
    {JERR_BAD_BUFFER_MODE, 12043},
    {JERR_BAD_COMPONENT_ID, 12044},
    {JERR_BAD_DCT_COEF, 12045},
    {JERR_BAD_DCTSIZE, 12046},
    {JERR_BAD_HUFF_TABLE, 12047},
    {JERR_BAD_IN_COLORSPACE, 12048},
    {JERR_BAD_J_COLORSPACE, 12049},
    {JERR_BAD_LENGTH, 12050},
    {JERR_BAD_MCU_SIZE, 12051},
    {JERR_BAD_POOL_ID, 12052},
    {JERR_BAD_PRECISION, 12053},
    {JERR_BAD_PROGRESSION, 12054},
    {JERR_BAD_PROG_SCRIPT, 12055},
    {JERR_BAD_SAMPLING, 12056},
    {JERR_BAD_SCAN_SCRIPT, 12057},
    {JERR_BAD_STATE, 12058},
    {JERR_BAD_VIRTUAL_ACCESS, 12059},
    {JERR_BUFFER_SIZE, 12060},
    {JERR_CANT_SUSPEND, 12061},
    {JERR_CCIR601_NOTIMPL, 12062},
    {JERR_COMPONENT_COUNT, 12063},
    {JERR_CONVERSION_NOTIMPL, 12064},
    {JERR_DAC_INDEX, 12065},
    {JERR_DAC_VALUE, 12066},
    {JERR_DHT_INDEX, 12068},
    {JERR_DQT_INDEX, 12069},
    {JERR_EMPTY_IMAGE, 12070},
    {JERR_EOI_EXPECTED, 12071},
    {JERR_FILE_WRITE, 12072},
    {JERR_FRACT_SAMPLE_NOTIMPL, 12073},
    {JERR_HUFF_CLEN_OVERFLOW, 12074},
    {JERR_HUFF_MISSING_CODE, 12075},
    {JERR_IMAGE_TOO_BIG, 12076},
    {JERR_INPUT_EMPTY, 12077},
    {JERR_MISMATCHED_QUANT_TABLE, 12079},
    {JERR_MISSING_DATA, 12080},
    {JERR_MODE_CHANGE, 12081},
    {JERR_NOTIMPL, 12082},
    {JERR_NOT_COMPILED, 12083},
    {JERR_NO_HUFF_TABLE, 12084},
    {JERR_NO_IMAGE, 12085},
    {JERR_NO_QUANT_TABLE, 12086},
    {JERR_NO_SOI, 12087},
    {JERR_OUT_OF_MEMORY, 12088},
    {JERR_SOF_DUPLICATE, 12089},
    {JERR_SOF_NO_SOS, 12090},
    {JERR_SOF_UNSUPPORTED, 12091},
    {JERR_SOI_DUPLICATE, 12092},
    {JERR_SOS_NO_SOF, 12093},
    {JERR_TOO_LITTLE_DATA, 12094},
    {JERR_UNKNOWN_MARKER, 12095},
    {JERR_VIRTUAL_BUG, 12096},
    {JERR_WIDTH_OVERFLOW, 12097},
    {JWRN_ADOBE_XFORM, 12098},
    {JWRN_BOGUS_PROGRESSION, 12099},
    {JWRN_EXTRANEOUS_DATA, 12100},
    {JWRN_HIT_MARKER, 12101},
    {JWRN_HUFF_BAD_CODE, 12102},
    {JWRN_JFIF_MAJOR, 12103},
    {JWRN_JPEG_EOF, 12104},
    {JWRN_MUST_RESYNC, 12105},
    {JWRN_NOT_SEQUENTIAL, 12106},
    {JWRN_TOO_MUCH_DATA, 12107},
};

ErrorManager& manager(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

void errorExit(j_common_ptr cinfo) { std::longjmp(manager(cinfo).jump, 1); }

void emitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace output
    ErrorManager& err = manager(cinfo);
    err.lastWarning = err.pub.msg_code;
    ++err.pub.num_warnings;
}

void outputMessage(j_common_ptr) {}

}  // namespace

uint32_t messageId(int libraryCode) {
    for (const MessageIdEntry& e : kMessageIds)
        if (int(e.code) == libraryCode) return e.id;
    return msg::UnknownError;
}

void initErrorManager(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.emit_message = emitMessage;
    err.pub.output_message = outputMessage;
    err.lastWarning = 0;
    err.pending = nullptr;
}

void throwFailure(ErrorManager& err) {
    if (err.pending) {
        std::exception_ptr pending = std::move(err.pending);
        err.pending = nullptr;
        std::rethrow_exception(pending);
    }
    throw static_cast<JFIFERROR>(messageId(err.pub.msg_code) - 12000);
}

}  // namespace tabrix::jpeg
