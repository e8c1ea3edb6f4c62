/*
 * Collects the error mappers the format registry uses to turn an exception a codec threw into a
 * program message id: template mappers for the CCITT, PackBits, LZW, ZIP and JPEG enumerations and
 * one written out for JFIF errors.
 */
#include "codecs/codec_errors.h"

#include "codecs/ccitt/ccitt.h"
#include "codecs/codec.h"
#include "codecs/jpeg/jpeg.h"
#include "core/strings.h"

namespace tabrix {

namespace {

constexpr ErrorMessages<ZIPERROR, 8> kZipMessages{
    {msg::ZipBadCheck, msg::ZipBadMethod, msg::ZipBadBlockType, msg::ZipBadData, msg::ZipIncompleteCodes,
     msg::ZipTooManyCodes, msg::ZipBadAdler, msg::ZipDataIncomplete},
    msg::UnknownError};

constexpr ErrorMessages<JPEGERROR, 2> kJpegMessages{{msg::JpegBadHeader, msg::JpegTablesOnlyExpected},
                                                    msg::UnknownError};

// Rethrows the exception being handled, so it may only run inside a catch block; a JFIFERROR
// becomes kJfifMessageBase plus its value, and anything else gives nullopt.
std::optional<uint32_t> mapJfifErrors() {
    try {
        throw;
    } catch (JFIFERROR e) {
        return kJfifMessageBase + static_cast<uint32_t>(e);
    } catch (...) {
        return std::nullopt;
    }
}

const ErrorMapper kMappers[] = {
    &mapAllErrors<CCITTERROR, msg::CcittError>,
    &mapAllErrors<PACKBITSERROR, msg::PackBitsError>,
    &mapAllErrors<LZWERROR, msg::LzwError>,
    &mapErrors<ZIPERROR, kZipMessages>,
    &mapJfifErrors,
    &mapErrors<JPEGERROR, kJpegMessages>,
};

}  // namespace

std::span<const ErrorMapper> codecErrorMappers() { return kMappers; }

}  // namespace tabrix
