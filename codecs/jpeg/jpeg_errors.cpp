/*
 * Routes the JPEG library's errors and warnings into the program. initErrorManager keeps the
 * library's standard defaults but replaces three handlers. A fatal error longjmps to the jump
 * buffer in ErrorManager. A warning is counted and its code kept in lastWarning, while trace
 * messages and printed output are dropped. After the jump, throwFailure rethrows an exception the
 * I/O callbacks stored in pending. Failing that, it maps the library's last msg_code to a program
 * message id through messageId and throws it as a JFIFERROR.
 */
#include <type_traits>

#include "codecs/jpeg/jpeg.h"
#include "core/strings.h"

namespace tabrix::jpeg {

namespace {

// manager() turns the library's err pointer back into the whole ErrorManager, which the language
// allows only for a standard-layout type whose first member is pub.
static_assert(std::is_standard_layout_v<ErrorManager>, "the library's err pointer must convert back");

// Pairs one library message code with the program's message id for it.
struct MessageIdEntry {
    J_MESSAGE_CODE code;
    uint16_t id;
};

// By name: this library build numbers its messages differently from the
// release the ids were assigned for, and has codes of its own. The code behind
// msg::JpegBadDhtCounts no longer exists; those tables now fail as
// msg::JpegBadHuffTable.
constexpr MessageIdEntry kMessageIds[] = {
    {JERR_ARITH_NOTIMPL, msg::JpegArithNotimpl},
    {JERR_BAD_BUFFER_MODE, msg::JpegBadBufferMode},
    {JERR_BAD_COMPONENT_ID, msg::JpegBadComponentId},
    {JERR_BAD_DCT_COEF, msg::JpegBadDctCoef},
    {JERR_BAD_DCTSIZE, msg::JpegBadDctsize},
    {JERR_BAD_HUFF_TABLE, msg::JpegBadHuffTable},
    {JERR_BAD_IN_COLORSPACE, msg::JpegBadInColorspace},
    {JERR_BAD_J_COLORSPACE, msg::JpegBadJColorspace},
    {JERR_BAD_LENGTH, msg::JpegBadLength},
    {JERR_BAD_MCU_SIZE, msg::JpegBadMcuSize},
    {JERR_BAD_POOL_ID, msg::JpegBadPoolId},
    {JERR_BAD_PRECISION, msg::JpegBadPrecision},
    {JERR_BAD_PROGRESSION, msg::JpegBadProgression},
    {JERR_BAD_PROG_SCRIPT, msg::JpegBadProgScript},
    {JERR_BAD_SAMPLING, msg::JpegBadSampling},
    {JERR_BAD_SCAN_SCRIPT, msg::JpegBadScanScript},
    {JERR_BAD_STATE, msg::JpegBadState},
    {JERR_BAD_VIRTUAL_ACCESS, msg::JpegBadVirtualAccess},
    {JERR_BUFFER_SIZE, msg::JpegBufferSize},
    {JERR_CANT_SUSPEND, msg::JpegCantSuspend},
    {JERR_CCIR601_NOTIMPL, msg::JpegCcir601Notimpl},
    {JERR_COMPONENT_COUNT, msg::JpegComponentCount},
    {JERR_CONVERSION_NOTIMPL, msg::JpegConversionNotimpl},
    {JERR_DAC_INDEX, msg::JpegDacIndex},
    {JERR_DAC_VALUE, msg::JpegDacValue},
    {JERR_DHT_INDEX, msg::JpegDhtIndex},
    {JERR_DQT_INDEX, msg::JpegDqtIndex},
    {JERR_EMPTY_IMAGE, msg::JpegEmptyImage},
    {JERR_EOI_EXPECTED, msg::JpegEoiExpected},
    {JERR_FILE_WRITE, msg::JpegFileWrite},
    {JERR_FRACT_SAMPLE_NOTIMPL, msg::JpegFractSampleNotimpl},
    {JERR_HUFF_CLEN_OVERFLOW, msg::JpegHuffClenOverflow},
    {JERR_HUFF_MISSING_CODE, msg::JpegHuffMissingCode},
    {JERR_IMAGE_TOO_BIG, msg::JpegImageTooBig},
    {JERR_INPUT_EMPTY, msg::JpegInputEmpty},
    {JERR_MISMATCHED_QUANT_TABLE, msg::JpegMismatchedQuantTable},
    {JERR_MISSING_DATA, msg::JpegMissingData},
    {JERR_MODE_CHANGE, msg::JpegModeChange},
    {JERR_NOTIMPL, msg::JpegNotimpl},
    {JERR_NOT_COMPILED, msg::JpegNotCompiled},
    {JERR_NO_HUFF_TABLE, msg::JpegNoHuffTable},
    {JERR_NO_IMAGE, msg::JpegNoImage},
    {JERR_NO_QUANT_TABLE, msg::JpegNoQuantTable},
    {JERR_NO_SOI, msg::JpegNoSoi},
    {JERR_OUT_OF_MEMORY, msg::JpegOutOfMemory},
    {JERR_SOF_DUPLICATE, msg::JpegSofDuplicate},
    {JERR_SOF_NO_SOS, msg::JpegSofNoSos},
    {JERR_SOF_UNSUPPORTED, msg::JpegSofUnsupported},
    {JERR_SOI_DUPLICATE, msg::JpegSoiDuplicate},
    {JERR_SOS_NO_SOF, msg::JpegSosNoSof},
    {JERR_TOO_LITTLE_DATA, msg::JpegTooLittleData},
    {JERR_UNKNOWN_MARKER, msg::JpegUnknownMarker},
    {JERR_VIRTUAL_BUG, msg::JpegVirtualBug},
    {JERR_WIDTH_OVERFLOW, msg::JpegWidthOverflow},
    {JWRN_ADOBE_XFORM, msg::JpegWarnAdobeXform},
    {JWRN_BOGUS_PROGRESSION, msg::JpegWarnBogusProgression},
    {JWRN_EXTRANEOUS_DATA, msg::JpegWarnExtraneousData},
    {JWRN_HIT_MARKER, msg::JpegWarnHitMarker},
    {JWRN_HUFF_BAD_CODE, msg::JpegWarnHuffBadCode},
    {JWRN_JFIF_MAJOR, msg::JpegWarnJfifMajor},
    {JWRN_JPEG_EOF, msg::JpegWarnJpegEof},
    {JWRN_MUST_RESYNC, msg::JpegWarnMustResync},
    {JWRN_NOT_SEQUENTIAL, msg::JpegWarnNotSequential},
    {JWRN_TOO_MUCH_DATA, msg::JpegWarnTooMuchData},
};

ErrorManager& manager(j_common_ptr cinfo) { return *reinterpret_cast<ErrorManager*>(cinfo->err); }

// The library requires error_exit never to return, so control goes back to the setjmp on jump; the
// value 1 tells that return apart from setjmp's first return of 0.
void errorExit(j_common_ptr cinfo) { std::longjmp(manager(cinfo).jump, 1); }

void emitMessage(j_common_ptr cinfo, int level) {
    // Levels 0 and up are trace messages; a warning comes with a negative level.
    if (level >= 0) return;  // trace output
    ErrorManager& err = manager(cinfo);
    err.lastWarning = err.pub.msg_code;
    // Keeps num_warnings counting as the library's default handler would.
    ++err.pub.num_warnings;
}

// Replaces the default printer, so nothing is written out.
void outputMessage(j_common_ptr) {}

}  // namespace

// Linear search by value over the table. A code not listed, such as one only this library build
// has, gives msg::UnknownError.
uint32_t messageId(int libraryCode) {
    for (const MessageIdEntry& e : kMessageIds)
        if (int(e.code) == libraryCode) return e.id;
    return msg::UnknownError;
}

void initErrorManager(ErrorManager& err) {
    // jpeg_std_error resets every field and handler, so the overrides must come after it.
    jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.emit_message = emitMessage;
    err.pub.output_message = outputMessage;
    err.lastWarning = 0;
    // A null pending means the last failure came from the library itself.
    err.pending = nullptr;
}

void throwFailure(ErrorManager& err) {
    // An exception caught in a callback takes precedence over the library code that carried it
    // out.
    if (err.pending) {
        std::exception_ptr pending = std::move(err.pending);
        // Cleared explicitly so a reused manager never throws the same exception a second time.
        err.pending = nullptr;
        std::rethrow_exception(pending);
    }
    // Message ids are numbered from kJfifMessageBase, so subtracting it gives the JFIFERROR value.
    throw static_cast<JFIFERROR>(messageId(err.pub.msg_code) - kJfifMessageBase);
}

}  // namespace tabrix::jpeg
