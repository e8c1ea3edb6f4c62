// Error values thrown by readers, writers and codecs, and the message ids the
// pipelines show for them. Each format defines its enumeration's values next
// to its reader; the core only needs the types.
#pragma once
#include <cstdint>

#include "core/image.h"
#include "core/streams.h"

namespace tabrix {

enum class BMPERROR : uint32_t;
enum class CCITTERROR : uint32_t;
enum class FAX3ERROR : uint32_t;
enum class FITSERROR : uint32_t;
enum class GIFERROR : uint32_t;
enum class IFFERROR : uint32_t;
enum class IMGERROR : uint32_t;
enum class JFIFERROR : uint32_t;
enum class JPEGERROR : uint32_t;
enum class LGOERROR : uint32_t;
enum class LZWERROR : uint32_t;
enum class MACPERROR : uint32_t;
enum class MSPERROR : uint32_t;
enum class PACKBITSERROR : uint32_t;
enum class PCDERROR : uint32_t;
enum class PCXERROR : uint32_t;
enum class PICBERROR : uint32_t;
enum class PICERROR : uint32_t;
enum class PICSERROR : uint32_t;
enum class PNGERROR : uint32_t;
enum class PNMERROR : uint32_t;
enum class PSDERROR : uint32_t;
enum class RASERROR : uint32_t;
enum class RLECERROR : uint32_t;
enum class RLEUERROR : uint32_t;
enum class SFFERROR : uint32_t;
enum class SGIERROR : uint32_t;
enum class TGAERROR : uint32_t;
enum class TIFFERROR : uint32_t;
enum class WPGERROR : uint32_t;
enum class XBMERROR : uint32_t;
enum class XPMERROR : uint32_t;
enum class XWDERROR : uint32_t;
enum class ZIPERROR : uint32_t;

// 0 means nothing is shown (a cancelled load).
uint32_t messageForLoadError(INFILEERROR e);
uint32_t messageForLoadError(IMAGEERROR e);
uint32_t messageForSaveError(OUTFILEERROR e);

// Maps the exception in flight to a message id; call from a catch block.
uint32_t messageForLoadException();
uint32_t messageForSaveException();

}  // namespace tabrix
