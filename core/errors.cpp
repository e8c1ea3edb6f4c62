#include "core/errors.h"

#include <new>

#include "core/strings.h"

namespace tabrix {

namespace {

constexpr uint32_t kDataIntegrity = 12012;
constexpr uint32_t kInvalidFile = 12009;

// Value v maps to table[v]; values past the table to `other`.
template <size_t N>
uint32_t pick(uint32_t v, const uint32_t (&table)[N], uint32_t other = msg::UnknownError) {
    return v < N ? table[v] : other;
}

// Values first .. first + count - 1 map to base .. base + count - 1.
uint32_t run(uint32_t v, uint32_t first, uint32_t count, uint32_t base) {
    return (v >= first && v < first + count) ? base + (v - first) : msg::UnknownError;
}

template <typename E>
uint32_t value(E e) {
    return static_cast<uint32_t>(e);
}

}  // namespace

uint32_t messageForLoadError(INFILEERROR e) {
    switch (e) {
        case INFILEERROR::Cancelled: return 0;
        case INFILEERROR::EndOfFile: return msg::UnexpectedEndOfFile;
        case INFILEERROR::BadData: return msg::UnexpectedBinaryData;
        default: return msg::FileIOError;
    }
}

uint32_t messageForLoadError(IMAGEERROR e) {
    return e == IMAGEERROR::TooLarge ? msg::ImageTooLarge : msg::UnknownError;
}

uint32_t messageForSaveError(OUTFILEERROR e) {
    switch (e) {
        case OUTFILEERROR::Cancelled: return 0;
        case OUTFILEERROR::DiskFull: return msg::DiskFull;
        default: return msg::FileIOError;
    }
}

uint32_t messageForLoadException() {
    try {
        throw;
    } catch (INFILEERROR e) {
        return messageForLoadError(e);
    } catch (IMAGEERROR e) {
        return messageForLoadError(e);
    } catch (CCITTERROR) {
        return 12177;
    } catch (PACKBITSERROR) {
        return 12178;
    } catch (LZWERROR) {
        return 12179;
    } catch (ZIPERROR e) {
        return run(value(e), 0, 8, 12169);
    } catch (BMPERROR e) {
        static const uint32_t t[] = {kInvalidFile, kDataIntegrity, 12014, 12013};
        return pick(value(e), t);
    } catch (FAX3ERROR e) {
        return value(e) == 1 ? kDataIntegrity : msg::UnknownError;
    } catch (FITSERROR e) {
        static const uint32_t t[] = {msg::UnknownError, 12129, 12129, 12130, kDataIntegrity};
        return pick(value(e), t);
    } catch (GIFERROR e) {
        static const uint32_t t[] = {msg::UnknownError, 12016, 12017, 12018};
        return pick(value(e), t);
    } catch (IFFERROR e) {
        return run(value(e), 0, 12, 12131);
    } catch (IMGERROR e) {
        static const uint32_t t[] = {kDataIntegrity, kInvalidFile, 12010};
        return pick(value(e), t);
    } catch (JFIFERROR e) {
        // The JPEG codec's values are offsets into the message range.
        return 12000 + value(e);
    } catch (JPEGERROR e) {
        static const uint32_t t[] = {12108, 12109};
        return pick(value(e), t);
    } catch (LGOERROR e) {
        return value(e) == 0 ? kDataIntegrity : msg::UnknownError;
    } catch (XBMERROR e) {
        return value(e) == 0 ? kDataIntegrity : msg::UnknownError;
    } catch (MACPERROR) {
        return msg::UnknownError;
    } catch (MSPERROR e) {
        static const uint32_t t[] = {12143, kDataIntegrity};
        return pick(value(e), t);
    } catch (PCDERROR e) {
        return value(e) == 0 ? kDataIntegrity : run(value(e), 1, 9, 12019);
    } catch (PCXERROR e) {
        static const uint32_t t[] = {kInvalidFile, kDataIntegrity};
        return pick(value(e), t);
    } catch (PNMERROR e) {
        static const uint32_t t[] = {kDataIntegrity, kInvalidFile};
        return pick(value(e), t);
    } catch (PSDERROR e) {
        static const uint32_t t[] = {kDataIntegrity, 12028, 12029, 12030};
        return pick(value(e), t);
    } catch (PICERROR e) {
        static const uint32_t t[] = {kDataIntegrity, kInvalidFile, 12011};
        return pick(value(e), t);
    } catch (PICBERROR e) {
        return value(e) == 0 ? kInvalidFile : msg::UnknownError;
    } catch (RLECERROR e) {
        return value(e) == 0 ? kInvalidFile : msg::UnknownError;
    } catch (PICSERROR e) {
        static const uint32_t t[] = {kInvalidFile, kInvalidFile, kInvalidFile, kDataIntegrity};
        return pick(value(e), t);
    } catch (PNGERROR e) {
        return run(value(e), 0, 19, 12110);
    } catch (RLEUERROR e) {
        static const uint32_t t[] = {kInvalidFile, kDataIntegrity, 12147, 12148};
        return pick(value(e), t);
    } catch (RASERROR e) {
        static const uint32_t t[] = {12144, 12145, 12146};
        return pick(value(e), t);
    } catch (SFFERROR e) {
        static const uint32_t t[] = {kInvalidFile, kDataIntegrity, 12149, 12150};
        return pick(value(e), t);
    } catch (SGIERROR e) {
        static const uint32_t t[] = {kInvalidFile, kDataIntegrity, 12151, 12152, 12153, 12154};
        return pick(value(e), t);
    } catch (TGAERROR e) {
        static const uint32_t t[] = {12008, kDataIntegrity, kInvalidFile, 12011};
        return pick(value(e), t);
    } catch (TIFFERROR e) {
        static const uint32_t t[] = {12034, kDataIntegrity, 12013, 12038, 12031, 12011, 12032,
                                     12033, 12036, 12040, 12035, 12037, 12041};
        return pick(value(e), t);
    } catch (WPGERROR e) {
        static const uint32_t t[] = {msg::UnknownError, kInvalidFile, 12168, kDataIntegrity};
        return pick(value(e), t);
    } catch (XPMERROR e) {
        return run(value(e), 1, 4, 12155);
    } catch (XWDERROR e) {
        return run(value(e), 0, 9, 12159);
    } catch (const std::bad_alloc&) {
        return msg::InsufficientMemory;
    } catch (...) {
        return msg::UnknownError;
    }
}

uint32_t messageForSaveException() {
    try {
        throw;
    } catch (OUTFILEERROR e) {
        return messageForSaveError(e);
    } catch (GIFERROR e) {
        // 4: a true-colour picture the GIF writer cannot reduce; 5: a side above 65535.
        static const uint32_t t[] = {msg::UnknownError, msg::UnknownError, msg::UnknownError, msg::UnknownError,
                                     19001, msg::ImageTooLarge};
        return pick(value(e), t);
    } catch (...) {
        return msg::UnknownError;
    }
}

}  // namespace tabrix
