#include "formats/registry.h"

#include "codecs/codec_errors.h"

namespace tabrix {

namespace formats {
#define TABRIX_FORMAT(name) extern const FormatDescription name##Format;
#include "formats/formats.inc"
#undef TABRIX_FORMAT
}  // namespace formats

namespace {

const FormatDescription* const kFormats[] = {
#define TABRIX_FORMAT(name) &formats::name##Format,
#include "formats/formats.inc"
#undef TABRIX_FORMAT
};

}  // namespace

const FormatRegistry& builtinFormats() {
    static const FormatRegistry registry(kFormats, codecErrorMappers());
    return registry;
}

}  // namespace tabrix
